// How long tearing down flooded links takes when their callbacks are slow:
// two links on the simulated bus, each flooded as fast as it is read, with
// callbacks that take 20 ms each (drawing on a screen, say). Each figure is
// the teardown's time over the time of one such callback in the same round:
// a teardown waits for the callbacks running when it begins, and for a
// bounded drain of what the channels still hold, not for one callback per
// buffered frame. Also how many callbacks started once it had begun (0).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fendrel_sim.h"
#include "platform.h"
#include "velmora/pdu_api.h"

namespace {

using bench::check;
using bench::Clock;
using bench::seconds_since;
using namespace std::chrono_literals;

constexpr auto CALLBACK_TIME = 20ms;
constexpr int CALLS_BEFORE = 4;  // per link, before the teardown begins

enum class Teardown { Disconnect, DestroyLink, Destruct };

struct Link {
  UNUM32 h_mod = 0;
  UNUM32 h_cll = 0;
  std::atomic<int> calls{0};
  std::atomic<bool> tearing_down{false};
  std::atomic<int> started_after{0};
  std::atomic<double> callback_seconds{0};
};

void PDU_CALLCONV on_event(T_PDU_EVT, UNUM32 h_mod, UNUM32 h_cll, void* cll_tag, void*) {
  auto* link = static_cast<Link*>(cll_tag);
  if (link->tearing_down) ++link->started_after;
  const auto start = Clock::now();
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(h_mod, h_cll, &item) == PDU_STATUS_NOERROR) {
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
  }
  std::this_thread::sleep_for(CALLBACK_TIME);
  link->callback_seconds = seconds_since(start);
  ++link->calls;
}

void construct_and_list() {
  check(PDUConstruct(nullptr, nullptr) == PDU_STATUS_NOERROR, "construct");
  PDU_MODULE_ITEM* modules = nullptr;
  check(PDUGetModuleIds(&modules) == PDU_STATUS_NOERROR && modules->NumEntries >= 2, "module ids");
  PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules));
}

void connect(Link& link, UNUM32 h_mod) {
  link.h_mod = h_mod;
  PDU_FLAG_DATA flags{};
  check(PDUCreateComLogicalLink(h_mod, nullptr, 2101, &link, &link.h_cll, &flags) == 0, "create link");
  check(PDURegisterEventCallback(h_mod, link.h_cll, on_event) == 0, "register");
  check(PDUConnect(h_mod, link.h_cll) == 0, "connect");
}

// Floods every handle that reads for a link.
void flood() {
  int32_t handles[64];
  const int32_t count = fsimOpenHandles(handles, 64);
  for (int32_t i = 0; i < count; ++i) {
    fsimHandleInfo info{};
    if (fsimGetHandleInfo(handles[i], &info) == 0 && !info.init_access) {
      check(fsimFlood(handles[i], 100000000, 0x300 + static_cast<uint32_t>(i), 0, 8) == 0, "flood");
    }
  }
}

// The links one after the other, or both at once by PDUDestruct.
void tear_down(Teardown how, std::vector<Link>& links) {
  if (how == Teardown::Destruct) {
    for (Link& link : links) link.tearing_down = true;
    check(PDUDestruct() == PDU_STATUS_NOERROR, "destruct");
    return;
  }
  for (Link& link : links) {
    link.tearing_down = true;
    const T_PDU_ERROR result = how == Teardown::Disconnect ? PDUDisconnect(link.h_mod, link.h_cll)
                                                           : PDUDestroyComLogicalLink(link.h_mod, link.h_cll);
    check(result == PDU_STATUS_NOERROR, "teardown");
  }
}

// Back to a constructed API with no link; what stayed queued is released.
void clean_up(Teardown how, std::vector<Link>& links) {
  if (how == Teardown::Destruct) construct_and_list();
  for (Link& link : links) {
    if (how == Teardown::Disconnect) PDUDestroyComLogicalLink(link.h_mod, link.h_cll);
    PDU_EVENT_ITEM* item = nullptr;
    while (PDUGetEventItem(link.h_mod, link.h_cll, &item) == PDU_STATUS_NOERROR) {
      PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
    }
  }
  check(fsimReset() == 0, "driver reset");
}

void one_case(Teardown how, const std::string& name, bench::Table& table) {
  std::vector<Link> links(2);
  connect(links[0], 0);
  connect(links[1], 1);
  flood();
  for (const Link& link : links) {
    while (link.calls < CALLS_BEFORE) std::this_thread::sleep_for(1ms);
  }
  const double callback = std::max(links[0].callback_seconds.load(), links[1].callback_seconds.load());
  const auto start = Clock::now();
  tear_down(how, links);
  const double took = seconds_since(start);
  table.add(name + ", 2 flooded links / one 20 ms callback", took / callback);
  table.add("  " + name + ": callbacks started once it had begun", links[0].started_after + links[1].started_after);
  clean_up(how, links);
}

void one_round(bench::Table& table) {
  one_case(Teardown::Disconnect, "PDUDisconnect", table);
  one_case(Teardown::DestroyLink, "PDUDestroyComLogicalLink", table);
  one_case(Teardown::Destruct, "PDUDestruct", table);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 9, "Teardown of flooded links with slow callbacks.");
  auto home = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(std::rand()));
  std::filesystem::create_directories(home);
  velmora::platform::set_env("HOME", home.string().c_str());
  velmora::platform::set_env("USERPROFILE", nullptr);
  check(fsimReset() == 0, "driver reset");
  construct_and_list();
  bench::run_rounds(rounds, "Teardown / one callback's time, over the rounds:", one_round);
  PDUDestruct();
  return 0;
}
