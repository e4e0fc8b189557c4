// The D-PDU API end to end against the simulated driver, through the exports
// only, each figure a ratio to the driver used directly in the same round.
//
// Eight channels, each on a bus of its own with no peer, each with a
// connected link; beside each link a raw handle on the same channel for the
// baselines. The driver floods a handle as fast as it is read.
//   - reception per link, bursts: 50 floods of 4096 frames on one link, each
//     taken by the application (PDUGetEventItem + PDUDestroyItem) before the
//     next, over the raw fdrReadWait loop, raw and API in turn;
//   - reception per link, 1 M flood: what the application receives of one
//     flood of 1 M frames, over the raw loop reading 1 M; frames that never
//     arrive are counted as lost;
//   - live reception on 1 / 2 / 4 / 8 links at once, one application thread
//     per link, aggregate API over aggregate raw loops on as many handles;
//   - draining queues pre-filled with 16384 items per link on all 8 links by
//     1 / 2 / 4 / 8 application threads, all started before the clock,
//     aggregate items per second (and over the raw loop of one handle);
//   - callback latency, frames 1 ms apart, sent by a thread that sleeps in
//     between, from the frame entering the driver to the link's callback,
//     over the wake-up of a thread blocked in fdrReadWait (median and p99;
//     the raw figures in microseconds too);
//   - idle processor time per connected link over that of a plain loop of
//     50 ms fdrReadWait calls on an idle handle.
// Transmission: PDUStartComPrimitive without "CP_Loopback" over fdrWrite.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fendrel_sim.h"
#include "platform.h"
#include "raw_driver.h"
#include "velmora/pdu_api.h"

namespace {

using bench::check;
using bench::Clock;
using bench::percentile;
using bench::seconds_since;

constexpr int LINKS = 8;
constexpr uint32_t BURST_CHUNK = 4096;
constexpr uint32_t BURST_CHUNKS = 50;
constexpr uint32_t SUSTAINED = 1000000;
constexpr uint32_t LIVE_PER_LINK = 100000;
constexpr uint32_t PREFILL = 16384;      // items queued per link for the drain
constexpr uint32_t PREFILL_CHUNK = 4096;  // flooded at a time: the ring holds it
constexpr int LATENCY_SAMPLES = 200;
constexpr auto LATENCY_GAP = std::chrono::microseconds(1000);
constexpr auto IDLE_PERIOD = std::chrono::milliseconds(500);
constexpr uint32_t STARTS = 50000;
// Items that stop coming for this long after their flood was read are lost.
constexpr auto GIVE_UP = std::chrono::milliseconds(300);

struct Link {
  UNUM32 h_mod = 0;
  UNUM32 h_cll = 0;
  int32_t slot = 0;
  int32_t read_handle = -1;  // the link's channel's read handle
  int32_t raw = -1;          // a handle of the same channel, read directly
};

void set_param(const Link& link, const char* name, UNUM32 value) {
  UNUM32 id = 0;
  check(PDUGetObjectId(PDU_OBJT_COMPARAM, const_cast<CHAR8*>(name), &id) == 0, "object id");
  PDU_PARAM_ITEM item{PDU_IT_PARAM, id, PDU_PT_UNUM32, 0, &value};
  check(PDUSetComParam(link.h_mod, link.h_cll, &item) == 0, "set ComParam");
}

// The read handle that the library's channel opened on the slot.
int32_t read_handle_of(int32_t slot, const std::vector<Link>& raw_known) {
  int32_t handles[64];
  const int32_t count = fsimOpenHandles(handles, 64);
  for (int32_t i = 0; i < count; ++i) {
    fsimHandleInfo info{};
    if (fsimGetHandleInfo(handles[i], &info) != 0 || info.slot != slot || info.init_access) continue;
    bool raw = false;
    for (const auto& l : raw_known) raw = raw || l.raw == handles[i];
    if (!raw) return handles[i];
  }
  return -1;
}

// The API constructed with its configuration file in a folder of its own,
// over eight channels with a connected link each.
std::vector<Link> set_up() {
  auto home = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(std::rand()));
  std::filesystem::create_directories(home);
  velmora::platform::set_env("HOME", home.string().c_str());
  velmora::platform::set_env("USERPROFILE", nullptr);
  check(fsimConfigClear() == 0, "config clear");
  const int32_t card = fsimAddCard(0x7330130100017ULL, 4711, 48, 1, 1);
  for (int i = 0; i < LINKS; ++i) {
    const int32_t bus = fsimAddBus(("bench" + std::to_string(i)).c_str(), 0);
    check(fsimAddChannel(card, bus, FSIM_CHANNEL_FD, nullptr) == i, "add channel");
  }
  check(fsimRecordIgnore("fdrReadWait,fdrWrite,fdrWriteSync,qzReadTimer") == 0, "record filter");
  check(PDUConstruct(nullptr, nullptr) == PDU_STATUS_NOERROR, "construct");
  PDU_MODULE_ITEM* modules = nullptr;
  check(PDUGetModuleIds(&modules) == 0 && modules->NumEntries == LINKS, "module ids");
  std::vector<Link> links(LINKS);
  for (int i = 0; i < LINKS; ++i) {
    Link& link = links[static_cast<std::size_t>(i)];
    link.h_mod = modules->pModuleData[i].hMod;
    link.slot = i;  // modules follow the channels, channels the slots
    PDU_FLAG_DATA flags{};
    check(PDUCreateComLogicalLink(link.h_mod, nullptr, 2101, nullptr, &link.h_cll, &flags) == 0, "create link");
    set_param(link, "CP_Baudrate", 1000000);
    set_param(link, "CP_Loopback", 0);
    check(PDUConnect(link.h_mod, link.h_cll) == 0, "connect");
    link.read_handle = read_handle_of(link.slot, links);
    check(link.read_handle >= 0, "read handle");
    link.raw = fdrOpenChannel(link.slot, 0x560);
    uint32_t off = 0;
    check(link.raw >= 0 && fdrIoCtl(link.raw, 32, &off, 4) == 0 && fdrBusOn(link.raw) == 0, "raw handle");
  }
  PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules));
  return links;
}

