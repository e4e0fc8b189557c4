// The event path and the teardown of links as an application meets them,
// over the simulated driver: a receiver that falls behind the bus keeps
// delivering and says what it lost; callbacks come exactly as pushing one
// event at a time gives them; once a teardown export returns no callback
// runs; a callback may tear its own link down; a released item is freed
// whatever the application wrote into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "hang_watch.h"
#include "link_support.h"

namespace velmora::testing {
namespace {

constexpr UNUM32 ALL = PDU_HANDLE_UNDEF;

// What one link's callback saw. The callback finds its probe through the
// link tag.
struct Probe {
  std::atomic<int> available{0};
  std::atomic<int> lost{0};
  std::atomic<int> inside{0};
  std::atomic<int> taken{0};
  // The lost-events items taken, and the events they stand for.
  std::atomic<int> gaps{0};
  std::atomic<uint64_t> gap_events{0};
  // Called inside the callback after the counters moved.
  std::function<void(Probe&, T_PDU_EVT, UNUM32, UNUM32)> on_event;
  std::mutex mutex;
  std::vector<uint32_t> ids;
  // In the order taken: a frame's running number (its first four payload
  // bytes, as the simulated flood writes them), or minus the count of a
  // lost-events item.
  std::vector<int64_t> sequence;

  int calls() const { return available + lost; }

