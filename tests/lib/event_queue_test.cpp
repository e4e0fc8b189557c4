// Event queues through the internal creation functions (as module discovery
// and link creation call them) and the exported C functions.
#include "event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib.h"
#include "temp_home.h"

namespace {

using namespace velmora;
// Used as a module or link handle, ALL addresses the API level (both undefined) or a module's own
// level (link undefined); as the hCop of error_item it means the item belongs to no ComPrimitive,
// so no tag is attached to it.
constexpr UNUM32 ALL = PDU_HANDLE_UNDEF;

// One recorded callback run: the callback's level plus the five arguments it was handed, so each
// test can check which level answered and with which handles and tags.
struct Call {
  int level;  // which callback ran: 1 API, 2 module, 3 link
  T_PDU_EVT event;
  UNUM32 h_mod;
  UNUM32 h_cll;
  void* cll_tag;
  void* api_tag;
};

// Calls seen by the callbacks below, from any thread.
struct Calls {
  // Guards calls, because the callbacks may run on a receive thread while the test thread takes
  // the records.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;

  void add(Call call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    changed.notify_all();
  }
  // Hands back everything recorded since the last take and leaves the list empty, so each step of
  // a test sees only the callbacks its own actions caused.
  std::vector<Call> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};
// Global because the callbacks are plain function pointers and can reach no test object; SetUp
// empties it so no test sees another's calls.
Calls g_calls;

void on_api(T_PDU_EVT e, UNUM32 m, UNUM32 c, void* ct, void* at) { g_calls.add({1, e, m, c, ct, at}); }
void on_module(T_PDU_EVT e, UNUM32 m, UNUM32 c, void* ct, void* at) { g_calls.add({2, e, m, c, ct, at}); }
void on_link(T_PDU_EVT e, UNUM32 m, UNUM32 c, void* ct, void* at) { g_calls.add({3, e, m, c, ct, at}); }

// Builds an error event item with room for one PDU_ERROR_DATA, taken from the arena for pData. The
// tests use Timestamp as the item's sequence number and hCop to pick which pushed ComPrimitive tag
// the queue attaches.
EventItemPtr error_item(UNUM32 h_cop, UNUM32 timestamp) {
  ItemArena arena;
  auto item = new_item<PDU_EVENT_ITEM>(PDU_IT_ERROR, ItemPlan().add<PDU_ERROR_DATA>(), &arena);
  item->hCop = h_cop;
  item->Timestamp = timestamp;
  item->pData = arena.take<PDU_ERROR_DATA>();
  return item;
}

class EventQueues : public ::testing::Test {
 protected:
  // Logging configuration and log files go to a fresh home folder; the API tag is given at
  // construction so callbacks can be checked for it; calls left over from construction or an
  // earlier test are discarded.
  void SetUp() override {
    velmora::testing::use_as_home(home_.path());
    ASSERT_EQ(PDUConstruct(nullptr, &api_tag_), PDU_STATUS_NOERROR);
    g_calls.take();
  }
  // The result is not checked because a test may already have destructed and constructed again by
  // itself.
  void TearDown() override { PDUDestruct(); }

  // A module queue and a link queue under it, as module discovery and link
  // creation make them.
  void make_link(UNUM32 h_mod, UNUM32 h_cll) {
    // The module queue has to exist first: module_queue_callback is empty for a module without a
    // queue, and the link queue starts with the callback the module queue holds at this moment.
    create_module_queue(h_mod, &api_tag_);
    auto callback = module_queue_callback(h_mod);
    ASSERT_TRUE(callback.has_value());
    create_link_queue(h_mod, h_cll, *callback, &cll_tag_, &api_tag_);
  }

  // Takes every pending item; returns their timestamps in the order given.
  std::vector<UNUM32> drain(UNUM32 h_mod, UNUM32 h_cll) {
    std::vector<UNUM32> times;
    PDU_EVENT_ITEM* item = nullptr;
    // Loops until any failure, normally PDU_ERR_EVENT_QUEUE_EMPTY; the check after the loop shows
    // that the failing call writes nullptr to the out pointer.
    while (PDUGetEventItem(h_mod, h_cll, &item) == PDU_STATUS_NOERROR) {
      times.push_back(item->Timestamp);
      EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
    }
    EXPECT_EQ(item, nullptr);
    return times;
  }

