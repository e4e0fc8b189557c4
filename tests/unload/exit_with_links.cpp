// An application that ends without PDUDestruct, with links connected and
// their callbacks running on a flooded bus. How it ends is its argument:
//   (none)             returns from main: exit status 0;
//   exit-in-callback   a callback calls exit(7): exit status 7;
//   exit-in-destruct   exit(5) while another thread is inside PDUDestruct,
//   exit-in-disconnect or PDUDisconnect, waiting for a callback that keeps
//                      calling the library: exit status 5.
// The test that runs it looks at how the process ended.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fendrel_sim.h"
#include "velmora/pdu_api.h"

namespace {

using namespace std::chrono_literals;

enum class Ending { Return, ExitInCallback, ExitInDestruct, ExitInDisconnect };

Ending ending = Ending::Return;
std::atomic<int> callbacks{0};
// Set by the one callback that calls exit() or stays inside.
std::atomic<bool> held{false};
std::atomic<bool> exiting{false};
std::atomic<long> calls_while_exiting{0};

void take_all(UNUM32 h_mod, UNUM32 h_cll) {
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(h_mod, h_cll, &item) == PDU_STATUS_NOERROR) {
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
  }
}

void PDU_CALLCONV on_event(T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll, void*, void*) {
  const int call = ++callbacks;
  take_all(h_mod, h_cll);
  if (call < 50) return std::this_thread::sleep_for(100us);
  // One thread calls exit(), once: the others go on as they were.
  if (ending == Ending::ExitInCallback && !held.exchange(true)) std::exit(7);
  if (ending != Ending::ExitInDestruct && ending != Ending::ExitInDisconnect) return;
  if (h_mod != 0 || held.exchange(true)) return;
  // Stays inside for good, calling the library while the process ends.
  while (!exiting) std::this_thread::sleep_for(1ms);
  for (;;) {
    take_all(h_mod, h_cll);
    ++calls_while_exiting;
    std::this_thread::yield();
  }
}

#ifdef __ELF__
// Runs at exit after the library's own teardown (registered before the
// library was initialised): the callback goes on calling the library for a
// while there, which must find whatever it uses still in place.
void after_the_library() {
  if (!exiting) return;
  const long target = calls_while_exiting + 1000;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (calls_while_exiting < target && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

// The endings that exit beside a waiting export leave that export's threads
// unjoined on purpose: the process ends with them.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

// Before any shared library's initialisation, so before the library's.
void register_after_the_library() { std::atexit(after_the_library); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const preinit_entry)() = register_after_the_library;
#endif

int fail(const char* what) {
  std::fprintf(stderr, "exit_with_links: %s\n", what);
  return 2;
}

// Floods every handle of the simulated driver that reads for a link.
void flood_read_handles() {
  int32_t handles[64];
  const int32_t count = fsimOpenHandles(handles, 64);
  for (int32_t i = 0; i < count; ++i) {
    fsimHandleInfo info{};
    if (fsimGetHandleInfo(handles[i], &info) == 0 && !info.init_access) {
      fsimFlood(handles[i], 10000000, 0x300 + static_cast<uint32_t>(i), 0, 8);
    }
  }
}

// No handle of the driver is on the bus: a teardown has done its part under
// the API lock and waits for the receive thread.
bool all_off_the_bus() {
  int32_t handles[64];
  const int32_t count = fsimOpenHandles(handles, 64);
  for (int32_t i = 0; i < count; ++i) {
    fsimHandleInfo info{};
    if (fsimGetHandleInfo(handles[i], &info) == 0 && info.on_bus && info.slot == 0) return false;
  }
  return true;
}

bool wait_for(bool (*done)()) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Ending ending_named(const char* name) {
  if (!name) return Ending::Return;
  if (std::strcmp(name, "exit-in-callback") == 0) return Ending::ExitInCallback;
  if (std::strcmp(name, "exit-in-destruct") == 0) return Ending::ExitInDestruct;
  if (std::strcmp(name, "exit-in-disconnect") == 0) return Ending::ExitInDisconnect;
  std::fprintf(stderr, "exit_with_links: unknown ending %s\n", name);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  ending = ending_named(argc > 1 ? argv[1] : nullptr);
  if (fsimReset() != 0) return fail("driver reset");
  if (PDUConstruct(nullptr, nullptr) != PDU_STATUS_NOERROR) return fail("construct");
  PDU_MODULE_ITEM* modules = nullptr;
  if (PDUGetModuleIds(&modules) != PDU_STATUS_NOERROR || modules->NumEntries < 2) return fail("modules");
  PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules));
  UNUM32 first_link = 0;
  for (UNUM32 module : {0u, 1u}) {
    UNUM32 h_cll = 0;
    PDU_FLAG_DATA flags{};
    if (PDUCreateComLogicalLink(module, nullptr, 2101, nullptr, &h_cll, &flags) != PDU_STATUS_NOERROR) {
      return fail("create link");
    }
    if (module == 0) first_link = h_cll;
    if (PDURegisterEventCallback(module, h_cll, on_event) != PDU_STATUS_NOERROR) return fail("register");
    if (PDUConnect(module, h_cll) != PDU_STATUS_NOERROR) return fail("connect");
  }
  flood_read_handles();
  if (!wait_for([] { return callbacks >= 50; })) return fail("no callbacks");
  switch (ending) {
    case Ending::Return:
      // Callbacks still running, and no PDUDestruct.
      return 0;
    case Ending::ExitInCallback:
      for (;;) std::this_thread::sleep_for(1s);  // until a callback ends the process
    case Ending::ExitInDestruct:
    case Ending::ExitInDisconnect:
      break;
  }
  if (!wait_for([] { return held.load(); })) return fail("no callback stayed");
  // Never joined: exit() ends the process with the thread inside the export.
  std::thread([first_link] {
    if (ending == Ending::ExitInDestruct) PDUDestruct();
    else PDUDisconnect(0, first_link);
  }).detach();
  if (!wait_for(all_off_the_bus)) return fail("the teardown did not take the link off the bus");
  exiting = true;
  std::exit(5);
}