// Takes whatever is queued, without waiting.
uint64_t drain(const Link& link) {
  uint64_t taken = 0;
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(link.h_mod, link.h_cll, &item) == PDU_STATUS_NOERROR) {
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
    ++taken;
  }
  return taken;
}

// A figure that lost frames may leave late items and a lost-events notice
// behind; connecting the link again starts afresh, so that they do not count
// in the next figure.
void reconnect(const Link& link) {
  PDUDisconnect(link.h_mod, link.h_cll);
  drain(link);
  check(PDUConnect(link.h_mod, link.h_cll) == 0, "reconnect");
}

struct Taken {
  uint64_t received = 0;
  Clock::time_point last{};  // when the last item was taken
};

// Takes items of the link as an application polling it would, until
// `expected` have come or, once its flood has been read, none came for a
// while (the rest is lost).
Taken take(const Link& link, uint64_t expected) {
  Taken t;
  t.last = Clock::now();
  uint32_t empty = 0;
  while (t.received < expected) {
    PDU_EVENT_ITEM* item = nullptr;
    if (PDUGetEventItem(link.h_mod, link.h_cll, &item) == PDU_STATUS_NOERROR) {
      // Frames only: the item that stands for lost ones is no frame.
      t.received += item->ItemType == PDU_IT_RESULT;
      PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
      empty = 0;
      continue;
    }
    // The clock is read when the queue runs dry, not for every item.
    if (empty++ == 0) t.last = Clock::now();
    std::this_thread::yield();  // the receive thread may need this core
    if (empty % 1024 != 0) continue;
    if (fsimFloodRemaining(link.read_handle) == 0 && Clock::now() - t.last > GIVE_UP) break;
  }
  if (t.received == expected) t.last = Clock::now();
  return t;
}

