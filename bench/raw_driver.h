// The baselines of the benchmarks: the simulated driver used directly, as a
// program without the library would use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fendrel_sim.h"

namespace bench {

// Calls fdrReadWait on the handle, each time waiting at most `wait_ms`,
// until `frames` frames have been read.
inline void read_frames(int32_t handle, uint32_t frames, uint32_t wait_ms = 50) {
  int32_t id = 0;
  uint8_t data[64];
  uint32_t length = 0, flags = 0, time = 0;
  for (uint32_t read = 0; read < frames;) {
    if (fdrReadWait(handle, &id, data, &length, &flags, &time, wait_ms) == 0) ++read;
  }
}

// Seconds a loop calling fdrReadWait (50 ms waits) takes to read a flood of
// `frames` frames on the handle.
inline double raw_read_seconds(int32_t handle, uint32_t frames) {
  check(fsimFlood(handle, frames, 0x123, 0, 8) == 0, "flood");
  const auto start = Clock::now();
  read_frames(handle, frames);
  return seconds_since(start);
}

// Seconds from a flood of `frames` frames entering the driver on the handle
// to a loop calling fdrReadWait (50 ms waits) having read it all, the loop
// already blocked in the driver when the flood comes: as a program reading
// the driver directly meets a burst on the bus. The flood comes from a
// thread of its own, some 200 microseconds after the loop started waiting.
inline double raw_woken_read_seconds(int32_t handle, uint32_t frames) {
  Clock::time_point flooded{};
  std::thread bus([&] {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    flooded = Clock::now();
    check(fsimFlood(handle, frames, 0x123, 0, 8) == 0, "flood");
  });
  read_frames(handle, frames);
  const auto done = Clock::now();
  bus.join();
  return std::chrono::duration<double>(done - flooded).count();
}

// Microseconds from each of `samples` frames entering the driver on the
// handle to `receive()` (run on the calling thread) returning the time point
// at which it had the frame. A thread of its own injects the frames, `gap`
// after the previous one arrived, and sleeps in between as a bus would: the
// thread that is woken by the frame finds the processors as it would on a
// quiet bus, not one of them kept busy by whoever sent the frame.
template <class Receive>
std::vector<double> latencies(int32_t handle, int samples, std::chrono::microseconds gap, Receive receive) {
  std::vector<double> micros;
  std::atomic<int> arrived{0};
  std::atomic<int64_t> sent_at{0};
  std::thread bus([&] {
    for (int i = 0; i < samples; ++i) {
      while (arrived.load(std::memory_order_acquire) < i) std::this_thread::sleep_for(std::chrono::microseconds(20));
      std::this_thread::sleep_for(gap);
      sent_at.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
      check(fsimInjectHandle(handle, 0x7E8, 0, nullptr, 8) == 1, "inject");
    }
  });
  for (int i = 0; i < samples; ++i) {
    const Clock::time_point got = receive();
    const Clock::time_point sent{Clock::duration(sent_at.load(std::memory_order_acquire))};
    micros.push_back(std::chrono::duration<double, std::micro>(got - sent).count());
    arrived.store(i + 1, std::memory_order_release);
  }
  bus.join();
  return micros;
}

// The baseline: the calling thread blocked in fdrReadWait on the handle.
inline std::vector<double> raw_wakeups(int32_t handle, int samples, std::chrono::microseconds gap) {
  return latencies(handle, samples, gap, [handle] {
    read_frames(handle, 1, 1000);
    return Clock::now();
  });
}

}  // namespace bench
