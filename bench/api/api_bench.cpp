// The D-PDU API end to end against the simulated driver.
//
// Reception: frames per second on one link from the driver to the
// application (PDUGetEventItem + PDUDestroyItem), the driver's reads paced
// by the reader thread (a flood). Latency: from a frame entering the driver
// to the application's event callback, median and 99th percentile, for
// frames back to back and 1 ms apart.
// Transmission: PDUStartComPrimitive calls per second without and with
// "CP_Loopback".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fendrel_sim.h"
#include "platform.h"
#include "velmora/pdu_api.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frames are flooded in chunks that stay well inside the channel's event
// ring, so that a consumer slower than the reader thread is measured as
// slow rather than cut off.
constexpr uint32_t CHUNK = 4096;
constexpr uint32_t CHUNKS = 50;

using bench::check;
using bench::percentile;

// The API constructed once, with the configuration file in a folder of its
// own, over one channel on a bus of its own with no peer: nothing answers.
void construct_once() {
  static bool constructed = false;
  if (constructed) return;
  auto home = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(std::rand()));
  std::filesystem::create_directories(home);
  velmora::platform::set_env("HOME", home.string().c_str());
  velmora::platform::set_env("USERPROFILE", nullptr);
  check(PDUConstruct(nullptr, nullptr) == PDU_STATUS_NOERROR, "construct");
  constructed = true;
}

struct Link {
  UNUM32 h_mod = 0;
  UNUM32 h_cll = 0;
  int32_t read_handle = -1;
};

void set_param(const Link& link, const char* name, UNUM32 value) {
  UNUM32 id = 0;
  check(PDUGetObjectId(PDU_OBJT_COMPARAM, const_cast<CHAR8*>(name), &id) == 0, "object id");
  PDU_PARAM_ITEM item{PDU_IT_PARAM, id, PDU_PT_UNUM32, 0, &value};
  check(PDUSetComParam(link.h_mod, link.h_cll, &item) == 0, "set ComParam");
}

// A fresh configuration with one channel, its module and a connected link.
Link connected_link(bool loopback, CALLBACKFNC callback = nullptr) {
  construct_once();
  check(fsimConfigClear() == 0, "config clear");
  const int32_t bus = fsimAddBus("bench", 0);
  const int32_t card = fsimAddCard(0x7330130100017ULL, static_cast<uint64_t>(std::rand()), 48, 1, 1);
  check(fsimAddChannel(card, bus, FSIM_CHANNEL_FD, nullptr) == 0, "add channel");
  check(fsimRecordIgnore("fdrReadWait,fdrWrite,fdrWriteSync,qzReadTimer") == 0, "record filter");

  PDU_MODULE_ITEM* modules = nullptr;
  check(PDUGetModuleIds(&modules) == 0, "module ids");
  Link link;
  link.h_mod = modules->NumEntries - 1;  // the newest card's channel
  PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules));
  PDU_FLAG_DATA flags{};
  check(PDUCreateComLogicalLink(link.h_mod, nullptr, 2101, nullptr, &link.h_cll, &flags) == 0, "create link");
  set_param(link, "CP_Baudrate", 1000000);
  set_param(link, "CP_Loopback", loopback ? 1 : 0);
  if (callback) check(PDURegisterEventCallback(link.h_mod, link.h_cll, callback) == 0, "callback");
  check(PDUConnect(link.h_mod, link.h_cll) == 0, "connect");

  int32_t handles[8];
  const int32_t count = fsimOpenHandles(handles, 8);
  for (int32_t i = 0; i < count; ++i) {
    fsimHandleInfo info{};
    if (fsimGetHandleInfo(handles[i], &info) == 0 && !info.init_access) link.read_handle = handles[i];
  }
  check(link.read_handle >= 0, "read handle");
  return link;
}

void close_link(const Link& link) {
  PDUDisconnect(link.h_mod, link.h_cll);
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(link.h_mod, link.h_cll, &item) == 0) PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
  PDUDestroyComLogicalLink(link.h_mod, link.h_cll);
}

