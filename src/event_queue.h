// Event queues: one per API, module and ComLogicalLink level, keyed by
// (module handle, link handle) with PDU_HANDLE_UNDEF for "no module" and "no
// link". The store is process-wide, created on first use and independent of
// the API state: queues are inserted or replaced, never removed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>

#include "dpdu_mdf.h"
#include "poison_lock.h"
#include "velmora/pdu_api.h"

namespace velmora {

struct EventQueue {
  // Pending items, oldest first; the queue owns them until handed out.
  std::deque<EventItemPtr> events;
  // ComPrimitive handle -> the application's tag, for transmit reports that
  // have not arrived yet.
  std::unordered_map<UNUM32, void*> cop_tags;
  CALLBACKFNC callback = nullptr;
  void* cll_tag = nullptr;
  void* api_tag = nullptr;
  // Tells this queue from one created later under the same key (a link
  // created again with the same handles); never 0.
  std::uint64_t generation = 0;
};

struct EventQueueKey {
  UNUM32 h_mod;
  UNUM32 h_cll;
  bool operator==(const EventQueueKey&) const = default;
};

struct EventQueueKeyHash {
  std::size_t operator()(const EventQueueKey& key) const noexcept {
    return std::hash<std::uint64_t>()((std::uint64_t{key.h_mod} << 32) | key.h_cll);
  }
};

using EventQueueMap = std::unordered_map<EventQueueKey, EventQueue, EventQueueKeyHash>;

// The process-wide store. Last in the lock order: never request another lock
// while holding it, and never call a callback under it.
PoisonMutex<EventQueueMap>& event_queues();

inline constexpr EventQueueKey API_QUEUE_KEY{PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF};

// Queue creation. Each inserts a new, empty queue and replaces (and
// releases, with its pending items) one already under the key. A poisoned
// store is logged and used.
//
// API level, at every PDUConstruct: no callback.
void create_api_queue(void* api_tag);
// Module level, when a new module is appended: starts with the API-level
// queue's callback of this moment.
void create_module_queue(UNUM32 h_mod, void* api_tag);
// Link level, in two steps so that the caller can take its module lock in
// between: first read the module queue's callback (nullopt when there is
// no module queue: the handle names no module), then insert the link queue
// with it.
std::optional<CALLBACKFNC> module_queue_callback(UNUM32 h_mod);
void create_link_queue(UNUM32 h_mod, UNUM32 h_cll, CALLBACKFNC callback, void* cll_tag, void* api_tag);

// The generation of the link queue under the key; 0 when there is none. A
// receive thread takes it when it starts and gives it to queue_events and
// announce_data_lost: its events then never reach a queue created after it
// for a link with the same handles (they are released instead).
std::uint64_t link_queue_generation(UNUM32 h_mod, UNUM32 h_cll);

// Appends an item to a link queue, taking a recorded ComPrimitive tag, and
// calls the first callback of link, module and API level when the queue has
// just become non-empty. Called on a link's receive thread with no lock
// held; the callback runs on that thread after the store is released.
void queue_event(UNUM32 h_mod, UNUM32 h_cll, EventItemPtr item);
// The same for several items in their order, with exactly the callbacks that
// queueing them one at a time gives: each item that finds the queue empty
// has its callback called (after the store is released) before the next
// item is appended. The items are moved out of the span (those that find no
// queue, or a queue of another generation when one is given, are
// released). Once `stop` is set (by a callback that released its
// own link), the items not yet appended are released instead.
void queue_events(UNUM32 h_mod, UNUM32 h_cll, std::span<EventItemPtr> items,
                  const std::atomic<bool>* stop = nullptr, std::uint64_t generation = 0);

// Tells the application that events of the link were lost: the callback that
// would be told of new items (link, module or API level) is called once with
// PDU_EVT_DATA_LOST, on the calling receive thread with no lock held.
void announce_data_lost(UNUM32 h_mod, UNUM32 h_cll, std::uint64_t generation = 0);

// Records the tag of a ComPrimitive whose transmit report is expected, before
// its frame is written.
void push_tag(UNUM32 h_mod, UNUM32 h_cll, UNUM32 h_cop, void* tag);

}  // namespace velmora