void bursts(const Link& link, bench::Table& table) {
  double raw_seconds = 0, api_seconds = 0;
  uint64_t received = 0;
  for (uint32_t c = 0; c < BURST_CHUNKS; ++c) {
    raw_seconds += bench::raw_read_seconds(link.raw, BURST_CHUNK);
    const auto start = Clock::now();
    check(fsimFlood(link.read_handle, BURST_CHUNK, 0x123, 0, 8) == 0, "flood");
    const Taken t = take(link, BURST_CHUNK);
    api_seconds += std::chrono::duration<double>(t.last - start).count();
    received += t.received;
  }
  const double frames = BURST_CHUNK * BURST_CHUNKS;
  table.add("reception per link, bursts: API / raw", (received / api_seconds) / (frames / raw_seconds));
  table.add("  raw loop, M frames/s", frames / raw_seconds / 1e6);
  table.add("  lost in bursts, % of frames", 100.0 * (frames - received) / frames);
  if (received != frames) reconnect(link);
}

void flood(const Link& link, bench::Table& table) {
  const double raw_seconds = bench::raw_read_seconds(link.raw, SUSTAINED);
  const auto start = Clock::now();
  check(fsimFlood(link.read_handle, SUSTAINED, 0x123, 0, 8) == 0, "flood");
  const Taken t = take(link, SUSTAINED);
  const double seconds = std::chrono::duration<double>(t.last - start).count();
  table.add("reception per link, 1 M flood: API / raw", (t.received / seconds) / (SUSTAINED / raw_seconds));
  table.add("  lost in the flood, % of frames", 100.0 * (SUSTAINED - t.received) / SUSTAINED);
  if (t.received != SUSTAINED) reconnect(link);
}

// Runs body(i) for i in [0, count) on threads of their own, all at once,
// and then `meanwhile` on the calling thread before joining them.
template <class Body, class Meanwhile>
void on_threads(int count, Body body, Meanwhile meanwhile) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
  meanwhile();
  for (auto& t : threads) t.join();
}

template <class Body>
void on_threads(int count, Body body) {
  on_threads(count, body, [] {});
}

void live(const std::vector<Link>& links, int count, bench::Table& table) {
  std::vector<double> raw_seconds(static_cast<std::size_t>(count));
  on_threads(count, [&](int i) {
    raw_seconds[static_cast<std::size_t>(i)] = bench::raw_read_seconds(links[static_cast<std::size_t>(i)].raw, LIVE_PER_LINK);
  });
  const double raw_rate = count * double(LIVE_PER_LINK) / *std::max_element(raw_seconds.begin(), raw_seconds.end());

  std::vector<Taken> taken(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    check(fsimFlood(links[static_cast<std::size_t>(i)].read_handle, LIVE_PER_LINK, 0x123, 0, 8) == 0, "flood");
  }
  on_threads(count, [&](int i) { taken[static_cast<std::size_t>(i)] = take(links[static_cast<std::size_t>(i)], LIVE_PER_LINK); });
  uint64_t received = 0;
  auto last = start;
  for (int i = 0; i < count; ++i) {
    received += taken[static_cast<std::size_t>(i)].received;
    last = std::max(last, taken[static_cast<std::size_t>(i)].last);
    if (taken[static_cast<std::size_t>(i)].received != LIVE_PER_LINK) reconnect(links[static_cast<std::size_t>(i)]);
  }
  const std::string n = std::to_string(count);
  table.add("live reception, " + n + " link(s): API / raw, aggregate",
            received / std::chrono::duration<double>(last - start).count() / raw_rate);
  table.add("  lost on " + n + " link(s), % of frames", 100.0 * (count * double(LIVE_PER_LINK) - received) / (count * double(LIVE_PER_LINK)));
}