  // Takes at most `limit` items of the link, as an application would, and
  // releases them.
  void take(UNUM32 h_mod, UNUM32 h_cll, int limit = 1 << 30) {
    PDU_EVENT_ITEM* item = nullptr;
    for (int i = 0; i < limit && PDUGetEventItem(h_mod, h_cll, &item) == PDU_STATUS_NOERROR; ++i) {
      const PDU_ERROR_DATA* error = error_data(*item);
      if (error && error->ErrorCodeId == PDU_ERR_EVT_DATA_LOST) {
        EXPECT_EQ(item->hCop, PDU_HANDLE_UNDEF);
        ++gaps;
        gap_events += error->ExtraErrorInfoId;
        {
          std::lock_guard lock(mutex);
          sequence.push_back(-int64_t{error->ExtraErrorInfoId});
        }
        EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
        continue;
      }
      {
        std::lock_guard lock(mutex);
        ids.push_back(frame_id(*item));
        const std::vector<UNUM8> bytes = data_bytes(*item);
        if (bytes.size() >= 8) {
          sequence.push_back(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | int64_t{bytes[7]} << 24);
        }
      }
      ++taken;
      EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
    }
  }
  bool has_id(uint32_t id) {
    std::lock_guard lock(mutex);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

void PDU_CALLCONV probe_callback(T_PDU_EVT event, UNUM32 h_mod, UNUM32 h_cll, void* cll_tag, void*) {
  auto* probe = static_cast<Probe*>(cll_tag);
  ++probe->inside;
  if (event == PDU_EVT_DATA_LOST) {
    ++probe->lost;
  } else {
    EXPECT_EQ(event, T_PDU_EVT{PDU_EVT_DATA_AVAILABLE});
    ++probe->available;
  }
  if (probe->on_event) probe->on_event(*probe, event, h_mod, h_cll);
  --probe->inside;
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class LinkLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    TestLog::instance();
    ASSERT_EQ(fsimReset(), 0);
    ASSERT_EQ(construct_and_list_modules(), 2u);
  }

  void TearDown() override {
    EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
    fsimClearFaults();
  }

  // A connected link on module 1 whose callback reports to the probe.
  static UNUM32 probed_link(Probe& probe) {
    const int64_t h_cll = create_link(1, &probe);
    EXPECT_GE(h_cll, 0);
    EXPECT_EQ(PDURegisterEventCallback(1, static_cast<UNUM32>(h_cll), probe_callback), PDU_STATUS_NOERROR);
    EXPECT_EQ(PDUConnect(1, static_cast<UNUM32>(h_cll)), PDU_STATUS_NOERROR);
    return static_cast<UNUM32>(h_cll);
  }
};

// Sum of the counts in the lag warnings since the mark, and how many there
// were.
std::pair<uint64_t, int> lost_in_log(std::size_t mark, UNUM32 h_cll) {
  const std::string prefix = "[WARN] Receive thread for hMod=1 hCll=" + std::to_string(h_cll) + " fell behind the bus: ";
  uint64_t lost = 0;
  int warnings = 0;
  for (const std::string& line : TestLog::instance().lines_since(mark)) {
    if (!line.starts_with(prefix)) continue;
    ++warnings;
    lost += std::stoull(line.substr(prefix.size()));
    EXPECT_TRUE(line.ends_with(" events lost")) << line;
  }
  return {lost, warnings};
}

// Walks what an application took of a flood, in order (running numbers,
// and minus the count of each lost-events item): every frame must be there
// or counted, once. The number of frames accounted for.
int64_t frames_accounted_for(const std::vector<int64_t>& sequence) {
  int64_t next = 0;  // the running number that comes next
  for (int64_t entry : sequence) {
    if (entry < 0) {
      next -= entry;
      continue;
    }
    EXPECT_EQ(entry, next) << "a gap without its item, or an item that counts wrong";
    next = entry + 1;
  }
  return next;
}

// The first callback takes its time: the channel's reader publishes the
// whole flood on the read handle meanwhile and overwrites what the link has
// not taken. Every call takes and releases all items.
std::function<void(Probe&, T_PDU_EVT, UNUM32, UNUM32)> slow_first_callback(const int32_t& reader) {
  return [&reader](Probe& p, T_PDU_EVT event, UNUM32 h_mod, UNUM32 h_cll) {
    if (event == PDU_EVT_DATA_AVAILABLE && p.available == 1) {
      EXPECT_TRUE(wait_until([&] { return fsimFloodRemaining(reader) == 0; }));
    }
    p.take(h_mod, h_cll);
  };
}

TEST_F(LinkLifecycle, AReceiverThatFallsBehindSkipsWhatItMissedReportsItAndGoesOn) {
  constexpr uint32_t FLOOD = 20000;  // well beyond the event channel's ring
  Probe probe;
  int32_t reader = -1;
  probe.on_event = slow_first_callback(reader);
  const UNUM32 link = probed_link(probe);
  reader = read_handle_of_slot(1);
  const std::size_t mark = TestLog::instance().mark();
  ASSERT_EQ(fsimFlood(reader, FLOOD, 0x123, 0, 8), 0);
  ASSERT_EQ(fsimFloodWait(reader, 20000), 0);

  // The link still delivers what comes after.
  ASSERT_GT(fsimInject(1, 0x7FF, 0, nullptr, 0), 0);
  ASSERT_TRUE(wait_until([&] { return probe.has_id(0x7FF); }));
  const auto [lost, warnings] = lost_in_log(mark, link);
  EXPECT_GE(probe.lost, 1);
  EXPECT_EQ(warnings, probe.lost) << "one warning and one callback per gap";
  // Every frame is either delivered or counted as lost, never both.
  EXPECT_EQ(probe.taken + lost, FLOOD + 1);
  EXPECT_GT(lost, 0u);
  // A polling application learns of the same losses from the queue, at
  // their places (gaps that meet may share one item).
  EXPECT_EQ(probe.gap_events, lost);
  EXPECT_GE(probe.gaps, 1);
  EXPECT_LE(probe.gaps, warnings);
  EXPECT_EQ(frames_accounted_for(probe.sequence), int64_t{FLOOD});
  // Still connected with its receive thread: connecting again is refused
  // by the channel, disconnecting works.
  EXPECT_EQ(PDUDisconnect(1, link), PDU_STATUS_NOERROR);
}

TEST_F(LinkLifecycle, LostEventsGoToTheCallbackThatWouldHearOfNewItems) {
  // Only the API level has a callback: the link inherits it, and both
  // codes reach it there.
  Probe probe;
  int32_t reader = -1;
  probe.on_event = slow_first_callback(reader);
  ASSERT_EQ(PDURegisterEventCallback(1, ALL, nullptr), PDU_STATUS_NOERROR);
  const int64_t link = create_link(1, &probe);
  ASSERT_GE(link, 0);
  ASSERT_EQ(PDURegisterEventCallback(1, static_cast<UNUM32>(link), nullptr), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDURegisterEventCallback(ALL, ALL, probe_callback), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(1, static_cast<UNUM32>(link)), PDU_STATUS_NOERROR);
  reader = read_handle_of_slot(1);
  ASSERT_EQ(fsimFlood(reader, 20000, 0x124, 0, 0), 0);
  ASSERT_EQ(fsimFloodWait(reader, 20000), 0);
  ASSERT_GT(fsimInject(1, 0x7FE, 0, nullptr, 0), 0);
  ASSERT_TRUE(wait_until([&] { return probe.has_id(0x7FE); }));
  EXPECT_GE(probe.lost, 1);
  // Waits for the callback before the probe goes.
  EXPECT_EQ(PDUDestroyComLogicalLink(1, static_cast<UNUM32>(link)), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDURegisterEventCallback(ALL, ALL, nullptr), PDU_STATUS_NOERROR);
}

TEST_F(LinkLifecycle, EveryPushThatFindsTheQueueEmptyHasItsOwnCallback) {
  // A callback that takes one item per call gets every item: each frame
  // that finds the queue empty is announced before the next one is queued.
  constexpr int FRAMES = 300;
  Probe probe;
  probe.on_event = [](Probe& p, T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll) { p.take(h_mod, h_cll, 1); };
  const UNUM32 link = probed_link(probe);
  const int32_t reader = read_handle_of_slot(1);
  ASSERT_EQ(fsimFlood(reader, FRAMES, 0x321, 0, 2), 0);
  ASSERT_TRUE(wait_until([&] { return probe.taken == FRAMES; })) << probe.taken << " taken";
  EXPECT_EQ(probe.available, FRAMES);
  EXPECT_EQ(probe.lost, 0);
  PDU_EVENT_ITEM* item = nullptr;
  EXPECT_EQ(PDUGetEventItem(1, link, &item), PDU_ERR_EVENT_QUEUE_EMPTY);
  // Waits for the last callback before the probe goes.
  EXPECT_EQ(PDUDisconnect(1, link), PDU_STATUS_NOERROR);
}

// ---- Teardown from another thread ------------------------------------------

enum class Teardown { Disconnect, DestroyLink, ModuleDisconnect, Destruct };

struct TeardownCase {
  Teardown how;
  const char* name;
};

constexpr TeardownCase TEARDOWNS[] = {
    {Teardown::Disconnect, "PDUDisconnect"},
    {Teardown::DestroyLink, "PDUDestroyComLogicalLink"},
    {Teardown::ModuleDisconnect, "PDUModuleDisconnect"},
    {Teardown::Destruct, "PDUDestruct"},
};

T_PDU_ERROR tear_down(Teardown how, UNUM32 h_mod, UNUM32 h_cll) {
  switch (how) {
    case Teardown::Disconnect:
      return PDUDisconnect(h_mod, h_cll);
    case Teardown::DestroyLink:
      return PDUDestroyComLogicalLink(h_mod, h_cll);
    case Teardown::ModuleDisconnect:
      return PDUModuleDisconnect(h_mod);
    case Teardown::Destruct:
      return PDUDestruct();
  }
  return PDU_ERR_FCT_FAILED;
}

TEST_F(LinkLifecycle, NoCallbackRunsOnceATeardownExportReturns) {
  for (const TeardownCase& c : TEARDOWNS) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(PDUModuleConnect(1), PDU_STATUS_NOERROR);
    // Callbacks that take and release their items, slowly, while the bus
    // floods the link: the teardown meets one in the middle of its work.
    // The link's backlog still reaches the callback during the teardown;
    // those calls need not be slow, or a busy machine's late wake-ups add
    // up to minutes.
    std::atomic<bool> tearing_down{false};
    Probe probe;
    probe.on_event = [&](Probe& p, T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll) {
      if (!tearing_down) std::this_thread::sleep_for(1ms);
      p.take(h_mod, h_cll);
    };
    const UNUM32 link = probed_link(probe);
    ASSERT_EQ(fsimFlood(read_handle_of_slot(1), 1000000, 0x555, 0, 8), 0);
    ASSERT_TRUE(wait_until([&] { return probe.available >= 3; }));

    tearing_down = true;
    EXPECT_EQ(tear_down(c.how, 1, link), PDU_STATUS_NOERROR);
    EXPECT_EQ(probe.inside, 0);
    const int calls = probe.calls();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(probe.calls(), calls) << "a callback after the export returned";
    EXPECT_EQ(probe.inside, 0);

    if (c.how == Teardown::Destruct) {
      EXPECT_EQ(fsimOpenHandleCount(), 0);
      ASSERT_EQ(construct_and_list_modules(), 2u);
    } else if (c.how != Teardown::DestroyLink) {
      EXPECT_EQ(PDUDestroyComLogicalLink(1, link), PDU_STATUS_NOERROR);
    }
    PDU_EVENT_ITEM* item = nullptr;
    while (PDUGetEventItem(1, link, &item) == PDU_STATUS_NOERROR) {
      EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
    }
    ASSERT_EQ(fsimReset(), 0);
  }
}

TEST_F(LinkLifecycle, ReleasingALinkWaitsForCallbacksThatCallExportsWithoutDeadlock) {
  // Destroying a link or the API waits for the link's callbacks after the
  // API lock is released, so a callback that calls an export needing it
  // meanwhile gets its answer (the link may be gone by then) and returns.
  for (Teardown how : {Teardown::DestroyLink, Teardown::Destruct}) {
    SCOPED_TRACE(static_cast<int>(how));
    std::atomic<int> answers{0};
    std::atomic<bool> tearing_down{false};  // as above: the backlog comes quickly
    Probe probe;
    probe.on_event = [&](Probe& p, T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll) {
      if (!tearing_down) std::this_thread::sleep_for(1ms);
      PDU_PARAM_ITEM* param = nullptr;
      const T_PDU_ERROR error = PDUGetComParam(h_mod, h_cll, com_param_id("CP_Baudrate"), &param);
      if (error == PDU_STATUS_NOERROR) {
        EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(param)), PDU_STATUS_NOERROR);
      } else {
        EXPECT_TRUE(error == PDU_ERR_INVALID_HANDLE || error == PDU_ERR_PDUAPI_NOT_CONSTRUCTED) << error;
      }
      ++answers;
      p.take(h_mod, h_cll);
    };
    const UNUM32 link = probed_link(probe);
    ASSERT_EQ(fsimFlood(read_handle_of_slot(1), 1000000, 0x557, 0, 8), 0);
    ASSERT_TRUE(wait_until([&] { return answers >= 3; }));
    tearing_down = true;
    EXPECT_EQ(tear_down(how, 1, link), PDU_STATUS_NOERROR);
    EXPECT_EQ(probe.inside, 0);
    EXPECT_EQ(fsimOpenHandleCount(), 0);
    if (how == Teardown::Destruct) {
      ASSERT_EQ(construct_and_list_modules(), 2u);
    }
    PDU_EVENT_ITEM* item = nullptr;
    while (PDUGetEventItem(1, link, &item) == PDU_STATUS_NOERROR) {
      EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
    }
    ASSERT_EQ(fsimReset(), 0);
  }
}

