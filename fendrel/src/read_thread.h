// The reader thread of a channel on the bus: it waits for frames on the read
// handle and publishes them on the channel's event channel until told to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "channel_event.h"
#include "fendrel_dll.h"
#include "poison_lock.h"
#include "result.h"
#include "stop_signal.h"

namespace fendrel {

inline constexpr const char* READ_THREAD_NAME = "fendrel_read_thread";
// On the cross-platform scale 0..99.
inline constexpr int READ_THREAD_PRIORITY = 80;
// The longest wait in the driver, and so the longest time before a stop is
// noticed.
inline constexpr uint32_t READ_WAIT_MS = 50;
// Frames read and published together, at most, once one has come.
inline constexpr std::size_t READ_BATCH = 64;

// Everything the reader thread holds while it runs. Members are released in
// reverse order: stop signal, sending side, then the shares of the read
// handle and of the binding.
struct ReaderContext {
  std::shared_ptr<const FendrelDll> dll;
  std::shared_ptr<velmora::PoisonMutex<int32_t>> read_handle;
  CanEventSender sender;
  StopReceiver stop;
  bool no_standard_ids = false;
  bool no_extended_ids = false;
  // Fulfilled once the reader holds the read handle's lock.
  std::promise<void> holding_read_handle;
};

// The reader thread's body: holds the read handle's lock until it ends.
void read_loop(ReaderContext& context);

// Starts the named reader thread, which raises its own priority (a refusal
// is ignored) and runs read_loop. An error when no thread could be started.
Result<std::thread> start_read_thread(ReaderContext context);

namespace detail {
// Makes the next thread starts fail, for testing the recovery of bus_on.
void fail_read_thread_start_for_testing(bool fail) noexcept;
}  // namespace detail

}  // namespace fendrel
