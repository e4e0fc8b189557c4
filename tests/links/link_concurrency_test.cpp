// Several application threads drive links on several modules at once:
// create, connect, start ComPrimitives, take events (by callback and by
// polling), disconnect and destroy, round after round. Every item that the
// bus produces arrives exactly once and is released; nothing deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "link_support.h"

namespace velmora::testing {
namespace {

constexpr int MODULES = 4;  // two buses with two channels each
constexpr int ROUNDS = 3;
constexpr int FRAMES = 150;
// Per link and round: its own transmit reports, the partner's frames and
// the peer's answers to both.
constexpr std::size_t EXPECTED = 4 * FRAMES;

std::atomic<int> items_taken{0};
std::atomic<int> items_released{0};

// Where the driving threads meet between the steps of a round. Built on a
// condition variable rather than std::barrier: the MinGW runtime's atomic
// waits, which std::barrier uses, can miss a wake-up and leave a thread
// waiting for ever.
class Barrier {
 public:
  explicit Barrier(int count) : expected_(count) {}

  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    const unsigned phase = phase_;
    if (++arrived_ >= expected_) return next_phase();
    changed_.wait(lock, [&] { return phase_ != phase; });
  }

  // Leaves for good: the others no longer wait for this thread.
  void arrive_and_drop() {
    std::unique_lock lock(mutex_);
    --expected_;
    if (arrived_ >= expected_) next_phase();
  }

 private:
  void next_phase() {
    arrived_ = 0;
    ++phase_;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int expected_;
  int arrived_ = 0;
  unsigned phase_ = 0;
};

// Items of one link, taken by its callback.
struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<PDU_EVENT_ITEM*> items;
};
Inbox inboxes[MODULES];

void PDU_CALLCONV take_items(T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll, void* cll_tag, void*) {
  auto* inbox = static_cast<Inbox*>(cll_tag);
  EXPECT_EQ(inbox, &inboxes[h_mod]);
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(h_mod, h_cll, &item) == PDU_STATUS_NOERROR) {
    ++items_taken;
    std::lock_guard lock(inbox->mutex);
    inbox->items.push_back(item);
  }
  inbox->arrived.notify_all();
}

// Waits for the items of one round: modules with a callback wait on it,
// the others take the items themselves.
std::vector<PDU_EVENT_ITEM*> collect(int module, UNUM32 h_cll, bool by_callback) {
  Inbox& inbox = inboxes[module];
  const auto deadline = std::chrono::steady_clock::now() + 3 * WAIT;
  if (by_callback) {
    std::unique_lock lock(inbox.mutex);
    inbox.arrived.wait_until(lock, deadline, [&] { return inbox.items.size() >= EXPECTED; });
    return std::exchange(inbox.items, {});
  }
  std::vector<PDU_EVENT_ITEM*> items;
  while (items.size() < EXPECTED && std::chrono::steady_clock::now() < deadline) {
    PDU_EVENT_ITEM* item = nullptr;
    T_PDU_ERROR error = PDUGetEventItem(module, h_cll, &item);
    if (error == PDU_ERR_EVENT_QUEUE_EMPTY) {
      std::this_thread::yield();
      continue;
    }
    EXPECT_EQ(error, PDU_STATUS_NOERROR);
    if (error) break;
    ++items_taken;
    items.push_back(item);
  }
  return items;
}

void check_round(int module, const std::vector<PDU_EVENT_ITEM*>& items, const std::vector<int>& tags) {
  ASSERT_EQ(items.size(), EXPECTED) << "module " << module;
  std::set<UNUM32> reports;
  int received = 0;
  for (PDU_EVENT_ITEM* item : items) {
    EXPECT_EQ(item->ItemType, PDU_IT_RESULT);
    if (item->hCop == PDU_HANDLE_UNDEF) {
      ++received;
      EXPECT_EQ(item->pCoPTag, nullptr);
      continue;
    }
    EXPECT_TRUE(reports.insert(item->hCop).second) << "report twice for " << item->hCop;
    ASSERT_LT(item->hCop, static_cast<UNUM32>(FRAMES));
    EXPECT_EQ(item->pCoPTag, &tags[item->hCop]);
  }
  EXPECT_EQ(reports.size(), std::size_t{FRAMES});
  EXPECT_EQ(received, 3 * FRAMES);
}

