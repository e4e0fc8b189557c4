#include "read_thread.h"

#include <atomic>
#include <exception>
#include <system_error>

#include "log.h"
#include "platform.h"

namespace fendrel {

namespace {

std::atomic<bool> g_fail_thread_start{false};

bool accepted(const CanFrame& frame, const ReaderContext& context) {
  bool extended = (frame.flags & MSG_EXT) != 0;
  return extended ? !context.no_extended_ids : !context.no_standard_ids;
}

// The frame in `event` becomes an RxErrorFrame or RxFrame event, or is dropped.
void publish(CanChannelEvent& event, ReaderContext& context) {
  const CanFrame& frame = event.frame;
  if (!accepted(frame, context)) return;
  if (frame.flags & MSG_ERROR_FRAME) {
    event.kind = CanChannelEvent::Kind::RxErrorFrame;
  } else if (!(frame.flags & MSG_TXACK)) {
    event.kind = CanChannelEvent::Kind::RxFrame;
  } else {
    return;  // our own transmission, reported back
  }
  context.sender.send(event);  // with no receiver the event is dropped
}

}  // namespace

void read_loop(ReaderContext& context) {
  auto read_handle = context.read_handle->lock();  // held for the thread's whole life
  context.holding_read_handle.set_value();
  const FendrelDll& dll = *context.dll;
  CanChannelEvent event;  // received into directly: nothing is allocated per frame
  FendrelError error;
  do {
    switch (dll.read_wait_into(*read_handle, READ_WAIT_MS, event.frame, error)) {
      case FendrelDll::ReadOutcome::Frame:
        publish(event, context);
        break;
      case FendrelDll::ReadOutcome::Failed:
        log(LogLevel::Error, [&] { return "Error reading CAN message: " + debug_string(error); });
        break;
      case FendrelDll::ReadOutcome::NoFrame:
        break;
    }
  } while (!context.stop.stop_requested());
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
