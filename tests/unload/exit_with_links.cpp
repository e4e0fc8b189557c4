// An application that ends without PDUDestruct, with links connected and
// their callbacks running on a flooded bus: it returns from main, and the
// process must end cleanly. Exit status 0 when it got that far; the test
// that runs it looks at how the process ended.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "fendrel_sim.h"
#include "velmora/pdu_api.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> callbacks{0};

void PDU_CALLCONV on_event(T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll, void*, void*) {
  ++callbacks;
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(h_mod, h_cll, &item) == PDU_STATUS_NOERROR) {
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
  }
  std::this_thread::sleep_for(100us);
}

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

}  // namespace

int main() {
  if (fsimReset() != 0) return fail("driver reset");
  if (PDUConstruct(nullptr, nullptr) != PDU_STATUS_NOERROR) return fail("construct");
  PDU_MODULE_ITEM* modules = nullptr;
  if (PDUGetModuleIds(&modules) != PDU_STATUS_NOERROR || modules->NumEntries < 2) return fail("modules");
  PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules));
  for (UNUM32 module : {0u, 1u}) {
    UNUM32 h_cll = 0;
    PDU_FLAG_DATA flags{};
    if (PDUCreateComLogicalLink(module, nullptr, 2101, nullptr, &h_cll, &flags) != PDU_STATUS_NOERROR) {
      return fail("create link");
    }
    if (PDURegisterEventCallback(module, h_cll, on_event) != PDU_STATUS_NOERROR) return fail("register");
    if (PDUConnect(module, h_cll) != PDU_STATUS_NOERROR) return fail("connect");
  }
  flood_read_handles();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (callbacks < 50) {
    if (std::chrono::steady_clock::now() > deadline) return fail("no callbacks");
    std::this_thread::sleep_for(1ms);
  }
  // Callbacks still running, and no PDUDestruct.
  return 0;
}