  velmora::testing::TempDir home_;
  int api_tag_ = 0;
  int cll_tag_ = 0;
};

// A second construction while constructed fails with PDU_ERR_SHARING_VIOLATION and leaves the
// first API tag in place.
TEST_F(EventQueues, ConstructionKeepsTheApiTag) {
  EXPECT_EQ(API.read()->state->api_tag, &api_tag_);
  int other = 0;
  EXPECT_EQ(PDUConstruct(nullptr, &other), PDU_ERR_SHARING_VIOLATION);
  EXPECT_EQ(API.read()->state->api_tag, &api_tag_);
}

// Registered before the link exists, the API callback is copied into the module queue and from
// there into the link queue. Dispatch falls back from link to module to API, so only clearing
// every copy stops the calls: after the link's is cleared, the module's copy of on_api still runs.
TEST_F(EventQueues, CallbackIsCopiedDownAndStopsOnlyWhenClearedEverywhere) {
  ASSERT_EQ(PDURegisterEventCallback(ALL, ALL, on_api), PDU_STATUS_NOERROR);
  make_link(10, 0);

  // Draining after each item matters: a callback fires only when a queue goes from empty to
  // holding items, so an undrained queue would make the next fire see no call.
  auto fire = [&](UNUM32 time) {
    queue_event(10, 0, error_item(ALL, time));
    drain(10, 0);
    return g_calls.take();
  };

  auto calls = fire(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].level, 1);
  EXPECT_EQ(calls[0].event, PDU_EVT_DATA_AVAILABLE);
  EXPECT_EQ(calls[0].h_mod, 10u);
  EXPECT_EQ(calls[0].h_cll, 0u);
  EXPECT_EQ(calls[0].cll_tag, &cll_tag_);
  EXPECT_EQ(calls[0].api_tag, &api_tag_);

