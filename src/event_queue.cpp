#include "event_queue.h"

#include <utility>

#include "export_guard.h"
#include "logging.h"

namespace velmora {

namespace {

constexpr std::string_view POISONED_TEXT = "poisoned lock: another task failed inside";

// Locks the store; a poisoned one is logged with the given target and used.
PoisonMutex<EventQueueMap>::Guard lock_logged(std::string_view target = logging::TARGET_LIB) {
  auto queues = event_queues().lock();
  if (queues.was_poisoned()) {
    VLOG_TO(logging::Level::Error, target, "Failed to lock event queues: {}", POISONED_TEXT);
  }
  return queues;
}

void insert_queue(EventQueueKey key, EventQueue queue) {
  auto queues = lock_logged();
  // The replaced queue (and its pending items) is released here, under the
  // lock, which is short: releasing items only frees memory.
  queues->insert_or_assign(key, std::move(queue));
}

std::atomic<std::uint64_t> last_generation{0};

EventQueue new_queue(CALLBACKFNC callback, void* cll_tag, void* api_tag) {
  EventQueue queue;
  queue.generation = last_generation.fetch_add(1, std::memory_order_relaxed) + 1;
  queue.callback = callback;
  queue.cll_tag = cll_tag;
  queue.api_tag = api_tag;
  return queue;
}

CALLBACKFNC callback_of(const EventQueueMap& queues, EventQueueKey key) {
  auto found = queues.find(key);
  return found == queues.end() ? nullptr : found->second.callback;
}

std::string debug_callback(CALLBACKFNC callback) {
  if (!callback) return "None";
  return "Some(" + address_text(reinterpret_cast<const void*>(callback)) + ")";
}

}  // namespace

PoisonMutex<EventQueueMap>& event_queues() {
  static PoisonMutex<EventQueueMap> store;
  return store;
}

void create_api_queue(void* api_tag) { insert_queue(API_QUEUE_KEY, new_queue(nullptr, nullptr, api_tag)); }

void create_module_queue(UNUM32 h_mod, void* api_tag) {
  auto queues = lock_logged();
  CALLBACKFNC callback = callback_of(*queues, API_QUEUE_KEY);
  queues->insert_or_assign(EventQueueKey{h_mod, PDU_HANDLE_UNDEF}, new_queue(callback, nullptr, api_tag));
}

std::optional<CALLBACKFNC> module_queue_callback(UNUM32 h_mod) {
  auto queues = lock_logged();
  auto found = queues->find(EventQueueKey{h_mod, PDU_HANDLE_UNDEF});
  if (found == queues->end()) return std::nullopt;
  return found->second.callback;
}

void create_link_queue(UNUM32 h_mod, UNUM32 h_cll, CALLBACKFNC callback, void* cll_tag, void* api_tag) {
  insert_queue(EventQueueKey{h_mod, h_cll}, new_queue(callback, cll_tag, api_tag));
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

Announcement announcement_for(const EventQueueMap& queues, UNUM32 h_mod, const EventQueue& queue) {
  CALLBACKFNC callback = queue.callback;
  if (!callback) callback = callback_of(queues, EventQueueKey{h_mod, PDU_HANDLE_UNDEF});
  if (!callback) callback = callback_of(queues, API_QUEUE_KEY);
  return {callback, queue.cll_tag, queue.api_tag};
}

bool is_stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_acquire); }

// Appends items from the front of `items` until one finds the queue empty
// (that one is appended too). The number appended, and the callback to call
// when the last of them found the queue empty.
bool is_other_generation(const EventQueue& queue, std::uint64_t generation) {
  return generation != 0 && queue.generation != generation;
}

