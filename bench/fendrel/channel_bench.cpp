// Throughput of the channel layer against the simulated driver.
//
// Reception: frames per second from the driver through the reader thread and
// the event channel to one receiver, beside a loop that calls fdrReadWait on
// the same driver directly. The driver floods the read handle as fast as it
// is read, so the reader thread outruns any real bus; "missed" counts frames
// that the ring overwrote before the receiver took them (0 while it keeps
// up), and they are not counted as received. Transmission: write calls per
// second without and with a transmit report.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fendrel.h"
#include "platform.h"
#include "read_thread.h"
#include "bench_support.h"
#include "fendrel_sim.h"

namespace {

constexpr uint32_t BATCH = 200000;

using bench::check;
using bench::percentile;

// One channel on a bus of its own, no peer: nothing answers our frames.
void lone_channel() {
  check(fendrel::initialize_library().ok(), "driver binding");
  check(fsimConfigClear() == 0, "config clear");
  int32_t bus = fsimAddBus("bench", 0);
  int32_t card = fsimAddCard(0x7330130100017ull, 1, 48, 1, 1);
  check(fsimAddChannel(card, bus, FSIM_CHANNEL_FD, nullptr) == 0, "add channel");
  check(fsimRecordIgnore("fdrReadWait,fdrWrite,fdrWriteSync,qzReadTimer,fdrRead") == 0, "record filter");
}

void BM_RawReadWait(benchmark::State& state) {
  lone_channel();
  int32_t handle = fdrOpenChannel(0, 0x560);
  check(handle >= 0 && fdrBusOn(handle) == 0, "open");
  int32_t id = 0;
  uint8_t data[64];
  uint32_t length = 0, flags = 0, time = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    check(fsimFlood(handle, BATCH, 0x123, 0, 8) == 0, "flood");
    for (uint32_t i = 0; i < BATCH; ++i) {
      int32_t status = fdrReadWait(handle, &id, data, &length, &flags, &time, 50);
      if (status == 0) ++frames;
      benchmark::DoNotOptimize(data);
    }
  }
  fdrClose(handle);
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_RawReadWait)->UseRealTime()->Unit(benchmark::kMillisecond);

// After a reset the primary handle is 0 and the read handle 1.
constexpr int32_t READ_HANDLE = 1;

struct OnBus {
  fendrel::CanChannel channel;
  fendrel::CanEventReceiver receiver;
};

// The lone channel opened and on the bus, with the receiver of its events.
OnBus lone_channel_on_bus() {
  lone_channel();
  auto channel = fendrel::CanChannel::open(0, true, true, false, false, false, 1);
  check(channel.ok(), "channel open");
  auto receiver = channel->bus_on();
  check(receiver.ok(), "bus on");
  return {std::move(channel).value(), std::move(receiver).value()};
}

void BM_ChannelReception(benchmark::State& state) {
  auto [channel, receiver] = lone_channel_on_bus();
  // The receiver runs at the reader thread's priority, so that what is
  // measured is the layer and not how the scheduler treats two priorities
  // on a busy machine (a refusal leaves it as it is).
  velmora::platform::set_current_thread_priority(fendrel::READ_THREAD_PRIORITY);
  uint64_t received = 0, missed = 0;
  for (auto _ : state) {
    check(fsimFlood(READ_HANDLE, BATCH, 0x123, 0, 8) == 0, "flood");
    uint64_t seen = 0;
    while (seen < BATCH) {
      auto event = receiver.recv();
      if (event.ok()) {
        ++seen;
        ++received;
        benchmark::DoNotOptimize(event.value());
      } else if (event.error().kind == fendrel::RecvErrorKind::Lagged) {
        missed += event.error().missed;
        seen += event.error().missed;
      } else {
        check(false, "event channel closed");
      }
    }
  }
  // Frames that reached the receiver; frames overwritten before it took them
  // (it did not keep up) are counted apart.
  state.SetItemsProcessed(static_cast<int64_t>(received));
  state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK(BM_ChannelReception)->UseRealTime()->Unit(benchmark::kMillisecond);

// From a frame entering the driver to the receiver holding its event, for
// frames back to back (gap 0) or 1 ms apart (the reader thread sleeps and
// must be woken; the receiver is already looking when the frame comes): the
// channel layer's share of the library's callback latency.
void BM_ChannelLatency(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto gap = std::chrono::microseconds(state.range(0));
  auto [channel, receiver] = lone_channel_on_bus();
  std::vector<double> micros;
  for (auto _ : state) {
    if (gap.count()) {
      state.PauseTiming();
      std::this_thread::sleep_for(gap);
      state.ResumeTiming();
    }
    const auto sent = Clock::now();
    check(fsimInjectHandle(READ_HANDLE, 0x7E8, 0, nullptr, 8) > 0, "inject");
    auto event = receiver.recv();
    const auto got = Clock::now();
    check(event.ok(), "event");
    micros.push_back(std::chrono::duration<double, std::micro>(got - sent).count());
  }
  if (micros.empty()) return;
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_ChannelLatency)->ArgName("gap_us")->Arg(0)->Arg(1000)->Iterations(5000)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

void BM_Write(benchmark::State& state) {
  const bool report = state.range(0) != 0;
  lone_channel();
  auto channel = fendrel::CanChannel::open(0, true, true, false, false, false, 1);
  check(channel.ok(), "channel open");
  check(channel->set_bus_params(-1).ok(), "bus params");
  auto receiver = channel->bus_on();
  check(receiver.ok(), "bus on");
  const std::vector<uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t tag = 0;
  for (auto _ : state) {
    auto result = channel->write(0x123, data, 0, report, tag++);
    if (!result.ok()) state.SkipWithError("write failed");
    if (report) benchmark::DoNotOptimize(receiver->try_recv());  // keep the receiver current
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Write)->Arg(0)->ArgName("report")->Arg(1);

}  // namespace

BENCHMARK_MAIN();
