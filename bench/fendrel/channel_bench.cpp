// The channel layer against the simulated driver, each figure a ratio to the
// driver used directly in the same round.
//
// Reception: frames per second from the driver through the reader thread and
// the event channel to one receiver, over frames per second of a loop calling
// fdrReadWait on a handle of the same channel. The driver floods a handle as
// fast as it is read, so the reader outruns any real bus.
//   - burst: 50 floods of 4096 frames, each taken before the next; the ring
//     holds them all, so nothing should be lost;
//   - sustained: one flood of 1 M frames; the receiver loses what the ring
//     overwrites before it takes it, and what it lost is counted.
// Frames the receiver lost are not counted as received; the lost share is
// printed as a figure of its own.
// Latency: frames 1 ms apart, sent by a thread that sleeps in between, from
// the frame entering the driver to the receiver holding its event, over the
// wake-up of a thread blocked in fdrReadWait (median and 99th percentile; the
// raw figures in microseconds too).
// Transmission: write() without a report over fdrWrite on a raw handle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fendrel.h"
#include "fendrel_sim.h"
#include "platform.h"
#include "raw_driver.h"
#include "read_thread.h"

namespace {

using bench::check;
using bench::Clock;
using bench::percentile;
using bench::seconds_since;

constexpr uint32_t BURST_CHUNK = 4096;
constexpr uint32_t BURST_CHUNKS = 50;
constexpr uint32_t SUSTAINED = 1000000;
constexpr int LATENCY_SAMPLES = 200;
constexpr auto LATENCY_GAP = std::chrono::microseconds(1000);
constexpr uint32_t WRITES = 100000;

// After a reset the channel's primary handle is 0, its read handle 1, and
// the raw handle opened next 2.
constexpr int32_t READ_HANDLE = 1;

struct Setup {
  fendrel::CanChannel channel;
  fendrel::CanEventReceiver receiver;
  int32_t raw = -1;  // a handle of the same channel, read directly
};

// One channel on a bus of its own, no peer: nothing answers our frames.
Setup set_up() {
  check(fendrel::initialize_library().ok(), "driver binding");
  check(fsimConfigClear() == 0, "config clear");
  const int32_t bus = fsimAddBus("bench", 0);
  const int32_t card = fsimAddCard(0x7330130100017ull, 1, 48, 1, 1);
  check(fsimAddChannel(card, bus, FSIM_CHANNEL_FD, nullptr) == 0, "add channel");
  check(fsimRecordIgnore("fdrReadWait,fdrWrite,fdrWriteSync,qzReadTimer,fdrRead") == 0, "record filter");
  auto channel = fendrel::CanChannel::open(0, true, true, false, false, false, 1);
  check(channel.ok(), "channel open");
  check(channel->set_bus_params(-1).ok(), "bus params");
  auto receiver = channel->bus_on();
  check(receiver.ok(), "bus on");
  const int32_t raw = fdrOpenChannel(0, 0x560);
  uint32_t off = 0;
  check(raw >= 0 && fdrIoCtl(raw, 32, &off, 4) == 0 && fdrBusOn(raw) == 0, "raw handle");
  return {std::move(channel).value(), std::move(receiver).value(), raw};
}

double raw_rate(int32_t handle, uint32_t frames) { return frames / bench::raw_read_seconds(handle, frames); }

struct Reception {
  double rate = 0;     // frames received per second
  uint64_t lost = 0;   // frames the ring overwrote before the receiver took them
};

// Takes `frames` events (received or reported lost) from the receiver; the
// time point of the first, when asked for.
void take(fendrel::CanEventReceiver& receiver, uint64_t frames, uint64_t& received, uint64_t& lost,
          Clock::time_point* first = nullptr) {
  uint64_t seen = 0;
  while (seen < frames) {
    auto event = receiver.recv();
    if (first && seen == 0) *first = Clock::now();
    if (event.ok()) {
      ++seen;
      ++received;
    } else if (event.error().kind == fendrel::RecvErrorKind::Lagged) {
      seen += event.error().missed;
      lost += event.error().missed;
    } else {
      check(false, "event channel closed");
    }
  }
}

Reception channel_rate(Setup& s, uint32_t frames) {
  uint64_t received = 0, lost = 0;
  const auto start = Clock::now();
  check(fsimFlood(READ_HANDLE, frames, 0x123, 0, 8) == 0, "flood");
  take(s.receiver, frames, received, lost);
  return {received / seconds_since(start), lost};
}

// Bursts that the ring holds, each taken before the next, raw and channel
// in turn so that both meet the same machine. The raw loop finds its flood
// waiting; the channel's reader thread sleeps in the driver when the flood
// comes, and the receiver may have gone to sleep too. How long the first
// event takes shows what those wake-ups cost, and a raw loop that is itself
// blocked in the driver when its burst comes gives a second baseline that
// pays one wake-up too.
void bursts(Setup& s, bench::Table& table) {
  double raw_seconds = 0, raw_woken_seconds = 0, channel_seconds = 0;
  uint64_t received = 0, lost = 0;
  std::vector<double> first_micros;
  for (uint32_t c = 0; c < BURST_CHUNKS; ++c) {
    raw_seconds += BURST_CHUNK / raw_rate(s.raw, BURST_CHUNK);
    raw_woken_seconds += bench::raw_woken_read_seconds(s.raw, BURST_CHUNK);
    const auto start = Clock::now();
    Clock::time_point first{};
    check(fsimFlood(READ_HANDLE, BURST_CHUNK, 0x123, 0, 8) == 0, "flood");
    take(s.receiver, BURST_CHUNK, received, lost, &first);
    channel_seconds += seconds_since(start);
    first_micros.push_back(std::chrono::duration<double, std::micro>(first - start).count());
  }
  const double raw = BURST_CHUNK * BURST_CHUNKS / raw_seconds;
  table.add("reception, bursts of 4096: channel / raw", received / channel_seconds / raw);
  table.add("  raw loop, M frames/s", raw / 1e6);
  table.add("  lost in bursts, % of frames", 100.0 * lost / (BURST_CHUNK * BURST_CHUNKS));
  table.add("  first event of a burst, median us", percentile(first_micros, 0.5));
  table.add("  first event of a burst, 90th percentile us", percentile(first_micros, 0.9));
  table.add("  raw loop per burst, us", raw_seconds / BURST_CHUNKS * 1e6);
  table.add("  channel / raw loop woken by its burst", received / channel_seconds / (BURST_CHUNK * BURST_CHUNKS / raw_woken_seconds));
}

std::vector<double> channel_latencies(Setup& s) {
  return bench::latencies(READ_HANDLE, LATENCY_SAMPLES, LATENCY_GAP, [&s] {
    auto event = s.receiver.recv();
    const auto got = Clock::now();
    check(event.ok(), "event");
    return got;
  });
}

double raw_write_rate(int32_t handle) {
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto start = Clock::now();
  for (uint32_t i = 0; i < WRITES; ++i) check(fdrWrite(handle, 0x123, data, 8, 0) == 0, "raw write");
  return WRITES / seconds_since(start);
}

double channel_write_rate(Setup& s) {
  const std::vector<uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8};
  const auto start = Clock::now();
  for (uint32_t i = 0; i < WRITES; ++i) check(s.channel.write(0x123, data, 0, false, i).ok(), "write");
  return WRITES / seconds_since(start);
}

