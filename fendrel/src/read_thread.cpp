#include "read_thread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <span>
#include <exception>
#include <system_error>

#include "log.h"
#include "read_error_log.h"
#include "platform.h"

namespace fendrel {

namespace {

std::atomic<bool> g_fail_thread_start{false};

bool accepted(const CanFrame& frame, const ReaderContext& context) {
  bool extended = (frame.flags & MSG_EXT) != 0;
  return extended ? !context.no_extended_ids : !context.no_standard_ids;
}

// Gives the event holding a received frame its kind; false when the frame is
// not published.
bool classify(CanChannelEvent& event, const ReaderContext& context) {
  const CanFrame& frame = event.frame;
  if (!accepted(frame, context)) return false;
  if (frame.flags & MSG_ERROR_FRAME) {
    event.kind = CanChannelEvent::Kind::RxErrorFrame;
  } else if (!(frame.flags & MSG_TXACK)) {
    event.kind = CanChannelEvent::Kind::RxFrame;
  } else {
    return false;  // our own transmission, reported back
  }
  return true;
}

using Clock = std::chrono::steady_clock;

}  // namespace

void read_loop(ReaderContext& context) {
  auto read_handle = context.read_handle->lock();  // held for the thread's whole life
  context.holding_read_handle.set_value();
  const FendrelDll& dll = *context.dll;
  const int32_t handle = *read_handle;
  // Received into directly: nothing is allocated per frame.
  std::array<CanChannelEvent, READ_BATCH> batch;
  FendrelError error;
  ReadErrorLog errors;
  do {
    const auto started = Clock::now();
    // Once a frame has come, what else the driver holds is taken without
    // waiting and published together: one lock and one wake-up of the
    // receivers for up to a batch of frames.
    context.sender.prepare(READ_BATCH);
    std::size_t kept = 0;
    bool failed = false;
    uint32_t wait = READ_WAIT_MS;
    for (std::size_t reads = 0; reads < READ_BATCH; ++reads) {
      const auto outcome = dll.read_wait_into(handle, wait, batch[kept].frame, error);
      if (outcome == FendrelDll::ReadOutcome::NoFrame) break;
      if (outcome == FendrelDll::ReadOutcome::Failed) {
        failed = true;
        break;
      }
      if (classify(batch[kept], context)) ++kept;
      // A receiver that sleeps would otherwise wait for the follow-up reads
      // and then for its own wake-up: it is woken by the first frame, and
      // the rest follow as a batch while it wakes.
      if (kept == 1 && reads == 0 && context.sender.receivers_asleep()) {
        context.sender.send(batch[0]);  // with no receiver it is dropped
        kept = 0;
      }
      wait = 0;
    }
    // With no receiver the batch is dropped.
    if (kept != 0) context.sender.send_all(std::span<const CanChannelEvent>(batch.data(), kept));
    if (failed) {
      errors.failed(error, Clock::now());
      // A driver that fails at once (a device that is gone) would otherwise
      // be asked again at once, keeping a core busy until bus off.
      context.stop.sleep_until(started + std::chrono::milliseconds(READ_WAIT_MS));
    } else if (errors.has_untold()) {
      errors.tick(Clock::now());
    }
  } while (!context.stop.stop_requested());
  errors.flush();
  log(LogLevel::Info, [] { return std::string("Terminating CAN read_loop."); });
}

Result<std::thread> start_read_thread(ReaderContext context) {
  if (g_fail_thread_start.load(std::memory_order_relaxed)) {
    return FendrelError{STATUS_INVALID_ARGUMENT, "Failed to start CAN read thread: refused for testing"};
  }
  try {
    auto owned = std::make_unique<ReaderContext>(std::move(context));
    return std::thread([context = std::move(owned)]() mutable {
      try {
        velmora::platform::set_current_thread_name(READ_THREAD_NAME);
        velmora::platform::set_current_thread_priority(READ_THREAD_PRIORITY);  // a refusal is fine
        read_loop(*context);
      } catch (...) {
        // Nothing may escape a thread. The read handle's lock has been
        // poisoned on the way out; the sending side goes with the context.
      }
      context.reset();
    });
  } catch (const std::exception& e) {
    return FendrelError{STATUS_INVALID_ARGUMENT, std::string("Failed to start CAN read thread: ") + e.what()};
  }
}

namespace detail {
void fail_read_thread_start_for_testing(bool fail) noexcept { g_fail_thread_start.store(fail); }
}  // namespace detail

}  // namespace fendrel