  ASSERT_EQ(PDURegisterEventCallback(ALL, ALL, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(fire(2).size(), 1u) << "the link keeps its copy";
  ASSERT_EQ(PDURegisterEventCallback(10, 0, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(fire(3).size(), 1u) << "the module keeps its copy";
  ASSERT_EQ(PDURegisterEventCallback(10, ALL, nullptr), PDU_STATUS_NOERROR);
  EXPECT_TRUE(fire(4).empty());
}

TEST_F(EventQueues, TheFirstCallbackOfLinkModuleAndApiLevelRuns) {
  make_link(11, 2);
  ASSERT_EQ(PDURegisterEventCallback(ALL, ALL, on_api), PDU_STATUS_NOERROR);
  struct Step {
    UNUM32 h_mod, h_cll;
    CALLBACKFNC callback;
    int want_level;
  };
  const Step steps[] = {
      {ALL, ALL, on_api, 1},     // only the API level has one
      {11, ALL, on_module, 2},   // the module's wins over the API's
      {11, 2, on_link, 3},       // the link's wins over both
      {11, 2, nullptr, 2},       // back to the module's
      {11, ALL, nullptr, 1},     // back to the API's
  };
  // Each step queues one item with a new timestamp and drains it, so the queue is empty again and
  // the next step expects exactly one call.
  UNUM32 time = 0;
  for (const Step& step : steps) {
    ASSERT_EQ(PDURegisterEventCallback(step.h_mod, step.h_cll, step.callback), PDU_STATUS_NOERROR);
    queue_event(11, 2, error_item(ALL, ++time));
    drain(11, 2);
    auto calls = g_calls.take();
    ASSERT_EQ(calls.size(), 1u) << time;
    EXPECT_EQ(calls[0].level, step.want_level) << time;
    // Whichever level it comes from, the callback gets the link's tags.
    EXPECT_EQ(calls[0].h_mod, 11u);
    EXPECT_EQ(calls[0].h_cll, 2u);
    EXPECT_EQ(calls[0].cll_tag, &cll_tag_);
    EXPECT_EQ(calls[0].api_tag, &api_tag_);
  }
}

TEST_F(EventQueues, OneCallbackPerChangeFromEmptyAndItemsInOrder) {
  make_link(12, 0);
  ASSERT_EQ(PDURegisterEventCallback(12, 0, on_link), PDU_STATUS_NOERROR);
  // Three items into an empty queue: only the first one changes it from empty, so one callback for
  // all three.
  for (UNUM32 time : {1u, 2u, 3u}) queue_event(12, 0, error_item(ALL, time));
  EXPECT_EQ(g_calls.take().size(), 1u);

  PDU_EVENT_ITEM* item = nullptr;
  ASSERT_EQ(PDUGetEventItem(12, 0, &item), PDU_STATUS_NOERROR);
  EXPECT_EQ(item->ItemType, PDU_IT_ERROR);
  EXPECT_EQ(item->Timestamp, 1u);
  EXPECT_NE(item->pData, nullptr);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
  // Not yet empty: a new item brings no call.
  queue_event(12, 0, error_item(ALL, 4));
  EXPECT_TRUE(g_calls.take().empty());
  EXPECT_EQ(drain(12, 0), (std::vector<UNUM32>{2, 3, 4}));
  // Starts as a non-null pointer (the address of item, never dereferenced) so the check below
  // shows the empty-queue failure overwrites it with nullptr.
  PDU_EVENT_ITEM* none = reinterpret_cast<PDU_EVENT_ITEM*>(&item);
  EXPECT_EQ(PDUGetEventItem(12, 0, &none), PDU_ERR_EVENT_QUEUE_EMPTY);
  EXPECT_EQ(none, nullptr);

  // The drain left the queue empty, so this item brings a callback again.
  queue_event(12, 0, error_item(ALL, 5));
  EXPECT_EQ(g_calls.take().size(), 1u);
  drain(12, 0);
}

// The item queued before registration keeps the queue non-empty, so neither registering nor the
// second item calls; only after the drain does item 3 trigger one.
TEST_F(EventQueues, RegisteringOnAQueueWithItemsDoesNotCall) {
  make_link(13, 0);
  queue_event(13, 0, error_item(ALL, 1));
  ASSERT_EQ(PDURegisterEventCallback(13, 0, on_link), PDU_STATUS_NOERROR);
  queue_event(13, 0, error_item(ALL, 2));
  EXPECT_TRUE(g_calls.take().empty());
  drain(13, 0);
  queue_event(13, 0, error_item(ALL, 3));
  EXPECT_EQ(g_calls.take().size(), 1u);
  drain(13, 0);
}

// push_tag stores a tag for ComPrimitive handle 5 or 6 on link 14/1; a report whose hCop matches
// takes the tag and removes it. Trace: item 1 has no handle and gets nullptr, item 2 (hCop 6) gets
// tag_c, item 3 (hCop 5) gets tag_a, item 4 (hCop 5) gets nullptr.
TEST_F(EventQueues, TransmitReportsTakeTheirComPrimitiveTag) {
  make_link(14, 1);
  int tag_a = 0, tag_b = 0, tag_c = 0;
  push_tag(14, 1, 5, &tag_a);
  push_tag(14, 1, 6, &tag_b);
  push_tag(14, 1, 6, &tag_c);  // a later start with the same handle replaces it

  queue_event(14, 1, error_item(ALL, 1));  // a received frame finds no tag
  queue_event(14, 1, error_item(6, 2));
  queue_event(14, 1, error_item(5, 3));
  queue_event(14, 1, error_item(5, 4));  // the tag was taken by the first report

  std::vector<void*> tags;
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(14, 1, &item) == PDU_STATUS_NOERROR) {
    tags.push_back(item->pCoPTag);
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
  }
  EXPECT_EQ(tags, (std::vector<void*>{nullptr, &tag_c, &tag_a, nullptr}));

  // A tag for a link without a queue is not kept anywhere.
  push_tag(14, 9, 7, &tag_a);
  make_link(14, 9);
  queue_event(14, 9, error_item(7, 1));
  ASSERT_EQ(PDUGetEventItem(14, 9, &item), PDU_STATUS_NOERROR);
  EXPECT_EQ(item->pCoPTag, nullptr);
  PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
}

TEST_F(EventQueues, RecreatingALinkQueueDropsItsItemsTagsAndCallback) {
  make_link(15, 0);
  int tag = 0;
  ASSERT_EQ(PDURegisterEventCallback(15, 0, on_link), PDU_STATUS_NOERROR);
  push_tag(15, 0, 1, &tag);
  queue_event(15, 0, error_item(ALL, 1));
  queue_event(15, 0, error_item(ALL, 2));
  g_calls.take();

  // Changing the module's callback first shows that the recreated link queue takes the callback
  // passed in, here on_module, and not the on_link it held before.
  ASSERT_EQ(PDURegisterEventCallback(15, ALL, on_module), PDU_STATUS_NOERROR);
  create_link_queue(15, 0, *module_queue_callback(15), &cll_tag_, &api_tag_);

  PDU_EVENT_ITEM* item = nullptr;
  EXPECT_EQ(PDUGetEventItem(15, 0, &item), PDU_ERR_EVENT_QUEUE_EMPTY);
  queue_event(15, 0, error_item(1, 3));
  auto calls = g_calls.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].level, 2) << "the new queue starts with the module's callback";
  ASSERT_EQ(PDUGetEventItem(15, 0, &item), PDU_STATUS_NOERROR);
  EXPECT_EQ(item->pCoPTag, nullptr) << "the old tag is gone";
  PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
}

// A module queue copies the API callback at creation and keeps it when the API callback later
// changes. Recreating module 16 after clearing gives an optional holding nullptr, unlike module
// 18, which has no queue and gives nullopt.
TEST_F(EventQueues, ModuleQueueTakesTheApiCallbackOfItsMoment) {
  ASSERT_EQ(PDURegisterEventCallback(ALL, ALL, on_api), PDU_STATUS_NOERROR);
  create_module_queue(16, &api_tag_);
  ASSERT_EQ(PDURegisterEventCallback(ALL, ALL, on_module), PDU_STATUS_NOERROR);
  create_module_queue(17, &api_tag_);
  EXPECT_EQ(module_queue_callback(16), std::optional<CALLBACKFNC>(on_api));
  EXPECT_EQ(module_queue_callback(17), std::optional<CALLBACKFNC>(on_module));
  EXPECT_EQ(module_queue_callback(18), std::nullopt);
  ASSERT_EQ(PDURegisterEventCallback(ALL, ALL, nullptr), PDU_STATUS_NOERROR);
  create_module_queue(16, &api_tag_);
  EXPECT_EQ(module_queue_callback(16), std::optional<CALLBACKFNC>(nullptr));
}

// API and module keys always report an empty queue, an uncreated link is an invalid handle for
// both taking and registering, and a null out pointer is rejected; the one queued item stays for
// the final drain.
TEST_F(EventQueues, ApiAndModuleKeysNeverHoldItems) {
  make_link(19, 0);
  queue_event(19, 0, error_item(ALL, 1));
  PDU_EVENT_ITEM* item = nullptr;
  EXPECT_EQ(PDUGetEventItem(ALL, ALL, &item), PDU_ERR_EVENT_QUEUE_EMPTY);
  EXPECT_EQ(PDUGetEventItem(19, ALL, &item), PDU_ERR_EVENT_QUEUE_EMPTY);
  EXPECT_EQ(PDUGetEventItem(19, 1, &item), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDURegisterEventCallback(19, 1, on_link), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDUGetEventItem(19, 0, nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(drain(19, 0).size(), 1u);
}

TEST_F(EventQueues, AnEventForNoQueueIsDropped) {
  queue_event(20, 3, error_item(ALL, 1));  // released inside; the sanitizers see a leak otherwise
  PDU_EVENT_ITEM* item = nullptr;
  // No queue was ever created for 20/3, so the handles are invalid.
  EXPECT_EQ(PDUGetEventItem(20, 3, &item), PDU_ERR_INVALID_HANDLE);
}

TEST_F(EventQueues, EventsOfAReleasedLinkNeverReachAQueueCreatedAfterIt) {
  make_link(23, 0);
  ASSERT_EQ(PDURegisterEventCallback(23, 0, on_link), PDU_STATUS_NOERROR);
  // A live link queue has a non-zero generation; a link without a queue reports 0.
  const std::uint64_t first = link_queue_generation(23, 0);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(link_queue_generation(23, 1), 0u);
  std::vector<EventItemPtr> items;
  items.push_back(error_item(ALL, 1));
  queue_events(23, 0, items, nullptr, first);
  // A link with the same handles: a new queue, and the old link's thread
  // delivers nowhere.
  make_link(23, 0);
  ASSERT_EQ(PDURegisterEventCallback(23, 0, on_link), PDU_STATUS_NOERROR);
  // Discards the call item 1 caused while the first queue was live.
  g_calls.take();
  const std::uint64_t second = link_queue_generation(23, 0);
  EXPECT_NE(second, first);
  items.clear();
  items.push_back(error_item(ALL, 2));
  queue_events(23, 0, items, nullptr, first);
  announce_data_lost(23, 0, first);
  EXPECT_TRUE(g_calls.take().empty());
  items.clear();
  items.push_back(error_item(ALL, 3));
  // With the current generation both arrive: DATA_AVAILABLE for the item, then DATA_LOST through
  // the link's callback, and only item 3 is left to drain.
  queue_events(23, 0, items, nullptr, second);
  announce_data_lost(23, 0, second);
  const std::vector<Call> calls = g_calls.take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].event, T_PDU_EVT{PDU_EVT_DATA_AVAILABLE});
  EXPECT_EQ(calls[1].event, T_PDU_EVT{PDU_EVT_DATA_LOST});
  EXPECT_EQ(calls[1].level, 3);
  EXPECT_EQ(drain(23, 0), (std::vector<UNUM32>{3}));
}

// PDUDestruct leaves link queues and their items in place: taking, registering and queueing still
// work. Item 9 brings no call because item 8 is still waiting, and an item taken before
// destruction can be destroyed after constructing again.
TEST_F(EventQueues, PendingItemsOutliveDestruction) {
  make_link(21, 0);
  queue_event(21, 0, error_item(ALL, 7));
  queue_event(21, 0, error_item(ALL, 8));
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);