void release(std::vector<PDU_EVENT_ITEM*>& items) {
  for (PDU_EVENT_ITEM* item : items) {
    EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
    ++items_released;
  }
  items.clear();
}

void drive(int module, Barrier& connected, Barrier& received) {
  const bool by_callback = module % 2 == 0;
  std::vector<int> tags(FRAMES);
  for (int round = 0; round < ROUNDS; ++round) {
    PDU_FLAG_DATA flags{};
    UNUM32 h_cll = 0;
    ASSERT_EQ(PDUCreateComLogicalLink(module, nullptr, 2101, &inboxes[module], &h_cll, &flags), PDU_STATUS_NOERROR);
    ASSERT_EQ(set_com_param(module, h_cll, "CP_Loopback", 1), PDU_STATUS_NOERROR);
    if (by_callback) {
      ASSERT_EQ(PDURegisterEventCallback(module, h_cll, &take_items), PDU_STATUS_NOERROR);
    }
    ASSERT_EQ(PDUConnect(module, h_cll), PDU_STATUS_NOERROR);
    connected.arrive_and_wait();

    for (int i = 0; i < FRAMES; ++i) {
      // Standard identifiers below 0x7F8, so that the peer answers each.
      const UNUM8 id_low = static_cast<UNUM8>(0x10 * module);
      std::vector<UNUM8> data{0, 0, 0x05, id_low, static_cast<UNUM8>(round), static_cast<UNUM8>(i)};
      UNUM32 h_cop = PDU_HANDLE_UNDEF;
      ASSERT_EQ(start(module, h_cll, data, &h_cop, nullptr, &tags[i]), PDU_STATUS_NOERROR);
      ASSERT_EQ(h_cop, static_cast<UNUM32>(i));
    }
    std::vector<PDU_EVENT_ITEM*> items = collect(module, h_cll, by_callback);
    check_round(module, items, tags);
    release(items);
    // The partner's frames are all in before anyone leaves the bus.
    received.arrive_and_wait();

    ASSERT_EQ(PDUDisconnect(module, h_cll), PDU_STATUS_NOERROR);
    PDU_EVENT_ITEM* left = nullptr;
    EXPECT_EQ(PDUGetEventItem(module, h_cll, &left), PDU_ERR_EVENT_QUEUE_EMPTY);
    ASSERT_EQ(PDUDestroyComLogicalLink(module, h_cll), PDU_STATUS_NOERROR);
  }
}

