#include "event_queue.h"

#include <utility>

#include "event_queue_index.h"
#include "export_guard.h"
#include "logging.h"

namespace velmora {

namespace {

constexpr std::string_view POISONED_TEXT = "poisoned lock: another task failed inside";

// Constant-initialised, so that finding a queue needs no check that it
// exists; the queues it points to live in the store below.
constinit EventQueueIndex queue_index;

// Inline: the exports check the store's poison flag for every item.
[[gnu::always_inline]] inline PoisonMutex<EventQueueMap>& store() {
  static PoisonMutex<EventQueueMap> queues;
  return queues;
}

// For the exports that find a queue without the store's lock: what locking
// a poisoned store would log.
void log_if_poisoned() {
  if (store().is_poisoned()) VLOG_ERROR("Failed to lock event queues: {}", POISONED_TEXT);
}

// Locks the store; a poisoned one is logged with the given target and used.
PoisonMutex<EventQueueMap>::Guard lock_logged(std::string_view target = logging::TARGET_LIB) {
  auto queues = event_queues().lock();
  if (queues.was_poisoned()) {
    VLOG_TO(logging::Level::Error, target, "Failed to lock event queues: {}", POISONED_TEXT);
  }
  return queues;
}

CALLBACKFNC callback_of(const EventQueue* queue) {
  return queue ? queue->callback.load(std::memory_order_acquire) : nullptr;
}

// The queue under the key in the locked store, made (empty, with no
// callback) when there is none yet.
EventQueue& queue_under(EventQueueMap& queues, EventQueueKey key) {
  auto [found, inserted] = queues.try_emplace(key, key);
  if (!inserted) return found->second;
  try {
    queue_index.add(found->second);
  } catch (...) {
    queues.erase(found);
    throw;
  }
  return found->second;
}

std::uint64_t last_generation = 0;  // under the store's lock

// What inserting a new queue over an old one does, in place: the old
// queue's pending items are released with their data, its tags and its
// callback dropped, and it takes a new generation. The store is locked.
void reset_queue(EventQueue& queue, CALLBACKFNC callback, void* cll_tag, void* api_tag) {
  EventItemChain old_events;
  std::unordered_map<UNUM32, void*> old_tags;
  {
    std::lock_guard lock(queue.pending.mutex);
    old_events = std::move(queue.pending.events);
    old_tags.swap(queue.pending.cop_tags);
    queue.pending.generation = ++last_generation;
  }
  queue.callback.store(callback, std::memory_order_release);
  queue.cll_tag.store(cll_tag, std::memory_order_release);
  queue.api_tag.store(api_tag, std::memory_order_release);
}

void insert_queue(EventQueueKey key, CALLBACKFNC callback, void* cll_tag, void* api_tag) {
  auto queues = lock_logged();
  reset_queue(queue_under(*queues, key), callback, cll_tag, api_tag);
}

std::string debug_callback(CALLBACKFNC callback) {
  if (!callback) return "None";
  return "Some(" + address_text(reinterpret_cast<const void*>(callback)) + ")";
}

}  // namespace

PoisonMutex<EventQueueMap>& event_queues() { return store(); }

EventQueue* find_event_queue(EventQueueKey key) noexcept { return queue_index.find(key); }

void create_api_queue(void* api_tag) { insert_queue(API_QUEUE_KEY, nullptr, nullptr, api_tag); }

void create_module_queue(UNUM32 h_mod, void* api_tag) {
  auto queues = lock_logged();
  CALLBACKFNC callback = callback_of(find_event_queue(API_QUEUE_KEY));
  reset_queue(queue_under(*queues, EventQueueKey{h_mod, PDU_HANDLE_UNDEF}), callback, nullptr, api_tag);
}

std::optional<CALLBACKFNC> module_queue_callback(UNUM32 h_mod) {
  auto queues = lock_logged();
  auto found = queues->find(EventQueueKey{h_mod, PDU_HANDLE_UNDEF});
  if (found == queues->end()) return std::nullopt;
  return found->second.callback.load(std::memory_order_acquire);
}

void create_link_queue(UNUM32 h_mod, UNUM32 h_cll, CALLBACKFNC callback, void* cll_tag, void* api_tag) {
  insert_queue(EventQueueKey{h_mod, h_cll}, callback, cll_tag, api_tag);
}

std::uint64_t link_queue_generation(UNUM32 h_mod, UNUM32 h_cll) {
  EventQueue* queue = find_event_queue(EventQueueKey{h_mod, h_cll});
  if (!queue) return 0;
  std::lock_guard lock(queue->pending.mutex);
  return queue->pending.generation;
}

void queue_event(UNUM32 h_mod, UNUM32 h_cll, EventItemPtr item) { queue_events(h_mod, h_cll, {&item, 1}); }

namespace {

// The first callback of link, module and API level, with the link queue's
// tags; what a link's events are announced to.
struct Announcement {
  CALLBACKFNC callback = nullptr;
  void* cll_tag = nullptr;
  void* api_tag = nullptr;
};

Announcement announcement_for(UNUM32 h_mod, const EventQueue& queue) {
  CALLBACKFNC callback = callback_of(&queue);
  if (!callback) callback = callback_of(find_event_queue(EventQueueKey{h_mod, PDU_HANDLE_UNDEF}));
  if (!callback) callback = callback_of(find_event_queue(API_QUEUE_KEY));
  return {callback, queue.cll_tag.load(std::memory_order_acquire), queue.api_tag.load(std::memory_order_acquire)};
}

bool is_stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_acquire); }