  PDU_EVENT_ITEM* first = nullptr;
  ASSERT_EQ(PDUGetEventItem(21, 0, &first), PDU_STATUS_NOERROR);
  EXPECT_EQ(first->Timestamp, 7u);
  EXPECT_EQ(PDURegisterEventCallback(21, 0, on_link), PDU_STATUS_NOERROR);
  queue_event(21, 0, error_item(ALL, 9));  // a receive thread still ending
  EXPECT_TRUE(g_calls.take().empty()) << "the queue was not empty";

  ASSERT_EQ(PDUConstruct(nullptr, &api_tag_), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(first)), PDU_STATUS_NOERROR);
  EXPECT_EQ(drain(21, 0), (std::vector<UNUM32>{8, 9}));
}

// The callback may take items and change callbacks: no lock of the library
// is held while it runs (a held one would deadlock here).
void drain_from_callback(T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll, void*, void*) {
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(h_mod, h_cll, &item) == PDU_STATUS_NOERROR) {
    // The timestamp is carried in the api_tag field of the record, since the callback receives no
    // other slot for it; the test reads it back from there.
    g_calls.add({3, PDU_EVT_DATA_AVAILABLE, h_mod, h_cll, nullptr, reinterpret_cast<void*>(std::uintptr_t{item->Timestamp})});
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
  }
  // Re-registering from inside the callback, like taking items above, would deadlock if the
  // queueing thread held a library lock during the call.
  PDURegisterEventCallback(h_mod, h_cll, drain_from_callback);
}

