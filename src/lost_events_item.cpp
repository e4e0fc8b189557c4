/*
 * Builds, recognises and updates the PDU_ERR_EVT_DATA_LOST item of a link's event queue. Its error
 * data is always read through pData: is_lost_events_item checks pData for null first, while
 * add_lost_events and turn_into_lost_events_item expect data to be there.
 */
#include "lost_events_item.h"

#include <limits>

namespace velmora {

namespace {

// Clamps a 64-bit count to UNUM32: 5000000000 becomes 4294967295, and 7 stays 7.
UNUM32 capped(uint64_t count) noexcept {
  constexpr uint64_t MOST = std::numeric_limits<UNUM32>::max();
  return static_cast<UNUM32>(count < MOST ? count : MOST);
}

PDU_ERROR_DATA& error_data(const PDU_EVENT_ITEM& item) noexcept { return *static_cast<PDU_ERROR_DATA*>(item.pData); }

void fill(PDU_EVENT_ITEM& item, PDU_ERROR_DATA& error, uint64_t lost, UNUM32 timestamp) noexcept {
  error = PDU_ERROR_DATA{PDU_ERR_EVT_DATA_LOST, capped(lost)};
  item = PDU_EVENT_ITEM{PDU_IT_ERROR, PDU_HANDLE_UNDEF, nullptr, timestamp, &error};
}

}  // namespace

// Room for the error data in a result item's block too: its data there are
// larger.
static_assert(sizeof(PDU_ERROR_DATA) <= sizeof(PDU_RESULT_DATA));
static_assert(alignof(PDU_ERROR_DATA) <= alignof(PDU_RESULT_DATA));

EventItemPtr new_lost_events_item(uint64_t lost, UNUM32 timestamp) {
  ItemArena arena;
  auto item = new_item<PDU_EVENT_ITEM>(PDU_IT_ERROR, ItemPlan().add<PDU_ERROR_DATA>(), &arena);
  // The plan reserves one PDU_ERROR_DATA, which take hands out to become the item's pData.
  fill(*item, *arena.take<PDU_ERROR_DATA>(), lost, timestamp);
  return item;
}

bool is_lost_events_item(const PDU_EVENT_ITEM& item) noexcept {
  return item.ItemType == PDU_IT_ERROR && item.pData && error_data(item).ErrorCodeId == PDU_ERR_EVT_DATA_LOST;
}

uint64_t events_in(const PDU_EVENT_ITEM& item) noexcept {
  return is_lost_events_item(item) ? error_data(item).ExtraErrorInfoId : 1;
}

void add_lost_events(PDU_EVENT_ITEM& item, uint64_t more) noexcept {
  PDU_ERROR_DATA& error = error_data(item);
  // The sum is taken in 64 bits, so 0xFFFFFFF0 plus 0x20 stops at 0xFFFFFFFF instead of wrapping
  // round.
  error.ExtraErrorInfoId = capped(error.ExtraErrorInfoId + more);
}

// Overwrites the whole item, its hCop and tag included, but keeps its timestamp and reuses the
// block pData already points at.
void turn_into_lost_events_item(PDU_EVENT_ITEM& item, uint64_t lost) noexcept {
  fill(item, error_data(item), lost, item.Timestamp);
}

}  // namespace velmora