std::size_t append_until_announced(UNUM32 h_mod, UNUM32 h_cll, std::uint64_t generation,
                                   std::span<EventItemPtr> items, Announcement& announcement,
                                   PDU_EVENT_ITEM& logged) {
  // A receive thread uses a poisoned store without a word: it would
  // otherwise log once per frame.
  auto queues = event_queues().lock();
  auto found = queues->find(EventQueueKey{h_mod, h_cll});
  if (found != queues->end() && is_other_generation(found->second, generation)) {
    // A link created again with these handles: the events of the released
    // one are not its.
    for (EventItemPtr& item : items) item.reset();
    return items.size();
  }
  if (found == queues->end()) {
    for (EventItemPtr& item : items) {
      VLOG_TO(logging::Level::Error, logging::TARGET_EVENT_QUEUE,
              "No event queue found for module {} and logical link {}, cannot queue event", h_mod, h_cll);
      item.reset();
    }
    return items.size();
  }
  EventQueue& queue = found->second;
  std::size_t appended = 0;
  while (appended < items.size()) {
    EventItemPtr& item = items[appended++];
    if (auto tag = queue.cop_tags.find(item->hCop); tag != queue.cop_tags.end()) {
      item->pCoPTag = tag->second;
      queue.cop_tags.erase(tag);
    }
    const bool was_empty = queue.events.empty();
    queue.events.push_back(std::move(item));
    if (!was_empty) continue;
    // Kept for the log line: once the store is released, the application
    // may take the item and free it.
    logged = *queue.events.back();
    announcement = announcement_for(*queues, h_mod, queue);
    break;
  }
  return appended;
}

}  // namespace

void queue_events(UNUM32 h_mod, UNUM32 h_cll, std::span<EventItemPtr> items, const std::atomic<bool>* stop,
                  std::uint64_t generation) {
  // Under one lock as long as the queue stays non-empty; a push that finds
  // it empty has its callback called before the next item goes in, exactly
  // as if the items came one by one.
  while (!items.empty() && !is_stopped(stop)) {
    Announcement announcement;
    PDU_EVENT_ITEM logged{};
    const std::size_t appended = append_until_announced(h_mod, h_cll, generation, items, announcement, logged);
    items = items.subspan(appended);
    if (!announcement.callback) continue;
    VLOG_TO(logging::Level::Debug, logging::TARGET_EVENT_QUEUE,
            "Invoking callback for event on module {} and logical link {}: {}", h_mod, h_cll,
            debug_event_item(logged));
    announcement.callback(PDU_EVT_DATA_AVAILABLE, h_mod, h_cll, announcement.cll_tag, announcement.api_tag);
  }
  // Stopped by its own callback: what is left is not delivered.
  for (EventItemPtr& item : items) item.reset();
}

std::uint64_t link_queue_generation(UNUM32 h_mod, UNUM32 h_cll) {
  auto queues = event_queues().lock();
  auto found = queues->find(EventQueueKey{h_mod, h_cll});
  return found == queues->end() ? 0 : found->second.generation;
}

void announce_data_lost(UNUM32 h_mod, UNUM32 h_cll, std::uint64_t generation) {
  Announcement announcement;
  {
    auto queues = event_queues().lock();
    auto found = queues->find(EventQueueKey{h_mod, h_cll});
    if (found == queues->end() || is_other_generation(found->second, generation)) return;
    announcement = announcement_for(*queues, h_mod, found->second);
  }
  if (!announcement.callback) return;
  announcement.callback(PDU_EVT_DATA_LOST, h_mod, h_cll, announcement.cll_tag, announcement.api_tag);
}

void push_tag(UNUM32 h_mod, UNUM32 h_cll, UNUM32 h_cop, void* tag) {
  auto queues = event_queues().lock();
  if (queues.was_poisoned()) {
    VLOG_TO(logging::Level::Error, logging::TARGET_EVENT_QUEUE,
            "Failed to lock event queues in push_tag: {}", POISONED_TEXT);
  }
  auto found = queues->find(EventQueueKey{h_mod, h_cll});
  if (found == queues->end()) {
    VLOG_TO(logging::Level::Error, logging::TARGET_EVENT_QUEUE,
            "No event queue found for module {} and logical link {}, cannot push tag", h_mod, h_cll);
    return;
  }
  found->second.cop_tags.insert_or_assign(h_cop, tag);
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
    found->second.callback = EventCallbackFunction;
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
    auto queues = lock_logged();
    auto found = queues->find(EventQueueKey{hMod, hCLL});
    if (found == queues->end()) return PDU_ERR_INVALID_HANDLE;
    auto& events = found->second.events;
    if (events.empty()) return PDU_ERR_EVENT_QUEUE_EMPTY;
    *pEventItem = events.front().release();
    events.pop_front();
    return PDU_STATUS_NOERROR;
  });
}