// Floods every link and waits until its receive thread has queued it all,
// a ring's worth at a time so that no receive thread falls behind its
// reader: each flood read, and a short settling time for the last batch.
void prefill(const std::vector<Link>& links, uint32_t id) {
  for (uint32_t queued = 0; queued < PREFILL; queued += PREFILL_CHUNK) {
    for (const auto& link : links) check(fsimFlood(link.read_handle, PREFILL_CHUNK, id, 0, 8) == 0, "flood");
    for (const auto& link : links) check(fsimFloodWait(link.read_handle, 60000) == 0, "flood wait");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool is_frame_of(const PDU_EVENT_ITEM& item, uint32_t id) {
  if (item.ItemType != PDU_IT_RESULT) return false;
  const UNUM8* bytes = static_cast<const PDU_RESULT_DATA*>(item.pData)->pDataBytes;
  return (uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3]) == id;
}

struct Drained {
  uint64_t items = 0;
  uint64_t frames = 0;  // of them, frames with the identifier asked about
};

Drained drain_counting(const Link& link, uint32_t id) {
  Drained drained;
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(link.h_mod, link.h_cll, &item) == PDU_STATUS_NOERROR) {
    ++drained.items;
    drained.frames += is_frame_of(*item, id);
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
  }
  return drained;
}

// Each pre-fill floods frames of an identifier of its own, so that what its
// drain counts as short cannot be made up, or overdrawn, by items that an
// earlier figure left late in the queues or by the lost-events item.
uint32_t next_prefill_id() {
  static uint32_t id = 0x7FF;
  id = id == 0x7FF ? 0x100 : id + 1;
  return id;
}

