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
// The fields are packed into 64-bit values in registers: building a record
// in memory and copying it out stalls on every partly written word.
template <>
struct SlotCodec<CanChannelEvent> {
  using Word = detail::Word;
  static constexpr std::size_t SLOT_DATA = 32;
  static constexpr std::size_t TAIL_DATA = CanFrame::MAX_DATA - SLOT_DATA;
  // kind, length and tag; identifier and flags; timestamp; then the data.
  static constexpr std::size_t SLOT_WORDS = (3 * 8 + SLOT_DATA) / sizeof(Word);
  static constexpr std::size_t TAIL_WORDS = TAIL_DATA / sizeof(Word);

  // Stores straight into the ring's words. The bytes past the frame's
  // length go along as they are: nobody reads them.
  static void encode(const CanChannelEvent& event, detail::SlotWords slot, detail::SlotWords tail) noexcept {
    const CanFrame& frame = event.frame;
    put(slot, 0, uint64_t{static_cast<uint8_t>(event.kind)} | uint64_t{frame.length} << 8 | uint64_t{event.tag} << 32);
    put(slot, 1, uint64_t{frame.id} | uint64_t{frame.flags} << 32);
    put(slot, 2, frame.timestamp);
    for (std::size_t i = 0; i < SLOT_DATA / 8; ++i) put(slot, 3 + i, data_at(frame, 8 * i));
    if (frame.length <= SLOT_DATA) return;
    for (std::size_t i = 0; i < TAIL_DATA / 8; ++i) put(tail, i, data_at(frame, SLOT_DATA + 8 * i));
  }

  static std::size_t tail_words(const Word* slot) noexcept {
    return ((get(slot, 0) >> 8) & 0xFF) > SLOT_DATA ? TAIL_WORDS : 0;
  }

  static void decode(const Word* slot, const Word* tail, CanChannelEvent& event) noexcept {
    const uint64_t head = get(slot, 0), names = get(slot, 1);
    event.kind = static_cast<CanChannelEvent::Kind>(head & 0xFF);
    event.tag = static_cast<uint32_t>(head >> 32);
    CanFrame& frame = event.frame;
    frame.length = static_cast<uint8_t>(std::min<uint64_t>((head >> 8) & 0xFF, CanFrame::MAX_DATA));
    frame.id = static_cast<uint32_t>(names);
    frame.flags = static_cast<uint32_t>(names >> 32);
    frame.timestamp = get(slot, 2);
    for (std::size_t i = 0; i < SLOT_DATA / 8; ++i) set_data_at(frame, 8 * i, get(slot, 3 + i));
    if (frame.length <= SLOT_DATA) return;
    for (std::size_t i = 0; i < TAIL_DATA / 8; ++i) set_data_at(frame, SLOT_DATA + 8 * i, get(tail, i));
  }

 private:
  // The n-th 64-bit value of a word array, in one word or two.
  static void put(detail::SlotWords words, std::size_t n, uint64_t value) noexcept {
    if constexpr (sizeof(Word) == 8) {
      detail::put(words, n, static_cast<Word>(value));
    } else {
      detail::put(words, 2 * n, static_cast<Word>(value));
      detail::put(words, 2 * n + 1, static_cast<Word>(value >> 32));
    }
  }
  static uint64_t get(const Word* words, std::size_t n) noexcept {
    if constexpr (sizeof(Word) == 8) {
      return words[n];
    } else {
      return uint64_t{words[2 * n]} | uint64_t{words[2 * n + 1]} << 32;
    }
  }
  static uint64_t data_at(const CanFrame& frame, std::size_t offset) noexcept {
    uint64_t value;
    std::memcpy(&value, frame.bytes.data() + offset, sizeof value);
    return value;
  }
  static void set_data_at(CanFrame& frame, std::size_t offset, uint64_t value) noexcept {
    std::memcpy(frame.bytes.data() + offset, &value, sizeof value);
  }
};

// The event channel of one bus-on period: 5000 events asked for, a ring of
// 8192 held.
inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 5000;

using CanEventSender = BroadcastSender<CanChannelEvent>;
using CanEventReceiver = BroadcastReceiver<CanChannelEvent>;

}  // namespace fendrel
