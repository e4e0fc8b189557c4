// Finds an event queue by its key without a lock, for the threads that add
// and take items: one look-up per item would otherwise take the store's
// lock, which every link and every application thread shares.
//
// Queues are only ever added (under the store's lock, by one thread at a
// time) and never removed, and a queue keeps its address, so a reader needs
// no lock: it probes a table of pointers that are written once. A full
// table is replaced by a larger copy; the old tables stay until the index
// goes, since a reader may still be probing one. There is no table until the
// first queue is added.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "event_queue.h"

namespace velmora {

class EventQueueIndex {
 public:
  constexpr EventQueueIndex() = default;
  EventQueueIndex(const EventQueueIndex&) = delete;
  EventQueueIndex& operator=(const EventQueueIndex&) = delete;

  // Any thread, no lock.
  EventQueue* find(EventQueueKey key) const noexcept {
    const Table* table = current_.load(std::memory_order_acquire);
    if (!table) return nullptr;
    for (std::size_t slot = slot_of(key, table->mask);; slot = (slot + 1) & table->mask) {
      EventQueue* queue = table->slots[slot].load(std::memory_order_acquire);
      if (!queue || queue->key == key) return queue;
    }
  }
  // Under the store's lock, once per queue. May throw std::bad_alloc, with
  // the index unchanged.
  void add(EventQueue& queue);

 private:
  struct Table {
    explicit Table(std::size_t size) : slots(size), mask(size - 1) {}
    std::vector<std::atomic<EventQueue*>> slots;
    std::size_t mask;
  };

  static std::size_t slot_of(EventQueueKey key, std::size_t mask) noexcept {
    // Handles are small numbers, with PDU_HANDLE_UNDEF for "none": mixed so
    // that neighbouring keys spread.
    const std::uint64_t value = (std::uint64_t{key.h_mod} << 32 | key.h_cll) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(value >> 40) & mask;
  }
  static void place(Table& table, EventQueue& queue) noexcept;

  std::atomic<Table*> current_{nullptr};
  // Every table made, the current one last; written under the store's lock.
  std::vector<std::unique_ptr<Table>> tables_;
  std::size_t count_ = 0;
};

}  // namespace velmora
