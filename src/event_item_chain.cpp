/*
 * Keeps event items in a singly linked chain that runs through each item's header, so adding and
 * taking only rewire pointers and never allocate. The chain is empty exactly when front_ and back_
 * are both null, and size_ counts the items. A move hands over all three fields and leaves the
 * source empty.
 */
#include "event_item_chain.h"

#include <utility>

#include "item_header.h"

namespace velmora {

EventItemChain::EventItemChain(EventItemChain&& other) noexcept
    : front_(std::exchange(other.front_, nullptr)),
      back_(std::exchange(other.back_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

EventItemChain& EventItemChain::operator=(EventItemChain&& other) noexcept {
  if (this != &other) {
    // The items this chain already holds are released first; overwriting front_ without this would
    // lose them unreleased.
    clear();
    front_ = std::exchange(other.front_, nullptr);
    back_ = std::exchange(other.back_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

EventItemChain::~EventItemChain() { clear(); }

void EventItemChain::push_back(EventItemPtr item) noexcept {
  ItemHeader* header = header_of(item.release());
  // A header may still hold a link from an earlier chain, and the back item must end this one.
  header->next = nullptr;
  if (back_) {
    back_->next = header;
  } else {
    front_ = header;
  }
  back_ = header;
  ++size_;
}

void EventItemChain::push_front(EventItemPtr item) noexcept {
  ItemHeader* header = header_of(item.release());
  header->next = front_;
  front_ = header;
  // An item pushed into an empty chain becomes both its front and its back.
  if (!back_) back_ = header;
  ++size_;
}

EventItemPtr EventItemChain::pop_front() noexcept {
  ItemHeader* header = front_;
  if (!header) return nullptr;
  front_ = header->next;
  --size_;
  if (front_) {
    // Takers go through the chain one item after the other: the next one's
    // header, most likely written on another core, is asked for now.
    __builtin_prefetch(front_);
  } else {
    // Taking the last item would otherwise leave back_ pointing at a header that has been handed
    // out.
    back_ = nullptr;
  }
  return EventItemPtr(static_cast<PDU_EVENT_ITEM*>(record_of(header)));
}

PDU_EVENT_ITEM* EventItemChain::front() const noexcept {
  return front_ ? static_cast<PDU_EVENT_ITEM*>(record_of(front_)) : nullptr;
}

// Each popped item is destroyed at once, which releases it.
void EventItemChain::clear() noexcept {
  while (front_) pop_front();
}

}  // namespace velmora
