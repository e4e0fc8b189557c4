// Transmission on a channel's primary handle, with optional transmit reports.
#include "can_channel.h"
#include "text.h"

namespace fendrel {

namespace {
constexpr uint32_t WRITE_SYNC_MS = 50;
constexpr uint32_t MAX_IDENTIFIER = 0x7FFFFFFF;  // the driver takes identifiers as signed 32-bit
}  // namespace

std::string debug_string(const FendrelWriteError& error) {
  return "FendrelWriteError { status: " + std::to_string(error.status) +
         ", message: " + debug_quoted(error.message) + ", timestamp: " + std::to_string(error.timestamp) + " }";
}

Result<void, FendrelWriteError> CanChannel::write(uint32_t id, std::span<const uint8_t> data, uint32_t flags,
                                                  bool report, uint32_t tag) {
  // Held across the wait too: one channel sends one frame at a time, and
  // bus_off cannot release the sending side while a report is on its way.
  auto primary = primary_->lock();
  const int32_t handle = primary->handle;

  bool extended = (flags & MSG_EXT) != 0;
  if (extended ? no_extended_ids_ : no_standard_ids_) {
    return FendrelWriteError{STATUS_INVALID_ARGUMENT, "The specified CAN message isn't supported!",
                             read_timer(handle)};
  }
  if (id > MAX_IDENTIFIER) {
    return FendrelWriteError{STATUS_INVALID_ARGUMENT, "Invalid CAN identifier!", read_timer(handle)};
  }

  // An empty frame still gets a valid address: drivers need not accept null.
  static const uint8_t no_data = 0;
  const uint8_t* bytes = data.empty() ? &no_data : data.data();
  int32_t status =
      dll_->fdrWrite(handle, static_cast<int32_t>(id), bytes, static_cast<uint32_t>(data.size()), flags);
  if (status != 0) {
    std::string text = dll_->get_error_text(status);
    uint64_t time = read_timer(handle);
    if (report && primary->event_sender) {
      primary->event_sender->send(CanChannelEvent::tx_failed(tag, CanFrame::make(id, data, flags, time)));
    }
    return FendrelWriteError{status, std::move(text), time};
  }
  if (!report) return {};

  if (dll_->fdrWriteSync(handle, WRITE_SYNC_MS) == 0) {
    uint64_t time = read_timer(handle);
    if (primary->event_sender) {
      primary->event_sender->send(CanChannelEvent::tx_done(tag, CanFrame::make(id, data, flags, time)));
    }
    return {};
  }
  // Queued but not confirmed: the caller sees success, the report tells.
  if (primary->event_sender) {
    uint64_t time = read_timer(handle);
    primary->event_sender->send(CanChannelEvent::tx_failed(tag, CanFrame::make(id, data, flags, time)));
  }
  return {};
}

}  // namespace fendrel