// ---- Teardown from the link's own callback ---------------------------------

TEST_F(LinkLifecycle, ACallbackMayTearDownItsOwnLink) {
  for (const TeardownCase& c : TEARDOWNS) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(PDUModuleConnect(1), PDU_STATUS_NOERROR);
    std::atomic<int> result{-1};
    std::atomic<bool> returned{false};
    std::atomic<int> late{0};
    Probe probe;
    probe.on_event = [&](Probe& p, T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll) {
      if (returned) {
        ++late;
        return;
      }
      p.take(h_mod, h_cll);
      result = static_cast<int>(tear_down(c.how, h_mod, h_cll));
      returned = true;
    };
    const UNUM32 link = probed_link(probe);
    ASSERT_EQ(fsimFlood(read_handle_of_slot(1), 100000, 0x556, 0, 8), 0);
    ASSERT_TRUE(wait_until([&] { return returned.load(); }));
    EXPECT_EQ(result, PDU_STATUS_NOERROR);
    // The released thread ends once its callback has returned.
    ASSERT_TRUE(wait_until([&] { return probe.inside == 0; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(late, 0) << "a callback after its thread was released";

    // The API is whole: every export works as before.
    if (c.how == Teardown::Destruct) {
      EXPECT_EQ(fsimOpenHandleCount(), 0);
      ASSERT_EQ(construct_and_list_modules(), 2u);
    } else if (c.how == Teardown::DestroyLink) {
      EXPECT_EQ(fsimOpenHandleCount(), 0);
    } else {
      // Off the bus; connecting again starts a new receive thread.
      EXPECT_EQ(PDUConnect(1, link), PDU_STATUS_NOERROR);
      EXPECT_EQ(PDUDisconnect(1, link), PDU_STATUS_NOERROR);
      EXPECT_EQ(PDUDestroyComLogicalLink(1, link), PDU_STATUS_NOERROR);
    }
    EXPECT_EQ(PDUModuleConnect(ALL), PDU_STATUS_NOERROR);
    PDU_EVENT_ITEM* item = nullptr;
    while (PDUGetEventItem(1, link, &item) == PDU_STATUS_NOERROR) {
      EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
    }
    ASSERT_EQ(fsimReset(), 0);
  }
}

// ---- A callback meets a teardown on another thread --------------------------

// What a callback or the application does to the link, its module or the
// API; the last is an ordinary export that needs the API lock.
enum class Act { Disconnect, DestroyLink, ModuleDisconnect, Destruct, GetComParam };

struct ActCase {
  Act act;
  const char* name;
};

constexpr ActCase CALLBACK_ACTS[] = {
    {Act::Disconnect, "PDUDisconnect"},
    {Act::DestroyLink, "PDUDestroyComLogicalLink"},
    {Act::ModuleDisconnect, "PDUModuleDisconnect"},
    {Act::Destruct, "PDUDestruct"},
    {Act::GetComParam, "PDUGetComParam"},
};

T_PDU_ERROR act(Act what, UNUM32 h_mod, UNUM32 h_cll) {
  if (what != Act::GetComParam) return tear_down(static_cast<Teardown>(what), h_mod, h_cll);
  PDU_PARAM_ITEM* param = nullptr;
  const T_PDU_ERROR error = PDUGetComParam(h_mod, h_cll, com_param_id("CP_Baudrate"), &param);
  if (error == PDU_STATUS_NOERROR) {
    EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(param)), PDU_STATUS_NOERROR);
  }
  return error;
}

