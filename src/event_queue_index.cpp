/*
 * Fills the lock-free table of queue pointers by linear probing. When a table would pass half
 * full, every entry is copied into one twice as large, and that table is then published.
 */
#include "event_queue_index.h"

namespace velmora {

namespace {

constexpr std::size_t FIRST_SIZE = 64;

}  // namespace

void EventQueueIndex::place(Table& table, EventQueue& queue) noexcept {
  // An empty slot always turns up, because the table is kept at most half full.
  std::size_t slot = slot_of(queue.key, table.mask);
  while (table.slots[slot].load(std::memory_order_relaxed)) slot = (slot + 1) & table.mask;
  table.slots[slot].store(&queue, std::memory_order_release);
}

void EventQueueIndex::add(EventQueue& queue) {
  Table* table = current_.load(std::memory_order_relaxed);
  // At most half full, so that a probe for a missing key ends soon.
  if (!table || 2 * (count_ + 1) > table->slots.size()) {
    // Both allocations happen before anything is published, so a bad_alloc leaves the index as it
    // was.
    tables_.reserve(tables_.size() + 1);
    // Sizes stay powers of two, so size - 1 works as a mask. For example, a 64-slot table holding
    // 32 queues gives 2 * 33 = 66 > 64 on the next add, so a 128-slot table is made.
    auto larger = std::make_unique<Table>(table ? 2 * table->slots.size() : FIRST_SIZE);
    if (table) {
      for (const auto& slot : table->slots) {
        if (EventQueue* known = slot.load(std::memory_order_relaxed)) place(*larger, *known);
      }
    }
    table = larger.get();
    tables_.push_back(std::move(larger));
    // The release store comes after the copy, so a reader that sees this table also sees its slots
    // filled.
    current_.store(table, std::memory_order_release);
  }
  place(*table, queue);
  ++count_;
}

}  // namespace velmora
