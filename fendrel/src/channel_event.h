// What a channel on the bus publishes: received frames and error frames from
// its reader thread, transmit reports from `write`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "broadcast.h"
#include "fendrel_dll.h"

namespace fendrel {

struct CanChannelEvent {
  enum class Kind : uint8_t {
    RxFrame,       // a received frame
    RxErrorFrame,  // a received error frame
    TxDone,        // a frame written with a report, confirmed by the driver
    TxFailed       // a frame written with a report, failed or not confirmed
  };

  Kind kind = Kind::RxFrame;
  // The writer's tag; meaningful for TxDone and TxFailed only.
  uint32_t tag = 0;
  CanFrame frame;

  static CanChannelEvent rx_frame(const CanFrame& frame) { return {Kind::RxFrame, 0, frame}; }
  static CanChannelEvent rx_error_frame(const CanFrame& frame) { return {Kind::RxErrorFrame, 0, frame}; }
  static CanChannelEvent tx_done(uint32_t tag, const CanFrame& frame) { return {Kind::TxDone, tag, frame}; }
  static CanChannelEvent tx_failed(uint32_t tag, const CanFrame& frame) { return {Kind::TxFailed, tag, frame}; }

  bool is_tx_report() const noexcept { return kind == Kind::TxDone || kind == Kind::TxFailed; }

  friend bool operator==(const CanChannelEvent& a, const CanChannelEvent& b) noexcept {
    return a.kind == b.kind && a.tag == b.tag && a.frame == b.frame;
  }
};

// A classic frame's event (up to 32 data bytes, in fact) fills one line of
// the event ring; the data bytes of a longer CAN FD frame continue apart.
template <>
struct SlotCodec<CanChannelEvent> {
  using Word = detail::Word;
  static constexpr std::size_t SLOT_DATA = 32;
  static constexpr std::size_t TAIL_DATA = CanFrame::MAX_DATA - SLOT_DATA;

  struct Packed {
    uint8_t kind;
    uint8_t length;
    uint16_t unused;
    uint32_t tag;
    uint32_t id;
    uint32_t flags;
    uint64_t timestamp;
    uint8_t data[SLOT_DATA];
  };
  static_assert(sizeof(Packed) == 56);
  static constexpr std::size_t SLOT_WORDS = sizeof(Packed) / sizeof(Word);
  static constexpr std::size_t TAIL_WORDS = TAIL_DATA / sizeof(Word);

  // The bytes past the frame's length go along as they are: nobody reads them.
  static std::size_t encode(const CanChannelEvent& event, Word* slot, Word* tail) noexcept {
    const CanFrame& frame = event.frame;
    Packed packed{static_cast<uint8_t>(event.kind), frame.length, 0, event.tag, frame.id, frame.flags,
                  frame.timestamp, {}};
    std::memcpy(packed.data, frame.bytes.data(), SLOT_DATA);
    std::memcpy(slot, &packed, sizeof packed);
    if (frame.length <= SLOT_DATA) return 0;
    std::memcpy(tail, frame.bytes.data() + SLOT_DATA, TAIL_DATA);
    return TAIL_WORDS;
  }

  static std::size_t tail_words(const Word* slot) noexcept {
    Packed packed;
    std::memcpy(&packed, slot, sizeof packed);
    return packed.length > SLOT_DATA ? TAIL_WORDS : 0;
  }

  static void decode(const Word* slot, const Word* tail, CanChannelEvent& event) noexcept {
    Packed packed;
    std::memcpy(&packed, slot, sizeof packed);
    event.kind = static_cast<CanChannelEvent::Kind>(packed.kind);
    event.tag = packed.tag;
    CanFrame& frame = event.frame;
    frame.id = packed.id;
    frame.length = std::min<uint8_t>(packed.length, CanFrame::MAX_DATA);
    frame.flags = packed.flags;
    frame.timestamp = packed.timestamp;
    std::memcpy(frame.bytes.data(), packed.data, SLOT_DATA);
    if (frame.length > SLOT_DATA) std::memcpy(frame.bytes.data() + SLOT_DATA, tail, TAIL_DATA);
  }
};

// The event channel of one bus-on period: 5000 events asked for, a ring of
// 8192 held.
inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 5000;

using CanEventSender = BroadcastSender<CanChannelEvent>;
using CanEventReceiver = BroadcastReceiver<CanChannelEvent>;

}  // namespace fendrel