// The answer to `second` once `first` has been done, on a connected link of
// a connected module.
T_PDU_ERROR answer_after(Act first, Act second) {
  switch (first) {
    case Act::Destruct:
      return PDU_ERR_PDUAPI_NOT_CONSTRUCTED;
    case Act::DestroyLink:
      return second == Act::ModuleDisconnect || second == Act::Destruct ? T_PDU_ERROR{PDU_STATUS_NOERROR}
                                                                       : T_PDU_ERROR{PDU_ERR_INVALID_HANDLE};
    case Act::ModuleDisconnect:
      return second == Act::ModuleDisconnect ? T_PDU_ERROR{PDU_ERR_SHARING_VIOLATION}
                                             : T_PDU_ERROR{PDU_STATUS_NOERROR};
    default:
      return PDU_STATUS_NOERROR;
  }
}

// Every handle of the slot is off the bus or closed: a teardown has done its
// part under the API lock and goes on to wait for the receive thread.
bool slot_off_the_bus(int32_t slot) {
  for (const fsimHandleInfo& info : handles_of_slot(slot)) {
    if (info.on_bus) return false;
  }
  return true;
}

enum class First { Application, Callback };

class CallbackMeetsTeardown : public LinkLifecycle {
 protected:
  // A link's first callback and an application thread each do one thing.
  // With the application first, the callback waits until the teardown has
  // taken the link off the bus, then acts while the teardown waits for its
  // thread; with the callback first, it acts and stays inside while the
  // teardown runs.
  void meet(First first, Act in_callback, Teardown teardown) {
    const Act in_application = static_cast<Act>(teardown);
    ASSERT_EQ(PDUModuleConnect(1), PDU_STATUS_NOERROR);
    std::atomic<bool> first_call{true};
    std::atomic<bool> ready{false};
    std::atomic<int> callback_result{-1};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    Probe probe;
    probe.on_event = [&](Probe& p, T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll) {
      p.take(h_mod, h_cll);
      if (!first_call.exchange(false)) return;
      if (first == First::Callback) callback_result = static_cast<int>(act(in_callback, h_mod, h_cll));
      ready = true;
      EXPECT_EQ(opened.wait_for(WAIT), std::future_status::ready);
      if (first == First::Application) callback_result = static_cast<int>(act(in_callback, h_mod, h_cll));
    };
    const UNUM32 link = probed_link(probe);
    ASSERT_GT(fsimInject(1, 0x101, 0, nullptr, 0), 0);
    ASSERT_TRUE(wait_until([&] { return ready.load(); }));

    T_PDU_ERROR teardown_result = PDU_ERR_FCT_FAILED;
    {
      HangWatch watch("the teardown or the callback", 3 * WAIT);
      std::thread application([&] { teardown_result = tear_down(teardown, 1, link); });
      if (first == First::Application) {
        EXPECT_TRUE(wait_until([] { return slot_off_the_bus(1); }));
      }
      gate.set_value();
      application.join();
      // A teardown returns with the link's thread ended unless that
      // thread's own callback released it first.
      if (first == First::Application || in_callback == Act::GetComParam || teardown == Teardown::Destruct) {
        EXPECT_EQ(probe.inside, 0);
      }
      EXPECT_TRUE(wait_until([&] { return probe.inside == 0; }));
    }
    if (first == First::Application) {
      EXPECT_EQ(teardown_result, PDU_STATUS_NOERROR);
      EXPECT_EQ(callback_result, static_cast<int>(answer_after(in_application, in_callback)));
    } else {
      EXPECT_EQ(callback_result, PDU_STATUS_NOERROR);
      EXPECT_EQ(teardown_result, answer_after(in_callback, in_application));
    }
    clean_up(link);
  }

