// One CAN channel of the driver, opened twice: the primary handle (bit rates,
// bus on and off, transmission, timer) and the read handle, from which only
// the channel's reader thread receives. Each handle sits behind its own
// mutex; lock order is primary, then read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "channel_event.h"
#include "fendrel_dll.h"
#include "poison_lock.h"
#include "result.h"
#include "stop_signal.h"
#include "write_error.h"

namespace fendrel {

class CanChannel {
 public:
  // Opens `channel` twice and prepares both handles (timer scale, local
  // transmit echo off); on failure no handle is left open. The channel is
  // off the bus.
  static Result<CanChannel> open(int32_t channel, bool can_fd, bool accept_virtual, bool no_init_access,
                                 bool no_standard_ids, bool no_extended_ids, uint32_t timer_scale);

  CanChannel(CanChannel&& other) noexcept;
  CanChannel& operator=(CanChannel&&) = delete;
  CanChannel(const CanChannel&) = delete;
  CanChannel& operator=(const CanChannel&) = delete;
  // Release: bus off, then close the read handle and the primary handle.
  // Failures are logged, never reported.
  ~CanChannel();

  // A classic rate identifier, -9..-1.
  Result<void> set_bus_params(int32_t rate);
  // CAN FD rate identifiers for the arbitration and the data phase, -1007..-1000.
  Result<void> set_bus_params_fd(int32_t arbitration, int32_t data);
  // The driver's local transmit echo on the read handle; refused (-37) while
  // the reader thread runs.
  Result<void> set_local_tx_echo(bool on);

  // Puts both handles on the bus and starts the reader thread. The receiver
  // returned by the first call sees every event of this bus-on period; a call
  // while on the bus only subscribes (events from then on).
  Result<CanEventReceiver> bus_on();
  // Stops and joins the reader thread, closes the event channel and takes
  // both handles off the bus. Also valid when the channel is off the bus.
  Result<void> bus_off();

  // Sends one frame on the primary handle. With `report`, waits up to 50 ms
  // for the send and publishes TxDone or TxFailed carrying `tag` (while the
  // channel is on the bus) before returning.
  Result<void, FendrelWriteError> write(uint32_t id, std::span<const uint8_t> data, uint32_t flags, bool report,
                                        uint32_t tag);

 private:
  // What the primary handle's lock guards: the handle and the reader thread
  // with its two sending sides, which are present together or not at all.
  struct Primary {
    int32_t handle = -1;
    std::optional<StopSender> stop_sender;
    std::optional<std::thread> read_thread;
    std::optional<CanEventSender> event_sender;
  };
  using PrimaryGuard = velmora::PoisonMutex<Primary>::Guard;

  CanChannel(std::shared_ptr<const FendrelDll> dll, int32_t primary_handle, int32_t read_handle,
             bool no_standard_ids, bool no_extended_ids);

  Result<void> bus_off_locked(Primary& primary);
  uint64_t read_timer(int32_t handle) const;

  std::shared_ptr<const FendrelDll> dll_;
  std::unique_ptr<velmora::PoisonMutex<Primary>> primary_;
  std::shared_ptr<velmora::PoisonMutex<int32_t>> read_handle_;
  bool no_standard_ids_ = false;
  bool no_extended_ids_ = false;
};

}  // namespace fendrel