// Takes `count` items as an application polling its link would; false when
// they stop coming.
bool take_items(const Link& link, uint32_t count) {
  auto last_progress = Clock::now();
  uint32_t empty = 0;
  for (uint32_t taken = 0; taken < count;) {
    PDU_EVENT_ITEM* item = nullptr;
    if (PDUGetEventItem(link.h_mod, link.h_cll, &item) == PDU_STATUS_NOERROR) {
      benchmark::DoNotOptimize(item->pData);
      PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
      ++taken;
      empty = 0;
      continue;
    }
    // Give the receive thread the store; the clock is read only now and
    // then while the queue is empty.
    std::this_thread::yield();
    if (++empty % 1024 != 0) continue;
    if (empty == 1024) last_progress = Clock::now();
    if (Clock::now() - last_progress > std::chrono::seconds(5)) return false;
  }
  return true;
}

void BM_ApiReception(benchmark::State& state) {
  Link link = connected_link(false);
  uint64_t frames = 0;
  for (auto _ : state) {
    for (uint32_t chunk = 0; chunk < CHUNKS; ++chunk) {
      check(fsimFlood(link.read_handle, CHUNK, 0x123, 0, 8) == 0, "flood");
      if (!take_items(link, CHUNK)) {
        state.SkipWithError("items stopped coming: the receive thread fell behind");
        close_link(link);
        return;
      }
      frames += CHUNK;
    }
  }
  close_link(link);
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_ApiReception)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::atomic<int64_t> callback_at{0};

void PDU_CALLCONV note_callback(T_PDU_EVT, UNUM32, UNUM32, void*, void*) {
  callback_at.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
}

// Frames come back to back (gap 0: the receive thread is still looking
// for the next event when it arrives) or 1 ms apart (it sleeps and must be
// woken, as on a quiet bus).
void BM_CallbackLatency(benchmark::State& state) {
  const auto gap = std::chrono::microseconds(state.range(0));
  Link link = connected_link(false, &note_callback);
  fsimHandleInfo info{};
  check(fsimGetHandleInfo(link.read_handle, &info) == 0, "handle info");
  std::vector<double> micros;
  for (auto _ : state) {
    if (gap.count()) {
      state.PauseTiming();
      std::this_thread::sleep_for(gap);
      state.ResumeTiming();
    }
    callback_at.store(0);
    const auto sent = Clock::now();
    check(fsimInject(info.slot, 0x7E8, 0, nullptr, 8) > 0, "inject");
    int64_t called = 0;
    while ((called = callback_at.load(std::memory_order_acquire)) == 0) {
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::duration(called) - sent.time_since_epoch())
                         .count());
    // The queue is empty again before the next frame, so each frame calls
    // back.
    if (!take_items(link, 1)) {
      state.SkipWithError("item missing");
      break;
    }
  }
  close_link(link);
  if (micros.empty()) return;
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["max_us"] = *std::max_element(micros.begin(), micros.end());
}
BENCHMARK(BM_CallbackLatency)->ArgName("gap_us")->Arg(0)->Arg(1000)->Iterations(5000)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

void BM_StartComPrimitive(benchmark::State& state) {
  const bool loopback = state.range(0) != 0;
  Link link = connected_link(loopback);
  std::vector<UNUM8> data{0x00, 0x00, 0x01, 0x23, 1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t started = 0;
  for (auto _ : state) {
    UNUM32 h_cop = 0;
    if (PDUStartComPrimitive(link.h_mod, link.h_cll, 0x8004, static_cast<UNUM32>(data.size()), data.data(), nullptr,
                             nullptr, &h_cop) != PDU_STATUS_NOERROR) {
      state.SkipWithError("start failed");
      break;
    }
    ++started;
    // Transmit confirmations are taken as the application would.
    if (loopback && (started % 256) == 0) {
      PDU_EVENT_ITEM* item = nullptr;
      while (PDUGetEventItem(link.h_mod, link.h_cll, &item) == 0) PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
    }
  }
  close_link(link);
  state.SetItemsProcessed(static_cast<int64_t>(started));
}
BENCHMARK(BM_StartComPrimitive)->ArgName("loopback")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