TEST_F(EventQueues, CallbacksRunWithoutLocksOnTheQueueingThread) {
  make_link(22, 0);
  ASSERT_EQ(PDURegisterEventCallback(22, 0, drain_from_callback), PDU_STATUS_NOERROR);
  // Every item must end up either in polled (taken by this thread) or in seen (taken by the
  // callback on the receive thread), each list in queue order. The 60-second deadline only bounds
  // the loop if items go missing.
  constexpr UNUM32 count = 2000;
  std::thread receive_thread([] {
    for (UNUM32 time = 1; time <= count; ++time) queue_event(22, 0, error_item(ALL, time));
  });
  // The application polls at the same time.
  std::vector<UNUM32> polled;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<UNUM32> seen;
  while (std::chrono::steady_clock::now() < deadline) {
    PDU_EVENT_ITEM* item = nullptr;
    if (PDUGetEventItem(22, 0, &item) == PDU_STATUS_NOERROR) {
      polled.push_back(item->Timestamp);
      PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
    }
    for (const Call& call : g_calls.take()) seen.push_back(static_cast<UNUM32>(reinterpret_cast<std::uintptr_t>(call.api_tag)));
    if (seen.size() + polled.size() == count) break;
    std::this_thread::yield();
  }
  receive_thread.join();
  // Callbacks that ran after the loop stopped on its count or its deadline.
  for (const Call& call : g_calls.take()) seen.push_back(static_cast<UNUM32>(reinterpret_cast<std::uintptr_t>(call.api_tag)));
  drain(22, 0);
  EXPECT_EQ(seen.size() + polled.size(), count);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_TRUE(std::is_sorted(polled.begin(), polled.end()));
}

