// Event queues: one per API, module and ComLogicalLink level, keyed by
// (module handle, link handle) with PDU_HANDLE_UNDEF for "no module" and "no
// link". The store is process-wide, created on first use and independent of
// the API state: queues are inserted or replaced, never removed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "brief_mutex.h"
#include "dpdu_mdf.h"
#include "event_item_chain.h"
#include "poison_lock.h"
#include "velmora/pdu_api.h"

namespace velmora {

struct EventQueueKey {
  UNUM32 h_mod;
  UNUM32 h_cll;
  bool operator==(const EventQueueKey&) const = default;
};

// Pending items a link's queue holds at most: a minute of a classic CAN bus
// at 1 Mbit/s, saturated with 8-byte frames (some 9,000 a second). Beyond
// it the oldest items are released, and a lost-events item at the front of
// the queue counts them.
inline constexpr std::size_t LINK_QUEUE_BOUND = 540000;

// What a link's receive thread and the application's threads share per item:
// the pending items and the tags awaited by transmit reports, behind a lock
// of their own that is held only for a few pointer moves or a tag's look-up,
// with nothing that waits under it. Innermost in the lock order.
struct alignas(64) PendingEvents {
  // Oldest first; the queue owns them until handed out. On the line of the
  // lock's state, which every taker touches anyway.
  EventItemChain events;
  BriefMutex mutex;
  // Items held at most (at least 2); set when the queue is created.
  std::size_t bound = LINK_QUEUE_BOUND;
  // The lost-events item at the front into which the current run of
  // releases of a full queue counts; null when no run is going on (the
  // application has taken it, or the queue was never full).
  const PDU_EVENT_ITEM* overflow_gap = nullptr;
  // ComPrimitive handle -> the application's tag, for transmit reports that
  // have not arrived yet.
  std::unordered_map<UNUM32, void*> cop_tags;
  // Tells this queue from one created later under the same key (a link
  // created again with the same handles); never 0.
  std::uint64_t generation = 0;
};

// A queue keeps its address for the life of the store (it is reset in
// place when replaced), so the threads that add and take items find it
// without the store's lock. The callback and the tags are written under
// the store's lock and read by receive threads without it.
struct EventQueue {
  explicit EventQueue(EventQueueKey queue_key) : key(queue_key) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  const EventQueueKey key;
  PendingEvents pending;
  std::atomic<CALLBACKFNC> callback{nullptr};
  std::atomic<void*> cll_tag{nullptr};
  std::atomic<void*> api_tag{nullptr};
};

struct EventQueueKeyHash {
  std::size_t operator()(const EventQueueKey& key) const noexcept {
    return std::hash<std::uint64_t>()((std::uint64_t{key.h_mod} << 32) | key.h_cll);
  }
};

using EventQueueMap = std::unordered_map<EventQueueKey, EventQueue, EventQueueKeyHash>;

// The process-wide store. Last in the lock order but for a queue's own
// lock: never request another lock while holding it, and never call a
// callback under it. Entries are never erased.
PoisonMutex<EventQueueMap>& event_queues();

// The queue under the key, found without the store's lock; null when there
// is none.
EventQueue* find_event_queue(EventQueueKey key) noexcept;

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
// Returns the new queue's generation: the link hands it to its receive
// threads, which give it to queue_events and announce_data_lost, so that
// their events never reach a queue created later for a link with the same
// handles (they are released instead).
std::optional<CALLBACKFNC> module_queue_callback(UNUM32 h_mod);
std::uint64_t create_link_queue(UNUM32 h_mod, UNUM32 h_cll, CALLBACKFNC callback, void* cll_tag, void* api_tag,
                                std::size_t bound = LINK_QUEUE_BOUND);

// The generation of the link queue under the key; 0 when there is none.
std::uint64_t link_queue_generation(UNUM32 h_mod, UNUM32 h_cll);

// Appends an item to a link queue, taking a recorded ComPrimitive tag, and
// calls the first callback of link, module and API level when the queue has
// just become non-empty. Called on a link's receive thread with no lock
// held; the callback runs on that thread after the store is released.
//
// A queue that holds its bound already makes room: its oldest item becomes
// a lost-events item (or, when the oldest is one, the item behind it is
// released and counted into it). The first release of a run logs a warning
// and calls that callback with PDU_EVT_DATA_LOST; the run lasts until the
// application takes that lost-events item. Queued items are event items of
// the library's (with data at pData).
void queue_event(UNUM32 h_mod, UNUM32 h_cll, EventItemPtr item);
// The same for several items in their order, with exactly the callbacks that
// queueing them one at a time gives: each item that finds the queue empty
// has its callback called (after the store is released) before the next
// item is appended; items that no callback is told of go in together. The
// items are moved out of the span (those that find no queue, or a queue of
// another generation when one is given, are released). Once `silenced` is
// set (a teardown of the link has begun), the rest go in with no callback:
// what reached the link stays queued, or counted by a lost-events item where
// the bound is met, but the teardown need not wait for a callback per item.
void queue_events(UNUM32 h_mod, UNUM32 h_cll, std::span<EventItemPtr> items,
                  const std::atomic<bool>* silenced = nullptr, std::uint64_t generation = 0);

// Tells the application that events of the link were lost: the callback that
// would be told of new items (link, module or API level) is called once with
// PDU_EVT_DATA_LOST, on the calling receive thread with no lock held; not
// once `silenced` is set.
void announce_data_lost(UNUM32 h_mod, UNUM32 h_cll, std::uint64_t generation = 0,
                        const std::atomic<bool>* silenced = nullptr);

// Records the tag of a ComPrimitive whose transmit report is expected, before
// its frame is written.
void push_tag(UNUM32 h_mod, UNUM32 h_cll, UNUM32 h_cop, void* tag);

// Sets (or, with null, removes) the callback of the queue under the key;
// PDU_ERR_INVALID_HANDLE when there is none. Logged.
T_PDU_ERROR set_event_callback(EventQueueKey key, CALLBACKFNC callback);

// Hands the oldest item of the queue under the key to `item`;
// PDU_ERR_INVALID_HANDLE when there is no queue, PDU_ERR_EVENT_QUEUE_EMPTY
// when it holds nothing. A poisoned store is logged and used.
T_PDU_ERROR take_event_item(EventQueueKey key, EventItemPtr& item);

}  // namespace velmora