TEST(LinkConcurrency, ThreadsDriveLinksOnSeveralModulesAtOnce) {
  TestLog::instance();
  ASSERT_EQ(fsimConfigClear(), 0);
  const int32_t card = fsimAddCard(0x7330130100024ULL, 4242, 48, 0x30002, 0x20001);
  for (int bus = 0; bus < MODULES / 2; ++bus) {
    const int32_t index = fsimAddBus(bus == 0 ? "can0" : "can1", 1);
    ASSERT_GE(index, 0);
    ASSERT_GE(fsimAddChannel(card, index, FSIM_CHANNEL_FD, nullptr), 0);
    ASSERT_GE(fsimAddChannel(card, index, FSIM_CHANNEL_FD, nullptr), 0);
  }
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  PDU_MODULE_ITEM* modules = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&modules), PDU_STATUS_NOERROR);
  ASSERT_EQ(modules->NumEntries, static_cast<UNUM32>(MODULES));
  ASSERT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules)), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUModuleConnect(PDU_HANDLE_UNDEF), PDU_STATUS_NOERROR);

  Barrier connected(MODULES);
  Barrier received(MODULES);
  std::vector<std::thread> threads;
  for (int module = 0; module < MODULES; ++module) {
    threads.emplace_back([&, module] {
      drive(module, connected, received);
      if (::testing::Test::HasFatalFailure()) {
        // Let the others go on rather than wait for ever at a barrier.
        connected.arrive_and_drop();
        received.arrive_and_drop();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(items_taken.load(), MODULES * ROUNDS * static_cast<int>(EXPECTED));
  EXPECT_EQ(items_released.load(), items_taken.load());
  EXPECT_EQ(fsimOpenHandleCount(), 0);
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
}

// ---- Links going off and on the bus while callbacks work -------------------

std::atomic<int> churn_taken{0};
std::atomic<int> churn_released{0};
std::atomic<int> churn_inside{0};

// Takes and releases every item, the most natural use of a callback, while
// another thread takes the link off the bus and waits for this thread.
void PDU_CALLCONV take_and_release(T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll, void*, void*) {
  ++churn_inside;
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(h_mod, h_cll, &item) == PDU_STATUS_NOERROR) {
    ++churn_taken;
    std::this_thread::yield();
    EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
    ++churn_released;
  }
  --churn_inside;
}

TEST(LinkConcurrency, LinksGoOffAndOnTheBusWhileCallbacksTakeAndReleaseTheirItems) {
  TestLog::instance();
  ASSERT_EQ(fsimReset(), 0);
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  PDU_MODULE_ITEM* modules = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&modules), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules)), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUModuleConnect(PDU_HANDLE_UNDEF), PDU_STATUS_NOERROR);
  // Links created later inherit the module's callback.
  for (UNUM32 module : {0u, 1u}) {
    ASSERT_EQ(PDURegisterEventCallback(module, PDU_HANDLE_UNDEF, take_and_release), PDU_STATUS_NOERROR);
    ASSERT_EQ(create_link(module), 0);
    ASSERT_EQ(PDUConnect(module, 0), PDU_STATUS_NOERROR);
  }

  std::atomic<bool> done{false};
  // The traffic keeps pace with the churn: at most this many frames per
  // round. A bus that ran ahead of a churn slowed down by a busy machine
  // would pile up frames that each disconnect must wait for the callbacks
  // to drain, and the test would take longer the busier the machine.
  constexpr uint32_t FRAMES_PER_ROUND = 128;
  std::atomic<uint32_t> rounds_done{0};
  std::thread bus([&] {
    // Another node on the bus: both links receive every frame.
    for (uint32_t n = 0; !done; ++n) {
      while (!done && n >= FRAMES_PER_ROUND * (rounds_done + 1)) std::this_thread::sleep_for(200us);
      const UNUM8 data[2] = {static_cast<UNUM8>(n), static_cast<UNUM8>(n >> 8)};
      fsimBusSend(0, 0x600 + n % 0x100, 0, data, 2);
      if (n % 4 == 0) std::this_thread::sleep_for(200us);
    }
  });
  std::thread churn([&] {
    for (int round = 0; round < 45; ++round) {
      const UNUM32 module = static_cast<UNUM32>(round % 2);
      switch (round % 3) {
        case 0:
          EXPECT_EQ(PDUDisconnect(module, 0), PDU_STATUS_NOERROR);
          break;
        case 1:
          EXPECT_EQ(PDUModuleDisconnect(module), PDU_STATUS_NOERROR);
          EXPECT_EQ(PDUModuleConnect(module), PDU_STATUS_NOERROR);
          break;
        default:
          EXPECT_EQ(PDUDestroyComLogicalLink(module, 0), PDU_STATUS_NOERROR);
          EXPECT_EQ(create_link(module), 0);
      }
      std::this_thread::sleep_for(2ms);
      EXPECT_EQ(PDUConnect(module, 0), PDU_STATUS_NOERROR);
      std::this_thread::sleep_for(3ms);
      ++rounds_done;
    }
    done = true;
  });
  churn.join();
  bus.join();

  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_EQ(churn_inside.load(), 0) << "a callback still running after PDUDestruct";
  EXPECT_GT(churn_taken.load(), 0);
  EXPECT_EQ(churn_released.load(), churn_taken.load());
  EXPECT_EQ(fsimOpenHandleCount(), 0);
  // What stayed in the queues of links released off the bus is still there
  // to take.
  for (UNUM32 module : {0u, 1u}) {
    PDU_EVENT_ITEM* item = nullptr;
    while (PDUGetEventItem(module, 0, &item) == PDU_STATUS_NOERROR) {
      EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
    }
  }
}

}  // namespace
}  // namespace velmora::testing
