// The error item that stands in a link's event queue where events of the
// link were lost, so that an application that polls without a callback
// learns of the gap too: ErrorCodeId PDU_ERR_EVT_DATA_LOST, ExtraErrorInfoId
// the number of events lost, hCop PDU_HANDLE_UNDEF.
#pragma once

#include <cstdint>

#include "dpdu_mdf.h"
#include "velmora/pdu_api.h"

namespace velmora {

// A new item for `lost` events, the first of them at `timestamp`. Throws
// std::bad_alloc.
EventItemPtr new_lost_events_item(uint64_t lost, UNUM32 timestamp);

bool is_lost_events_item(const PDU_EVENT_ITEM& item) noexcept;

// How many events the item stands for in a count of losses: its count for a
// lost-events item, 1 for any other.
uint64_t events_in(const PDU_EVENT_ITEM& item) noexcept;

// Adds to a lost-events item's count, which stops at 0xFFFFFFFF.
void add_lost_events(PDU_EVENT_ITEM& item, uint64_t more) noexcept;

// Turns a queued event item into a lost-events item for `lost` events, in
// its own allocation, so that recording a loss never needs memory. The item
// must have data (every event item the library queues has at least a
// PDU_ERROR_DATA's room at pData, in the item's one allocation).
void turn_into_lost_events_item(PDU_EVENT_ITEM& item, uint64_t lost) noexcept;

}  // namespace velmora
