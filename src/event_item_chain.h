// Event items in a row, oldest first, linked through their headers: adding
// and taking never allocate and never fail, so a queue can do either under
// a short lock.
#pragma once

#include <cstddef>

#include "dpdu_mdf.h"

namespace velmora {

struct ItemHeader;

class EventItemChain {
 public:
  EventItemChain() = default;
  EventItemChain(EventItemChain&& other) noexcept;
  EventItemChain& operator=(EventItemChain&& other) noexcept;
  EventItemChain(const EventItemChain&) = delete;
  EventItemChain& operator=(const EventItemChain&) = delete;
  // Releases the items still in the chain.
  ~EventItemChain();

  bool empty() const noexcept { return !front_; }
  std::size_t size() const noexcept { return size_; }

  void push_back(EventItemPtr item) noexcept;
  void push_front(EventItemPtr item) noexcept;
  // The oldest item, or null when there is none.
  EventItemPtr pop_front() noexcept;
  // The oldest item, still in the chain; null when there is none.
  PDU_EVENT_ITEM* front() const noexcept;
  // Releases every item.
  void clear() noexcept;

 private:
  ItemHeader* front_ = nullptr;
  ItemHeader* back_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velmora