// Modules 100 to 139 with links 0 to 7 make 320 link queues. The pointer to the first must not
// change while the look-up grows. Each item's timestamp m*100+l is unique, e.g. module 117 link 3
// gives 11703, so a mixed-up queue shows at once.
TEST_F(EventQueues, ManyQueuesAreFoundAndKeepTheirPlace) {
  // Enough link queues that the look-up grows several times while the
  // first ones are in use.
  constexpr UNUM32 MODULES = 40, LINKS = 8;
  make_link(100, 0);
  EventQueue* first = find_event_queue(EventQueueKey{100, 0});
  ASSERT_NE(first, nullptr);
  for (UNUM32 m = 100; m < 100 + MODULES; ++m) {
    for (UNUM32 l = 0; l < LINKS; ++l) {
      make_link(m, l);
      queue_event(m, l, error_item(ALL, m * 100 + l));
    }
  }
  EXPECT_EQ(find_event_queue(EventQueueKey{100, 0}), first);
  for (UNUM32 m = 100; m < 100 + MODULES; ++m) {
    for (UNUM32 l = 0; l < LINKS; ++l) {
      EXPECT_EQ(drain(m, l), std::vector<UNUM32>{m * 100 + l}) << m << "/" << l;
    }
    PDU_EVENT_ITEM* item = nullptr;
    EXPECT_EQ(PDUGetEventItem(m, ALL, &item), PDU_ERR_EVENT_QUEUE_EMPTY) << m;
    // Link 8 was never created on any module.
    EXPECT_EQ(PDUGetEventItem(m, LINKS, &item), PDU_ERR_INVALID_HANDLE) << m;
  }
}

// 20000 items arrive in batches of 37, the last one holding 20000 - 540*37 = 20 items, while four
// threads take from the same link. Each thread must see rising timestamps, and together they must
// hold 1 to 20000 exactly once.
TEST_F(EventQueues, ThreadsDrainingOneLinkTakeEveryItemOnceAndInOrder) {
  make_link(24, 0);
  constexpr UNUM32 COUNT = 20000;
  constexpr int TAKERS = 4;
  std::atomic<bool> done{false};
  std::thread receive_thread([&] {
    // In batches, as a receive thread hands them over.
    std::vector<EventItemPtr> batch;
    for (UNUM32 time = 1; time <= COUNT; ++time) {
      batch.push_back(error_item(ALL, time));
      if (batch.size() == 37 || time == COUNT) {
        queue_events(24, 0, batch);
        batch.clear();
      }
    }
    done = true;
  });
  std::vector<std::vector<UNUM32>> taken(TAKERS);
  std::vector<std::thread> takers;
  for (int t = 0; t < TAKERS; ++t) {
    takers.emplace_back([&, t] {
      for (;;) {
        // done is read before the attempt: if it was already true, every batch was queued before
        // this failed take, so the queue stays empty. Reading it after a failure could end the
        // thread while a last batch was still being queued.
        const bool last_look = done.load();
        PDU_EVENT_ITEM* item = nullptr;
        if (PDUGetEventItem(24, 0, &item) == PDU_STATUS_NOERROR) {
          taken[t].push_back(item->Timestamp);
          PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
        } else if (last_look) {
          return;
        }
      }
    });
  }
  receive_thread.join();
  for (auto& taker : takers) taker.join();
  std::vector<UNUM32> all;
  for (const auto& mine : taken) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<UNUM32> expected(COUNT);
  for (UNUM32 i = 0; i < COUNT; ++i) expected[i] = i + 1;
  EXPECT_EQ(all, expected);
}

}  // namespace