bool is_other_generation(const PendingEvents& pending, std::uint64_t generation) {
  return generation != 0 && pending.generation != generation;
}

// Appends items from the front of `items` until one finds the queue empty
// and has a callback to tell (that one is appended too), under the queue's
// lock. The number appended; `announcement` holds that callback, and
// `logged` a copy of that item for the log. Items of a queue of another
// generation are released.
std::size_t append_until_announced(UNUM32 h_mod, const EventQueue& queue, PendingEvents& pending,
                                   std::uint64_t generation, std::span<EventItemPtr> items,
                                   Announcement& announcement, PDU_EVENT_ITEM& logged) {
  std::lock_guard lock(pending.mutex);
  if (is_other_generation(pending, generation)) {
    // A link created again with these handles: the events of the released
    // one are not its.
    for (EventItemPtr& item : items) item.reset();
    return items.size();
  }
  std::size_t appended = 0;
  while (appended < items.size()) {
    EventItemPtr& item = items[appended++];
    if (!pending.cop_tags.empty()) {
      if (auto tag = pending.cop_tags.find(item->hCop); tag != pending.cop_tags.end()) {
        item->pCoPTag = tag->second;
        pending.cop_tags.erase(tag);
      }
    }
    const bool was_empty = pending.events.empty();
    pending.events.push_back(std::move(item));
    if (!was_empty) continue;
    announcement = announcement_for(h_mod, queue);
    // Nobody to tell: the next item may follow under the same lock.
    if (!announcement.callback) continue;
    // Kept for the log line: once the lock is released, the application
    // may take the item and free it.
    logged = *pending.events.front();
    break;
  }
  return appended;
}

void release_unqueued(UNUM32 h_mod, UNUM32 h_cll, std::span<EventItemPtr> items) {
  for (EventItemPtr& item : items) {
    VLOG_TO(logging::Level::Error, logging::TARGET_EVENT_QUEUE,
            "No event queue found for module {} and logical link {}, cannot queue event", h_mod, h_cll);
    item.reset();
  }
}

}  // namespace

