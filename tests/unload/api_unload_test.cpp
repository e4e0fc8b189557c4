// An application that loads the library, uses it with callbacks running,
// destructs it and unloads it, again and again: nothing of the library runs
// after PDUDestruct returns (a thread left running would execute unmapped
// code), and the cycles leave nothing of the library's behind. The host
// build counts the heap across cycles; its leak check at exit is off for
// this program, because the channel layer keeps its driver binding for the
// life of the process on purpose (a few hundred bytes a load).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#ifdef __SANITIZE_ADDRESS__
// The sanitizer runtime's count of the bytes allocated and not yet freed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define VELMORA_COUNTS_HEAP 1
#endif

#include "child_process.h"
#include "fendrel_sim.h"
#include "hang_watch.h"
#include "platform.h"
#include "velmora/pdu_api.h"

namespace {

using namespace std::chrono_literals;

// The exports this application calls, looked up in each loaded copy.
struct Exports {
  decltype(&PDUConstruct) construct;
  decltype(&PDUDestruct) destruct;
  decltype(&PDUGetModuleIds) get_module_ids;
  decltype(&PDUCreateComLogicalLink) create_link;
  decltype(&PDUConnect) connect;
  decltype(&PDUDisconnect) disconnect;
  decltype(&PDUDestroyComLogicalLink) destroy_link;
  decltype(&PDURegisterEventCallback) register_callback;
  decltype(&PDUGetEventItem) get_event_item;
  decltype(&PDUDestroyItem) destroy_item;
};

template <class F>
void find(velmora::platform::LibraryHandle library, const char* name, F& function) {
  function = reinterpret_cast<F>(velmora::platform::find_symbol(library, name));
  ASSERT_NE(function, nullptr) << name;
}

void find_all(velmora::platform::LibraryHandle library, Exports& e) {
  find(library, "PDUConstruct", e.construct);
  find(library, "PDUDestruct", e.destruct);
  find(library, "PDUGetModuleIds", e.get_module_ids);
  find(library, "PDUCreateComLogicalLink", e.create_link);
  find(library, "PDUConnect", e.connect);
  find(library, "PDUDisconnect", e.disconnect);
  find(library, "PDUDestroyComLogicalLink", e.destroy_link);
  find(library, "PDURegisterEventCallback", e.register_callback);
  find(library, "PDUGetEventItem", e.get_event_item);
  find(library, "PDUDestroyItem", e.destroy_item);
}

Exports exports;
std::atomic<int> callbacks{0};
std::atomic<int> inside{0};
// Items the callback keeps, released by the application after PDUDestruct.
std::atomic<PDU_EVENT_ITEM*> kept{nullptr};

void PDU_CALLCONV on_event(T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll, void*, void*) {
  ++inside;
  ++callbacks;
  PDU_EVENT_ITEM* item = nullptr;
  while (exports.get_event_item(h_mod, h_cll, &item) == PDU_STATUS_NOERROR) {
    PDU_EVENT_ITEM* expected = nullptr;
    if (kept.compare_exchange_strong(expected, item)) continue;
    EXPECT_EQ(exports.destroy_item(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
  }
  // Give the teardown a callback in the middle of its work.
  std::this_thread::sleep_for(200us);
  --inside;
}

// Lists the modules, which a link of a new construction needs, and connects
// a new link on module 0 with `callback` registered.
template <typename Callback>
void connect_link_on_first_module(Callback callback, UNUM32* h_cll) {
  PDU_MODULE_ITEM* modules = nullptr;
  ASSERT_EQ(exports.get_module_ids(&modules), PDU_STATUS_NOERROR);
  ASSERT_EQ(exports.destroy_item(reinterpret_cast<PDU_ITEM*>(modules)), PDU_STATUS_NOERROR);
  PDU_FLAG_DATA flags{};
  ASSERT_EQ(exports.create_link(0, nullptr, 2101, nullptr, h_cll, &flags), PDU_STATUS_NOERROR);
  ASSERT_EQ(exports.register_callback(0, *h_cll, callback), PDU_STATUS_NOERROR);
  ASSERT_EQ(exports.connect(0, *h_cll), PDU_STATUS_NOERROR);
}

void use_and_destruct() {
  ASSERT_EQ(exports.construct(nullptr, nullptr), PDU_STATUS_NOERROR);
  PDU_MODULE_ITEM* modules = nullptr;
  ASSERT_EQ(exports.get_module_ids(&modules), PDU_STATUS_NOERROR);
  ASSERT_EQ(modules->NumEntries, 2u);
  ASSERT_EQ(exports.destroy_item(reinterpret_cast<PDU_ITEM*>(modules)), PDU_STATUS_NOERROR);
  for (UNUM32 module : {0u, 1u}) {
    UNUM32 h_cll = 0;
    PDU_FLAG_DATA flags{};
    ASSERT_EQ(exports.create_link(module, nullptr, 2101, nullptr, &h_cll, &flags), PDU_STATUS_NOERROR);
    // Module 1's items stay queued: they go with the library.
    if (module == 0) {
      ASSERT_EQ(exports.register_callback(module, h_cll, on_event), PDU_STATUS_NOERROR);
    }
    ASSERT_EQ(exports.connect(module, h_cll), PDU_STATUS_NOERROR);
  }
  const int before = callbacks;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  uint32_t n = 0;
  for (; (n < 1000 || callbacks < before + 20) && std::chrono::steady_clock::now() < deadline; ++n) {
    const UNUM8 data[1] = {static_cast<UNUM8>(n)};
    fsimBusSend(0, 0x650, 0, data, 1);
    if (n % 8 == 0) std::this_thread::sleep_for(100us);
  }
  ASSERT_GE(callbacks, before + 20);
  // Frames still arriving while the API goes.
  for (uint32_t n = 0; n < 200; ++n) fsimBusSend(0, 0x651, 0, nullptr, 0);
  ASSERT_EQ(exports.destruct(), PDU_STATUS_NOERROR);
  EXPECT_EQ(inside, 0) << "a callback running after PDUDestruct returned";
  EXPECT_EQ(fsimOpenHandleCount(), 0);
  // Released after destruction, as an application shutting down does.
  if (PDU_EVENT_ITEM* item = kept.exchange(nullptr)) {
    EXPECT_EQ(exports.destroy_item(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
  }
  // What is left in the queues goes with the library.
}

// What the callback does to its own link or the API before the application
// destructs and unloads.
enum class OwnTeardown { Disconnect, DestroyLink, Destruct };

std::atomic<OwnTeardown> own_teardown{OwnTeardown::Disconnect};
std::atomic<int> torn_down{-1};
std::atomic<bool> returned{false};

void PDU_CALLCONV tear_down_own(T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll, void*, void*) {
  if (torn_down != -1) return;
  switch (own_teardown.load()) {
    case OwnTeardown::Disconnect:
      torn_down = static_cast<int>(exports.disconnect(h_mod, h_cll));
      break;
    case OwnTeardown::DestroyLink:
      torn_down = static_cast<int>(exports.destroy_link(h_mod, h_cll));
      break;
    case OwnTeardown::Destruct:
      torn_down = static_cast<int>(exports.destruct());
      break;
  }
  // Still in the callback while the application destructs and unloads: a
  // thread that nobody waits for would come back into an unloaded library.
  std::this_thread::sleep_for(20ms);
  returned = true;
}

void tear_down_in_callback_then_destruct(OwnTeardown how) {
  own_teardown = how;
  torn_down = -1;
  returned = false;
  ASSERT_EQ(exports.construct(nullptr, nullptr), PDU_STATUS_NOERROR);
  UNUM32 h_cll = 0;
  connect_link_on_first_module(tear_down_own, &h_cll);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_GT(fsimInject(0, 0x652, 0, nullptr, 0), 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (torn_down == -1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(torn_down, PDU_STATUS_NOERROR);
  // The callback's own PDUDestruct leaves nothing to destruct.
  const T_PDU_ERROR destructed = exports.destruct();
  EXPECT_EQ(destructed, how == OwnTeardown::Destruct ? PDU_ERR_PDUAPI_NOT_CONSTRUCTED : PDU_STATUS_NOERROR);
  EXPECT_TRUE(returned) << "the callback still runs after PDUDestruct returned";
  EXPECT_EQ(fsimOpenHandleCount(), 0);
  PDU_EVENT_ITEM* item = nullptr;
  while (exports.get_event_item(0, h_cll, &item) == PDU_STATUS_NOERROR) {
    EXPECT_EQ(exports.destroy_item(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
  }
}

std::size_t heap_in_use() {
#ifdef VELMORA_COUNTS_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return 0;
#endif
}

TEST(Unload, TheLibraryCanBeUnloadedRightAfterDestruction) {
  constexpr int CYCLES = 6;
  ASSERT_EQ(fsimReset(), 0);
  std::vector<std::size_t> heap_after;
  for (int cycle = 0; cycle < CYCLES; ++cycle) {
    SCOPED_TRACE(cycle);
    velmora::platform::LibraryHandle library = velmora::platform::open_library(LIBRARY_FILE_NAME);
    ASSERT_NE(library, nullptr) << LIBRARY_FILE_NAME;
    find_all(library, exports);
    if (!::testing::Test::HasFatalFailure()) use_and_destruct();
    velmora::platform::close_library(library);
    exports = {};
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The simulated driver's call record belongs to this program.
    fsimRecordClear();
    heap_after.push_back(heap_in_use());
  }
  // Each cycle pools hundreds of item blocks; a cycle that left them behind
  // would grow the heap by far more than this, and every cycle would. The
  // loader and the sanitizer's runtime may grow their own tables once in a
  // while (a busy machine changes when), so the least growth of a cycle is
  // what counts.
  std::size_t least_growth = SIZE_MAX;
  for (std::size_t i = 1; i < heap_after.size(); ++i) {
    const std::size_t growth = heap_after[i] > heap_after[i - 1] ? heap_after[i] - heap_after[i - 1] : 0;
    least_growth = std::min(least_growth, growth);
  }
  EXPECT_LT(least_growth, 4096u) << "every cycle grew the heap by at least " << least_growth << " bytes";
}

TEST(Unload, TheLibraryCanBeUnloadedRightAfterACallbackToreItsLinkDown) {
  ASSERT_EQ(fsimReset(), 0);
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (OwnTeardown how : {OwnTeardown::Disconnect, OwnTeardown::DestroyLink, OwnTeardown::Destruct}) {
      SCOPED_TRACE(::testing::Message() << "cycle " << cycle << ", teardown " << static_cast<int>(how));
      velmora::platform::LibraryHandle library = velmora::platform::open_library(LIBRARY_FILE_NAME);
      ASSERT_NE(library, nullptr) << LIBRARY_FILE_NAME;
      find_all(library, exports);
      if (!::testing::Test::HasFatalFailure()) tear_down_in_callback_then_destruct(how);
      velmora::platform::close_library(library);
      exports = {};
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      fsimRecordClear();
    }
  }
}

// ---- Without PDUDestruct ------------------------------------------------------

// Callbacks of links that the application leaves connected; they call the
// copy of the library that is loaded, which stays where it is while they
// can run.
std::atomic<decltype(&PDUGetEventItem)> left_get_item{nullptr};
std::atomic<decltype(&PDUDestroyItem)> left_destroy_item{nullptr};
std::atomic<int> left_callbacks{0};

void PDU_CALLCONV on_left_event(T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll, void*, void*) {
  ++left_callbacks;
  PDU_EVENT_ITEM* item = nullptr;
  while (left_get_item.load()(h_mod, h_cll, &item) == PDU_STATUS_NOERROR) {
    left_destroy_item.load()(reinterpret_cast<PDU_ITEM*>(item));
  }
  std::this_thread::sleep_for(100us);
}

TEST(UnloadWithoutDestruct, TheLibraryCanBeUnloadedWithLinksConnectedAndCallbacksRunning) {
  ASSERT_EQ(fsimReset(), 0);
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    velmora::platform::LibraryHandle library = velmora::platform::open_library(LIBRARY_FILE_NAME);
    ASSERT_NE(library, nullptr) << LIBRARY_FILE_NAME;
    find_all(library, exports);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    left_get_item = exports.get_event_item;
    left_destroy_item = exports.destroy_item;
    // Where unloading leaves the library loaded (its threads still run),
    // the API of the last cycle is still there.
    const T_PDU_ERROR constructed = exports.construct(nullptr, nullptr);
#ifdef UNLOAD_RELEASES_LINKS
    ASSERT_EQ(constructed, PDU_STATUS_NOERROR);
#else
    ASSERT_TRUE(constructed == PDU_STATUS_NOERROR || constructed == PDU_ERR_SHARING_VIOLATION) << constructed;
#endif
    UNUM32 h_cll = 0;
    connect_link_on_first_module(on_left_event, &h_cll);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const int before = left_callbacks;
    for (uint32_t n = 0; n < 2000; ++n) fsimBusSend(0, 0x660, 0, nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (left_callbacks < before + 3 && std::chrono::steady_clock::now() < deadline) {
      fsimBusSend(0, 0x661, 0, nullptr, 0);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(left_callbacks, before + 3);
    {
      velmora::testing::HangWatch watch("unloading the library without PDUDestruct", 120s);
      velmora::platform::close_library(library);
    }
    exports = {};
#ifdef UNLOAD_RELEASES_LINKS
    // Unloading released the links as PDUDestruct would: the channels are
    // closed and no callback comes any more.
    EXPECT_EQ(fsimOpenHandleCount(), 0);
    const int after = left_callbacks;
    for (uint32_t n = 0; n < 100; ++n) fsimBusSend(0, 0x662, 0, nullptr, 0);
    EXPECT_EQ(left_callbacks, after);
#endif
    fsimRecordClear();
  }
}

// Runs the child program with its arguments through the emulator, if any.
std::optional<int> run_exit_with_links(std::vector<std::string> arguments) {
  std::string program = CHILD_PROGRAM;
  if (!std::string(CHILD_LAUNCHER).empty()) {
    arguments.insert(arguments.begin(), program);
    program = CHILD_LAUNCHER;
  }
  return velmora::testing::run_child(program, arguments, 120s);
}

TEST(ExitWithoutDestruct, AProcessEndsWithLinksConnectedAndCallbacksRunning) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const std::optional<int> status = run_exit_with_links({});
    ASSERT_TRUE(status.has_value()) << "the process did not end";
    EXPECT_EQ(*status, 0);
  }
}

// exit() wherever the application calls it ends the process with the
// status given: from an event callback (whose own thread then runs the
// library's teardown), or while another thread is inside a teardown export
// waiting for a callback that goes on calling the library.
TEST(ExitWithoutDestruct, ExitFromAnyThreadEndsTheProcessWithItsStatus) {
  struct Case {
    const char* ending;
    int status;
  };
  for (const Case& c : {Case{"exit-in-callback", 7}, Case{"exit-in-destruct", 5}, Case{"exit-in-disconnect", 5}}) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(std::string(c.ending) + ", run " + std::to_string(run));
      const std::optional<int> status = run_exit_with_links({c.ending});
      ASSERT_TRUE(status.has_value()) << "the process did not end";
      EXPECT_EQ(*status, c.status);
    }
  }
}

}  // namespace
