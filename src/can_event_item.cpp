/*
 * Turns CAN channel frames and transmit reports into D-PDU event items. event_item sorts by event
 * kind and from_can_rx sorts by the frame's error flag. Frames become result items through
 * result_item and everything else becomes an error item, with only the low 32 bits of the driver's
 * timestamp kept.
 */
#include "can_event_item.h"

#include <algorithm>
#include <cstring>

namespace velmora {

namespace {

// Only the first byte is set: the timestamps are the driver's own.
constexpr UNUM8 TIMESTAMP_FLAGS_FIRST = 0x80;

EventItemPtr result_item(UNUM32 h_cop, const fendrel::CanFrame& frame, ItemBlockCache* cache) {
  const std::array<UNUM8, 4> flag_bytes = rx_flag_bytes(frame.flags);
  const UNUM8 rx_flags[4] = {flag_bytes[0], flag_bytes[1], flag_bytes[2], flag_bytes[3]};
  // The frame's bytes array is whole, so at least 8 bytes can be read.
  static_assert(fendrel::CanFrame::MAX_DATA >= 8);
  EventItemPtr item =
      new_frame_result_item(rx_flags, TIMESTAMP_FLAGS_FIRST, frame.id, frame.bytes.data(), frame.size(), cache);
  item->hCop = h_cop;
  item->Timestamp = low_32(frame.timestamp);
  // Both timestamps get the same low 32 bits: 0x100000005 gives 5.
  static_cast<PDU_RESULT_DATA*>(item->pData)->TxMsgDoneTimestamp = low_32(frame.timestamp);
  return item;
}

}  // namespace

std::array<UNUM8, 4> rx_flag_bytes(uint32_t flags) {
  // Flag 0x1 becomes bit 7 (byte 0, 0x80), 0x4 becomes bit 16, 0x40 becomes bit 27, and 0x10000000
  // becomes bit 24. For example, flags 0x5 give the bytes 0x80, 0x00, 0x01, 0x00, least
  // significant first.
  const uint32_t value = ((flags & 0x4u) << 14) | ((flags & 0x1u) << 7) | ((flags & 0x40u) << 21) |
                         ((flags >> 4) & 0x01000000u);
  return {static_cast<UNUM8>(value), static_cast<UNUM8>(value >> 8), static_cast<UNUM8>(value >> 16),
          static_cast<UNUM8>(value >> 24)};
}

EventItemPtr error_item(UNUM32 h_cop, uint64_t timestamp) {
  ItemArena arena;
  // The plan sizes one block for the item and its error data; take hands out the reserved data
  // part. No cache is used here.
  auto item = new_item<PDU_EVENT_ITEM>(PDU_IT_ERROR, ItemPlan().add<PDU_ERROR_DATA>(), &arena);
  item->hCop = h_cop;
  item->Timestamp = low_32(timestamp);
  auto* error = arena.take<PDU_ERROR_DATA>();
  error->ErrorCodeId = CAN_ERROR_CODE_ID;
  error->ExtraErrorInfoId = CAN_EXTRA_ERROR_INFO_ID;
  item->pData = error;
  return item;
}

EventItemPtr from_can_rx(const fendrel::CanFrame& frame, ItemBlockCache* cache) {
  // The error frame flag decides alone, whatever else the frame holds.
  if (frame.flags & fendrel::MSG_ERROR_FRAME) return error_item(PDU_HANDLE_UNDEF, frame.timestamp);
  return result_item(PDU_HANDLE_UNDEF, frame, cache);
}

EventItemPtr event_item(const fendrel::CanChannelEvent& event, ItemBlockCache* cache) {
  using Kind = fendrel::CanChannelEvent::Kind;
  switch (event.kind) {
    case Kind::TxDone: {
      EventItemPtr item = from_can_rx(event.frame, cache);
      // A successful transmission is reported like the received frame, with the ComPrimitive's tag
      // in place of PDU_HANDLE_UNDEF.
      item->hCop = event.tag;
      return item;
    }
    case Kind::TxFailed:
      // Only the frame's timestamp is used for a failed transmission.
      return error_item(event.tag, event.frame.timestamp);
    case Kind::RxFrame:
    case Kind::RxErrorFrame:
      break;
  }
  // Both receive kinds take the same path, so the frame's own error flag decides between an error
  // item and a result item.
  return from_can_rx(event.frame, cache);
}

}  // namespace velmora
