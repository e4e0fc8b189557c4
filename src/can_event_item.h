// D-PDU event items made from what a CAN channel publishes: received frames
// and error frames, and the transmit reports of ComPrimitives.
#pragma once

#include <array>
#include <cstdint>

#include "channel_event.h"
#include "dpdu_mdf.h"
#include "item_block_pool.h"
#include "velmora/pdu_api.h"

namespace velmora {

// What error items carry: the library's error event code and extra
// information for a CAN error frame or a failed transmission.
inline constexpr UNUM32 CAN_ERROR_CODE_ID = 0x104;
inline constexpr UNUM32 CAN_EXTRA_ERROR_INFO_ID = 10004;

// An item's timestamp: the low 32 bits of the driver's widened timer value,
// in the driver's own units.
inline UNUM32 low_32(uint64_t timestamp) noexcept { return static_cast<UNUM32>(timestamp & 0xFFFFFFFFu); }

// The four RxFlag bytes for the driver's message flags: remote request,
// 29-bit identifier, own transmission and the driver's 0x10000000 bit.
std::array<UNUM8, 4> rx_flag_bytes(uint32_t flags);

// A result item (a frame) or, for an error frame, an error item; hCop
// PDU_HANDLE_UNDEF and no tag. The result data hold the identifier, most
// significant byte first, then the payload. A receive thread passes its
// cache of recycled blocks.
EventItemPtr from_can_rx(const fendrel::CanFrame& frame, ItemBlockCache* cache = nullptr);

// An error item for a ComPrimitive or a received error frame.
EventItemPtr error_item(UNUM32 h_cop, uint64_t timestamp);

// The item for any channel event: transmit reports carry their ComPrimitive
// handle in hCop, a failed one as an error item.
EventItemPtr event_item(const fendrel::CanChannelEvent& event, ItemBlockCache* cache = nullptr);

}  // namespace velmora
