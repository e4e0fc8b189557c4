// What a channel on the bus publishes: received frames and error frames from
// its reader thread, transmit reports from `write`.
#pragma once

#include <cstdint>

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

// The event channel of one bus-on period: 5000 events asked for, a ring of
// 8192 held.
inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 5000;

using CanEventSender = BroadcastSender<CanChannelEvent>;
using CanEventReceiver = BroadcastReceiver<CanChannelEvent>;

}  // namespace fendrel