  // Back to a constructed API with the modules listed and no link.
  void clean_up(UNUM32 link) {
    PDU_MODULE_ITEM* modules = nullptr;
    if (PDUGetModuleIds(&modules) == PDU_ERR_PDUAPI_NOT_CONSTRUCTED) {
      ASSERT_EQ(construct_and_list_modules(), 2u);
    } else {
      EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules)), PDU_STATUS_NOERROR);
      const T_PDU_ERROR destroyed = PDUDestroyComLogicalLink(1, link);
      EXPECT_TRUE(destroyed == PDU_STATUS_NOERROR || destroyed == PDU_ERR_INVALID_HANDLE) << destroyed;
    }
    EXPECT_EQ(fsimOpenHandleCount(), 0);
    PDU_EVENT_ITEM* item = nullptr;
    while (PDUGetEventItem(1, link, &item) == PDU_STATUS_NOERROR) {
      EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
    }
    ASSERT_EQ(fsimReset(), 0);
  }
};

TEST_F(CallbackMeetsTeardown, NoPairOfCallbackAndTeardownWaitsForEver) {
  for (First first : {First::Application, First::Callback}) {
    for (const ActCase& in_callback : CALLBACK_ACTS) {
      for (const TeardownCase& teardown : TEARDOWNS) {
        SCOPED_TRACE(std::string(first == First::Application ? "application first: " : "callback first: ") +
                     teardown.name + " while the callback calls " + in_callback.name);
        meet(first, in_callback.act, teardown.how);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// ---- A teardown and the link's backlog ---------------------------------------

TEST_F(LinkLifecycle, ATeardownWaitsForTheRunningCallbackNotForTheBacklog) {
  // The callback is held while the bus floods the link, so the channel's
  // ring fills behind it. Once a teardown has begun, no callback starts for
  // the link: the teardown waits for the one running, and what was still
  // buffered goes to the queue (or into a lost-events item) untold, rather
  // than one callback per event.
  constexpr uint32_t FLOOD = 20000;  // beyond the event channel's ring
  for (const TeardownCase& c : TEARDOWNS) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(PDUModuleConnect(1), PDU_STATUS_NOERROR);
    std::atomic<bool> armed{false};
    std::atomic<bool> held{false};
    std::atomic<bool> gate_opened{false};
    std::atomic<int> started_after{0};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    Probe probe;
    probe.on_event = [&](Probe& p, T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll) {
      if (gate_opened) ++started_after;
      p.take(h_mod, h_cll);
      if (!armed || held.exchange(true)) return;
      EXPECT_EQ(opened.wait_for(3 * WAIT), std::future_status::ready);
    };
    const UNUM32 link = probed_link(probe);
    const int32_t reader = read_handle_of_slot(1);
    armed = true;
    ASSERT_EQ(fsimFlood(reader, FLOOD, 0x558, 0, 8), 0);
    ASSERT_EQ(fsimFloodWait(reader, 60000), 0);
    // The first callback holds the receive thread; the flood fills the ring
    // behind it.
    ASSERT_TRUE(wait_until([&] { return held.load(); }));

    T_PDU_ERROR result = PDU_ERR_FCT_FAILED;
    {
      HangWatch watch("the teardown", 3 * WAIT);
      std::thread application([&] { result = tear_down(c.how, 1, link); });
      // Off the bus: the teardown has begun and waits for the thread.
      EXPECT_TRUE(wait_until([] { return slot_off_the_bus(1); }));
      gate_opened = true;
      gate.set_value();
      application.join();
    }
    EXPECT_EQ(result, PDU_STATUS_NOERROR);
    EXPECT_EQ(probe.inside, 0);
    EXPECT_EQ(started_after, 0) << "callbacks started after the teardown began";

    // Nothing vanished untold: every frame of the flood was taken by the
    // callback, is still queued, or is counted by a lost-events item.
    if (c.how == Teardown::Destruct) {
      ASSERT_EQ(construct_and_list_modules(), 2u);
    } else if (c.how != Teardown::DestroyLink) {
      EXPECT_EQ(PDUDestroyComLogicalLink(1, link), PDU_STATUS_NOERROR);
    }
    const int taken_by_callback = probe.taken;
    probe.take(1, link);
    EXPECT_GT(probe.taken, taken_by_callback) << "the backlog was not queued";
    EXPECT_EQ(frames_accounted_for(probe.sequence), int64_t{FLOOD});
    ASSERT_EQ(fsimReset(), 0);
  }
}

// ---- A link created in the place of one whose callback still runs -----------

enum class OldCallbackAct { Disconnect, DestroyLink, Drain };

TEST_F(LinkLifecycle, AnOldCallbackNeverReachesALinkCreatedInItsPlace) {
  const std::pair<OldCallbackAct, const char*> acts[] = {
      {OldCallbackAct::Disconnect, "PDUDisconnect"},
      {OldCallbackAct::DestroyLink, "PDUDestroyComLogicalLink"},
      {OldCallbackAct::Drain, "PDUGetEventItem"},
  };
  for (const auto& [old_act, name] : acts) {
    SCOPED_TRACE(name);
    std::atomic<bool> first_call{true};
    std::atomic<bool> entered{false};
    std::atomic<int> old_result{-1};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // The old link's first callback waits inside until a new link is in
    // place, then acts on its own handles.
    Probe old_probe;
    old_probe.on_event = [&](Probe& p, T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll) {
      if (!first_call.exchange(false)) return;
      entered = true;
      EXPECT_EQ(opened.wait_for(WAIT), std::future_status::ready);
      switch (old_act) {
        case OldCallbackAct::Disconnect:
          old_result = static_cast<int>(PDUDisconnect(h_mod, h_cll));
          break;
        case OldCallbackAct::DestroyLink:
          old_result = static_cast<int>(PDUDestroyComLogicalLink(h_mod, h_cll));
          break;
        case OldCallbackAct::Drain:
          p.take(h_mod, h_cll);
          old_result = PDU_STATUS_NOERROR;
          break;
      }
    };
    const UNUM32 old_link = probed_link(old_probe);
    ASSERT_GT(fsimInject(1, 0x101, 0, nullptr, 0), 0);
    ASSERT_TRUE(wait_until([&] { return entered.load(); }));

    HangWatch watch("destroying a link whose callback runs", 3 * WAIT);
    std::atomic<int> destroyed{-1};
    std::thread destroyer([&] { destroyed = static_cast<int>(PDUDestroyComLogicalLink(1, old_link)); });
    // The old link is gone from the module; its thread waits for the
    // callback.
    EXPECT_TRUE(wait_until([&] { return get_com_param(1, old_link, "CP_Baudrate") == -PDU_ERR_INVALID_HANDLE; }));

    // A new link on the same module, connected, with an item queued that
    // nobody has taken yet (its callback only counts).
    Probe new_probe;
    const UNUM32 new_link = probed_link(new_probe);
    EXPECT_NE(new_link, old_link) << "a handle whose callback still runs was handed out again";
    EXPECT_GT(fsimInject(1, 0x202, 0, nullptr, 0), 0);
    EXPECT_TRUE(wait_until([&] { return new_probe.available == 1; }));

    gate.set_value();
    destroyer.join();
    EXPECT_EQ(destroyed, PDU_STATUS_NOERROR);
    EXPECT_EQ(old_probe.inside, 0);
    if (old_act == OldCallbackAct::Drain) {
      EXPECT_EQ(old_result, PDU_STATUS_NOERROR);
      EXPECT_FALSE(old_probe.has_id(0x202)) << "the old callback took the new link's item";
    } else {
      EXPECT_EQ(old_result, PDU_ERR_INVALID_HANDLE);
    }

    // The new link is untouched: its item waits, and it is still there and
    // on the bus.
    new_probe.take(1, new_link);
    EXPECT_TRUE(new_probe.has_id(0x202));
    EXPECT_EQ(get_com_param(1, new_link, "CP_Baudrate"), 500000);
    ASSERT_GT(fsimInject(1, 0x203, 0, nullptr, 0), 0);
    EXPECT_TRUE(wait_until([&] { return new_probe.available == 2; }));
    new_probe.take(1, new_link);
    EXPECT_TRUE(new_probe.has_id(0x203));

    EXPECT_EQ(PDUDestroyComLogicalLink(1, new_link), PDU_STATUS_NOERROR);
    EXPECT_EQ(fsimOpenHandleCount(), 0);
    old_probe.take(1, old_link);
    ASSERT_EQ(fsimReset(), 0);
  }
}

// ---- A link created again ---------------------------------------------------

TEST_F(LinkLifecycle, ALinkCreatedAgainNeverSeesTheOldLinksEvents) {
  int old_tag = 0;
  const int64_t old_link = create_link(0);
  ASSERT_GE(old_link, 0);
  ASSERT_EQ(set_com_param(0, static_cast<UNUM32>(old_link), "CP_Loopback", 1), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(0, static_cast<UNUM32>(old_link)), PDU_STATUS_NOERROR);
  for (int i = 0; i < 20; ++i) {
    UNUM32 h_cop = 0;
    ASSERT_EQ(start(0, static_cast<UNUM32>(old_link), {0, 0, 1, 0, 1}, &h_cop, nullptr, &old_tag),
              PDU_STATUS_NOERROR);
  }
  ASSERT_EQ(PDUDestroyComLogicalLink(0, static_cast<UNUM32>(old_link)), PDU_STATUS_NOERROR);

  const int64_t link = create_link(0);
  ASSERT_EQ(link, old_link);
  PDU_EVENT_ITEM* item = nullptr;
  EXPECT_EQ(PDUGetEventItem(0, static_cast<UNUM32>(link), &item), PDU_ERR_EVENT_QUEUE_EMPTY);
  ASSERT_EQ(set_com_param(0, static_cast<UNUM32>(link), "CP_Loopback", 1), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(0, static_cast<UNUM32>(link)), PDU_STATUS_NOERROR);
  int new_tag = 0;
  UNUM32 h_cop = 0;
  ASSERT_EQ(start(0, static_cast<UNUM32>(link), {0, 0, 2, 0, 2}, &h_cop, nullptr, &new_tag), PDU_STATUS_NOERROR);
  EXPECT_EQ(h_cop, 0u);
  // The report of the new ComPrimitive and the peer's answer (0x208).
  std::vector<PDU_EVENT_ITEM*> items;
  ASSERT_TRUE(wait_until([&] {
    while (PDUGetEventItem(0, static_cast<UNUM32>(link), &item) == PDU_STATUS_NOERROR) items.push_back(item);
    return items.size() >= 2;
  }));
  std::this_thread::sleep_for(20ms);
  while (PDUGetEventItem(0, static_cast<UNUM32>(link), &item) == PDU_STATUS_NOERROR) items.push_back(item);
  EXPECT_EQ(items.size(), 2u);
  for (PDU_EVENT_ITEM* got : items) {
    EXPECT_NE(got->pCoPTag, &old_tag);
    const uint32_t id = frame_id(*got);
    EXPECT_TRUE(id == 0x200 || id == 0x208) << std::hex << id;
    if (got->hCop == 0) {
      EXPECT_EQ(got->pCoPTag, &new_tag);
    }
    EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(got)), PDU_STATUS_NOERROR);
  }
}

// ---- Releasing items ----------------------------------------------------------

TEST_F(LinkLifecycle, ReleasedItemsAreFreedWhateverTheApplicationWroteIntoThem) {
  const int64_t link = create_link(1);
  ASSERT_GE(link, 0);
  ASSERT_EQ(PDUConnect(1, static_cast<UNUM32>(link)), PDU_STATUS_NOERROR);
  for (uint32_t id = 0x100; id < 0x106; ++id) ASSERT_GT(fsimInject(1, id, 0, nullptr, 0), 0);
  ASSERT_GT(fsimInject(1, 0, 0x20, nullptr, 0), 0);  // an error frame
  std::vector<PDU_EVENT_ITEM*> items;
  ASSERT_TRUE(wait_until([&] {
    PDU_EVENT_ITEM* item = nullptr;
    while (PDUGetEventItem(1, static_cast<UNUM32>(link), &item) == PDU_STATUS_NOERROR) items.push_back(item);
    return items.size() >= 7;
  }));
  UNUM8 foreign[8] = {};
  PDU_EXTRA_INFO foreign_extra{};
  // What a careless application might leave in an item it gives back.
  const std::function<void(PDU_EVENT_ITEM&)> changes[] = {
      [](PDU_EVENT_ITEM& item) { static_cast<PDU_RESULT_DATA*>(item.pData)->pExtraInfo = nullptr; },
      [&](PDU_EVENT_ITEM& item) { static_cast<PDU_RESULT_DATA*>(item.pData)->pDataBytes = foreign; },
      [&](PDU_EVENT_ITEM& item) { static_cast<PDU_RESULT_DATA*>(item.pData)->pExtraInfo = &foreign_extra; },
      [](PDU_EVENT_ITEM& item) { item.pData = nullptr; },
      [](PDU_EVENT_ITEM& item) { item.ItemType = PDU_IT_ERROR; },
      [](PDU_EVENT_ITEM& item) { static_cast<PDU_RESULT_DATA*>(item.pData)->RxFlag.NumFlagBytes = 0xFFFF; },
      [&](PDU_EVENT_ITEM& item) { item.pData = foreign; },
  };
  ASSERT_EQ(items.size(), std::size(changes));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i]->ItemType == PDU_IT_RESULT || i == items.size() - 1) changes[i](*items[i]);
  }
  // Some released after the API is gone, as an application shutting down.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(items[i])), PDU_STATUS_NOERROR) << i;
  }
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  for (std::size_t i = 4; i < items.size(); ++i) {
    EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(items[i])), PDU_STATUS_NOERROR) << i;
  }
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
}

}  // namespace
}  // namespace velmora::testing
