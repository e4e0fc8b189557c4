#include "event_queue.h"

#include <algorithm>
#include <utility>

#include "event_queue_index.h"
#include "library_state.h"
#include "logging.h"
#include "lost_events_item.h"

namespace velmora {

namespace {

constexpr std::string_view POISONED_TEXT = "poisoned lock: another task failed inside";

// Both parts of the library's state: found with no check that they exist.
PoisonMutex<EventQueueMap>& store() noexcept { return library_state().event_queues; }
EventQueueIndex& queue_index() noexcept { return library_state().queue_index; }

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
    queue_index().add(found->second);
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
void reset_queue(EventQueue& queue, CALLBACKFNC callback, void* cll_tag, void* api_tag,
                 std::size_t bound = LINK_QUEUE_BOUND) {
  EventItemChain old_events;
  std::unordered_map<UNUM32, void*> old_tags;
  {
    std::lock_guard lock(queue.pending.mutex);
    old_events = std::move(queue.pending.events);
    old_tags.swap(queue.pending.cop_tags);
    queue.pending.generation = ++last_generation;
    // Releasing makes room for one item by taking two out of the queue.
    queue.pending.bound = std::max<std::size_t>(bound, 2);
    queue.pending.overflow_gap = nullptr;
  }
  queue.callback.store(callback, std::memory_order_release);
  queue.cll_tag.store(cll_tag, std::memory_order_release);
  queue.api_tag.store(api_tag, std::memory_order_release);
}

// The new queue's generation.
std::uint64_t insert_queue(EventQueueKey key, CALLBACKFNC callback, void* cll_tag, void* api_tag,
                           std::size_t bound = LINK_QUEUE_BOUND) {
  auto queues = lock_logged();
  reset_queue(queue_under(*queues, key), callback, cll_tag, api_tag, bound);
  return last_generation;
}

std::string debug_callback(CALLBACKFNC callback) {
  if (!callback) return "None";
  return "Some(" + address_text(reinterpret_cast<const void*>(callback)) + ")";
}

}  // namespace

PoisonMutex<EventQueueMap>& event_queues() { return store(); }

EventQueue* find_event_queue(EventQueueKey key) noexcept { return queue_index().find(key); }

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

std::uint64_t create_link_queue(UNUM32 h_mod, UNUM32 h_cll, CALLBACKFNC callback, void* cll_tag, void* api_tag,
                                std::size_t bound) {
  return insert_queue(EventQueueKey{h_mod, h_cll}, callback, cll_tag, api_tag, bound);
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

bool is_silenced(const std::atomic<bool>* silenced) {
  return silenced && silenced->load(std::memory_order_acquire);
}

bool is_other_generation(const PendingEvents& pending, std::uint64_t generation) {
  return generation != 0 && pending.generation != generation;
}

// Makes room in a queue that holds one item more than its bound: the gap
// is at the front, where the oldest items go. The front item becomes (or
// stays) the lost-events item and the one behind it is released into
// `released`, its events counted. True when this starts a run of releases.
bool release_oldest(PendingEvents& pending, EventItemChain& released) noexcept {
  EventItemPtr front = pending.events.pop_front();
  EventItemPtr next = pending.events.pop_front();
  const bool starts_run = front.get() != pending.overflow_gap;
  if (is_lost_events_item(*front)) {
    add_lost_events(*front, events_in(*next));
  } else {
    turn_into_lost_events_item(*front, 1 + events_in(*next));
  }
  pending.overflow_gap = front.get();
  pending.events.push_front(std::move(front));
  released.push_back(std::move(next));
  return starts_run;
}

// What appending stopped for, to be told once the queue's lock is released.
struct Appended {
  std::size_t count = 0;  // items taken from the front of the span
  // PDU_EVT_DATA_AVAILABLE (with `logged`, a copy of the item for the log),
  // PDU_EVT_DATA_LOST (a run of releases started) or 0 (all appended).
  T_PDU_EVT event = 0;
  Announcement announcement;
  PDU_EVENT_ITEM logged{};
  std::size_t bound = 0;  // the queue's, for the warning
};

// Appends items from the front of `items` until one finds the queue empty
// and has a callback to tell, or starts a run of releases of a full queue
// (that one is appended too), under the queue's lock; with `announce`
// false, nobody is told (a run of releases still stops it, to be logged).
// Items of a queue of another generation are released; items released to
// make room go into `released`.
Appended append_until_announced(UNUM32 h_mod, const EventQueue& queue, PendingEvents& pending,
                                std::uint64_t generation, std::span<EventItemPtr> items,
                                EventItemChain& released, bool announce) {
  Appended appended;
  std::lock_guard lock(pending.mutex);
  if (is_other_generation(pending, generation)) {
    // A link created again with these handles: the events of the released
    // one are not its.
    for (EventItemPtr& item : items) item.reset();
    appended.count = items.size();
    return appended;
  }
  while (appended.count < items.size()) {
    EventItemPtr& item = items[appended.count++];
    if (!pending.cop_tags.empty()) {
      if (auto tag = pending.cop_tags.find(item->hCop); tag != pending.cop_tags.end()) {
        item->pCoPTag = tag->second;
        pending.cop_tags.erase(tag);
      }
    }
    const bool was_empty = pending.events.empty();
    pending.events.push_back(std::move(item));
    if (pending.events.size() > pending.bound && release_oldest(pending, released)) {
      // Logged also when nobody is to be told.
      appended.event = PDU_EVT_DATA_LOST;
      if (announce) appended.announcement = announcement_for(h_mod, queue);
      appended.bound = pending.bound;
      break;
    }
    if (!was_empty || !announce) continue;
    appended.announcement = announcement_for(h_mod, queue);
    // Nobody to tell: the next item may follow under the same lock.
    if (!appended.announcement.callback) continue;
    appended.event = PDU_EVT_DATA_AVAILABLE;
    // Kept for the log line: once the lock is released, the application
    // may take the item and free it.
    appended.logged = *pending.events.front();
    break;
  }
  return appended;
}

// A receive thread goes on whatever logging meets (a line that cannot be
// formatted for lack of memory, say).
template <class Log>
void log_quietly(Log&& log) noexcept {
  try {
    log();
  } catch (...) {
  }
}

void tell(UNUM32 h_mod, UNUM32 h_cll, const Appended& appended, const std::atomic<bool>* silenced) {
  if (appended.event == PDU_EVT_DATA_LOST) {
    log_quietly([&] {
      VLOG_TO(logging::Level::Warn, logging::TARGET_EVENT_QUEUE,
              "Event queue of module {} and logical link {} is full ({} items): its oldest items are released",
              h_mod, h_cll, appended.bound);
    });
  } else if (appended.event == PDU_EVT_DATA_AVAILABLE) {
    log_quietly([&] {
      VLOG_TO(logging::Level::Debug, logging::TARGET_EVENT_QUEUE,
              "Invoking callback for event on module {} and logical link {}: {}", h_mod, h_cll,
              debug_event_item(appended.logged));
    });
  }
  const Announcement& to = appended.announcement;
  if (!appended.event || !to.callback || is_silenced(silenced)) return;
  to.callback(appended.event, h_mod, h_cll, to.cll_tag, to.api_tag);
}

void release_unqueued(UNUM32 h_mod, UNUM32 h_cll, std::span<EventItemPtr> items) {
  for (EventItemPtr& item : items) {
    VLOG_TO(logging::Level::Error, logging::TARGET_EVENT_QUEUE,
            "No event queue found for module {} and logical link {}, cannot queue event", h_mod, h_cll);
    item.reset();
  }
}

}  // namespace

void queue_events(UNUM32 h_mod, UNUM32 h_cll, std::span<EventItemPtr> items, const std::atomic<bool>* silenced,
                  std::uint64_t generation) {
  // A receive thread uses a poisoned store without a word: it would
  // otherwise log once per frame. Under the queue's lock as long as the
  // queue stays non-empty; a push that finds it empty has its callback
  // called before the next item goes in, exactly as if the items came one
  // by one.
  EventQueue* queue = find_event_queue(EventQueueKey{h_mod, h_cll});
  if (!queue) return release_unqueued(h_mod, h_cll, items);
  while (!items.empty()) {
    // Looked at again after every callback: a teardown may begin in one.
    const bool announce = !is_silenced(silenced);
    // Released once the queue's lock is.
    EventItemChain released;
    const Appended appended =
        append_until_announced(h_mod, *queue, queue->pending, generation, items, released, announce);
    items = items.subspan(appended.count);
    tell(h_mod, h_cll, appended, silenced);
  }
}

void announce_data_lost(UNUM32 h_mod, UNUM32 h_cll, std::uint64_t generation, const std::atomic<bool>* silenced) {
  if (is_silenced(silenced)) return;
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

T_PDU_ERROR set_event_callback(EventQueueKey key, CALLBACKFNC callback) {
  auto queues = lock_logged();
  auto found = queues->find(key);
  if (found == queues->end()) {
    VLOG_ERROR("No event queue found for hMod: {}, hCLL: {}", key.h_mod, key.h_cll);
    return PDU_ERR_INVALID_HANDLE;
  }
  found->second.callback.store(callback, std::memory_order_release);
  VLOG_INFO("Registered event callback for hMod: {}, hCLL: {}, callback: {}", key.h_mod, key.h_cll,
            debug_callback(callback));
  if (!callback) VLOG_INFO("Removed event callback for hMod: {}, hCLL: {}", key.h_mod, key.h_cll);
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR take_event_item(EventQueueKey key, EventItemPtr& item) {
  // Found without the store's lock, and taken under the queue's own:
  // application threads draining different links share nothing.
  log_if_poisoned();
  EventQueue* queue = find_event_queue(key);
  if (!queue) return PDU_ERR_INVALID_HANDLE;
  {
    std::lock_guard lock(queue->pending.mutex);
    item = queue->pending.events.pop_front();
    // A later release of the full queue starts a new run.
    if (item.get() == queue->pending.overflow_gap) queue->pending.overflow_gap = nullptr;
  }
  return item ? T_PDU_ERROR{PDU_STATUS_NOERROR} : T_PDU_ERROR{PDU_ERR_EVENT_QUEUE_EMPTY};
}

}  // namespace velmora