void queue_events(UNUM32 h_mod, UNUM32 h_cll, std::span<EventItemPtr> items, const std::atomic<bool>* stop,
                  std::uint64_t generation) {
  // A receive thread uses a poisoned store without a word: it would
  // otherwise log once per frame. Under the queue's lock as long as the
  // queue stays non-empty; a push that finds it empty has its callback
  // called before the next item goes in, exactly as if the items came one
  // by one.
  EventQueue* queue = find_event_queue(EventQueueKey{h_mod, h_cll});
  if (!queue) return release_unqueued(h_mod, h_cll, items);
  while (!items.empty() && !is_stopped(stop)) {
    Announcement announcement;
    PDU_EVENT_ITEM logged{};
    items = items.subspan(
        append_until_announced(h_mod, *queue, queue->pending, generation, items, announcement, logged));
    if (!announcement.callback) continue;
    VLOG_TO(logging::Level::Debug, logging::TARGET_EVENT_QUEUE,
            "Invoking callback for event on module {} and logical link {}: {}", h_mod, h_cll,
            debug_event_item(logged));
    announcement.callback(PDU_EVT_DATA_AVAILABLE, h_mod, h_cll, announcement.cll_tag, announcement.api_tag);
  }
  // Stopped by its own callback: what is left is not delivered.
  for (EventItemPtr& item : items) item.reset();
}

void announce_data_lost(UNUM32 h_mod, UNUM32 h_cll, std::uint64_t generation) {
  EventQueue* queue = find_event_queue(EventQueueKey{h_mod, h_cll});
  if (!queue) return;
  Announcement announcement;
  {
    std::lock_guard lock(queue->pending.mutex);
    if (is_other_generation(queue->pending, generation)) return;
    announcement = announcement_for(h_mod, *queue);
  }
  if (!announcement.callback) return;
  announcement.callback(PDU_EVT_DATA_LOST, h_mod, h_cll, announcement.cll_tag, announcement.api_tag);
}

void push_tag(UNUM32 h_mod, UNUM32 h_cll, UNUM32 h_cop, void* tag) {
  if (store().is_poisoned()) {
    VLOG_TO(logging::Level::Error, logging::TARGET_EVENT_QUEUE,
            "Failed to lock event queues in push_tag: {}", POISONED_TEXT);
  }
  EventQueue* queue = find_event_queue(EventQueueKey{h_mod, h_cll});
  if (!queue) {
    VLOG_TO(logging::Level::Error, logging::TARGET_EVENT_QUEUE,
            "No event queue found for module {} and logical link {}, cannot push tag", h_mod, h_cll);
    return;
  }
  std::lock_guard lock(queue->pending.mutex);
  queue->pending.cop_tags.insert_or_assign(h_cop, tag);
}

}  // namespace velmora

using namespace velmora;

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDURegisterEventCallback(UNUM32 hMod, UNUM32 hCLL,
                                                                            CALLBACKFNC EventCallbackFunction) {
  return guarded_export("PDURegisterEventCallback", [&]() -> T_PDU_ERROR {
    auto queues = lock_logged();
    auto found = queues->find(EventQueueKey{hMod, hCLL});
    if (found == queues->end()) {
      VLOG_ERROR("No event queue found for hMod: {}, hCLL: {}", hMod, hCLL);
      return PDU_ERR_INVALID_HANDLE;
    }
    found->second.callback.store(EventCallbackFunction, std::memory_order_release);
    VLOG_INFO("Registered event callback for hMod: {}, hCLL: {}, callback: {}", hMod, hCLL,
              debug_callback(EventCallbackFunction));
    if (!EventCallbackFunction) VLOG_INFO("Removed event callback for hMod: {}, hCLL: {}", hMod, hCLL);
    return PDU_STATUS_NOERROR;
  });
}

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetEventItem(UNUM32 hMod, UNUM32 hCLL,
                                                                   PDU_EVENT_ITEM** pEventItem) {
  if (!pEventItem) return PDU_ERR_INVALID_PARAMETERS;
  *pEventItem = nullptr;
  return guarded_export("PDUGetEventItem", [&]() -> T_PDU_ERROR {
    // Found without the store's lock, and taken under the queue's own:
    // application threads draining different links share nothing.
    log_if_poisoned();
    EventQueue* queue = find_event_queue(EventQueueKey{hMod, hCLL});
    if (!queue) return PDU_ERR_INVALID_HANDLE;
    EventItemPtr item;
    {
      std::lock_guard lock(queue->pending.mutex);
      item = queue->pending.events.pop_front();
    }
    if (!item) return PDU_ERR_EVENT_QUEUE_EMPTY;
    *pEventItem = item.release();
    return PDU_STATUS_NOERROR;
  });
}