// The clock starts once every thread is running and stops when the last
// one has taken its last item: what is measured is draining, not starting threads, which
// on a virtual machine can take as long as a thread's share of the work.
void drains(const std::vector<Link>& links, double raw_rate, bench::Table& table) {
  for (int threads : {1, 2, 4, 8}) {
    const uint32_t id = next_prefill_id();
    for (const auto& link : links) drain(link);
    prefill(links, id);
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> frames{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point start{};
    std::vector<Clock::time_point> ends(static_cast<std::size_t>(threads));
    on_threads(threads, [&](int t) {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      Drained mine;
      for (std::size_t i = static_cast<std::size_t>(t); i < links.size(); i += static_cast<std::size_t>(threads)) {
        const Drained drained = drain_counting(links[i], id);
        mine.items += drained.items;
        mine.frames += drained.frames;
      }
      ends[static_cast<std::size_t>(t)] = Clock::now();
      total += mine.items;
      frames += mine.frames;
    }, [&] {
      while (ready.load() < threads) std::this_thread::yield();
      start = Clock::now();
      go.store(true, std::memory_order_release);
    });
    const auto end = *std::max_element(ends.begin(), ends.end());
    const double rate = total.load() / std::chrono::duration<double>(end - start).count();
    const std::string n = std::to_string(threads);
    table.add("drain of 8 pre-filled queues, " + n + " thread(s), M items/s", rate / 1e6);
    table.add("  " + n + " thread(s) / raw loop of one handle", rate / raw_rate);
    table.add("  " + n + " thread(s): items short of the " + std::to_string(PREFILL * LINKS) + " queued",
              double(PREFILL * LINKS) - double(frames.load()));
  }
}

std::atomic<int64_t> callback_at{0};

void PDU_CALLCONV note_callback(T_PDU_EVT, UNUM32, UNUM32, void*, void*) {
  callback_at.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
}

void latency(const Link& link, bench::Table& table) {
  auto raw = bench::raw_wakeups(link.raw, LATENCY_SAMPLES, LATENCY_GAP);
  check(PDURegisterEventCallback(link.h_mod, link.h_cll, &note_callback) == 0, "register callback");
  auto micros = bench::latencies(link.read_handle, LATENCY_SAMPLES, LATENCY_GAP, [&link] {
    // Waits without keeping a processor busy, so that the threads woken by
    // the frame find the machine as on a quiet bus.
    int64_t called = 0;
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while ((called = callback_at.load(std::memory_order_acquire)) == 0 && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    check(called != 0, "callback");
    callback_at.store(0);
    // The queue is empty again before the next frame, so each frame calls
    // back.
    check(take(link, 1).received == 1, "item after callback");
    return Clock::time_point(Clock::duration(called));
  });
  check(PDURegisterEventCallback(link.h_mod, link.h_cll, nullptr) == 0, "unregister callback");
  const double raw_p99 = percentile(raw, 0.99);
  table.add("callback latency 1 ms apart, median: API / raw wake-up", percentile(micros, 0.5) / percentile(raw, 0.5));
  table.add("callback latency 1 ms apart, p99: API / raw wake-up", percentile(micros, 0.99) / raw_p99);
  table.add("  raw wake-up median, us", percentile(raw, 0.5));
  table.add("  raw wake-up p99, us", raw_p99);
}

// Processor time of the whole process over the period, as a share of one
// core, while body runs on `threads` threads (none: the process idles).
template <class Body>
double busy_share(int threads, Body body) {
  std::atomic<bool> stop{false};
  const double cpu = bench::process_cpu_seconds();
  const auto start = Clock::now();
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) running.emplace_back([&, i] { body(i, stop); });
  std::this_thread::sleep_for(IDLE_PERIOD);
  stop.store(true);
  for (auto& t : running) t.join();
  return (bench::process_cpu_seconds() - cpu) / seconds_since(start);
}

void idle(const std::vector<Link>& links, bench::Table& table) {
  const double links_only = busy_share(0, [](int, std::atomic<bool>&) {});
  const double with_loops = busy_share(LINKS, [&](int i, std::atomic<bool>& stop) {
    int32_t id = 0;
    uint8_t data[64];
    uint32_t length = 0, flags = 0, time = 0;
    while (!stop.load()) fdrReadWait(links[static_cast<std::size_t>(i)].raw, &id, data, &length, &flags, &time, 50);
  });
  const double per_link = links_only / LINKS;
  const double per_loop = std::max(with_loops - links_only, 1e-9) / LINKS;
  table.add("idle CPU per connected link / plain 50 ms fdrReadWait loop", per_link / per_loop);
  table.add("  idle CPU per connected link, % of a core", 100 * per_link);
  table.add("  plain 50 ms fdrReadWait loop, % of a core", 100 * per_loop);
}

void transmission(const Link& link, bench::Table& table) {
  const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto start = Clock::now();
  for (uint32_t i = 0; i < STARTS; ++i) check(fdrWrite(link.raw, 0x123, payload, 8, 0) == 0, "raw write");
  const double raw_rate = STARTS / seconds_since(start);
  std::vector<UNUM8> data{0x00, 0x00, 0x01, 0x23, 1, 2, 3, 4, 5, 6, 7, 8};
  start = Clock::now();
  for (uint32_t i = 0; i < STARTS; ++i) {
    UNUM32 h_cop = 0;
    check(PDUStartComPrimitive(link.h_mod, link.h_cll, 0x8004, static_cast<UNUM32>(data.size()), data.data(), nullptr,
                               nullptr, &h_cop) == PDU_STATUS_NOERROR,
          "start ComPrimitive");
  }
  table.add("PDUStartComPrimitive without loopback / raw fdrWrite", STARTS / seconds_since(start) / raw_rate);
}

void one_round(const std::vector<Link>& links, bench::Table& table) {
  const Link& first = links.front();
  bursts(first, table);
  flood(first, table);
  for (int count : {1, 2, 4, 8}) live(links, count, table);
  drains(links, BURST_CHUNK / bench::raw_read_seconds(first.raw, BURST_CHUNK), table);
  latency(first, table);
  idle(links, table);
  transmission(first, table);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 9, "The D-PDU API against the simulated driver.");
  const auto links = set_up();
  bench::run_rounds(rounds, "D-PDU API / raw driver, over the rounds (ratios unless stated; lost shares in %):",
                    [&](bench::Table& table) { one_round(links, table); });
  for (const auto& link : links) {
    PDUDisconnect(link.h_mod, link.h_cll);
    drain(link);
    PDUDestroyComLogicalLink(link.h_mod, link.h_cll);
    fdrClose(link.raw);
  }
  PDUDestruct();
  return 0;
}