void one_round(Setup& s, bench::Table& table) {
  bursts(s, table);

  const double raw_sustained = raw_rate(s.raw, SUSTAINED);
  const auto sustained = channel_rate(s, SUSTAINED);
  table.add("reception, 1 M flood: channel / raw", sustained.rate / raw_sustained);
  table.add("  lost in the flood, % of frames", 100.0 * sustained.lost / SUSTAINED);

  auto raw = bench::raw_wakeups(s.raw, LATENCY_SAMPLES, LATENCY_GAP);
  auto layer = channel_latencies(s);
  const double raw_p99 = percentile(raw, 0.99);
  table.add("latency 1 ms apart, median: channel / raw wake-up", percentile(layer, 0.5) / percentile(raw, 0.5));
  table.add("latency 1 ms apart, p99: channel / raw wake-up", percentile(layer, 0.99) / raw_p99);
  table.add("  raw wake-up median, us", percentile(raw, 0.5));
  table.add("  raw wake-up p99, us", raw_p99);

  table.add("write without report: channel / raw fdrWrite", channel_write_rate(s) / raw_write_rate(s.raw));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 15, "The channel layer against the simulated driver.");
  Setup s = set_up();
  // The receiver runs at the reader thread's priority, so that what is
  // measured is the layer and not how the scheduler treats two priorities
  // on a busy machine (a refusal leaves it as it is).
  velmora::platform::set_current_thread_priority(fendrel::READ_THREAD_PRIORITY);
  bench::run_rounds(rounds, "Channel layer / raw driver, over the rounds (ratios; lost shares in %):",
                    [&](bench::Table& table) { one_round(s, table); });
  fdrClose(s.raw);
  return 0;
}
