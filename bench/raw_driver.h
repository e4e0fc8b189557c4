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

// Seconds a loop calling fdrReadWait (50 ms waits) takes to read a flood of
// `frames` frames on the handle.
inline double raw_read_seconds(int32_t handle, uint32_t frames) {
  check(fsimFlood(handle, frames, 0x123, 0, 8) == 0, "flood");
  int32_t id = 0;
  uint8_t data[64];
  uint32_t length = 0, flags = 0, time = 0;
  uint32_t read = 0;
  const auto start = Clock::now();
  while (read < frames) {
    if (fdrReadWait(handle, &id, data, &length, &flags, &time, 50) == 0) ++read;
  }
  return seconds_since(start);
}

// Microseconds from a frame entering the driver to a thread blocked in
// fdrReadWait on the handle returning with it, for `samples` frames `gap`
// apart.
inline std::vector<double> raw_wakeups(int32_t handle, int samples, std::chrono::microseconds gap) {
  std::vector<double> micros(static_cast<std::size_t>(samples));
  std::atomic<int> got{0};
  std::atomic<int64_t> sent_at{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    int32_t id = 0;
    uint8_t data[64];
    uint32_t length = 0, flags = 0, time = 0;
    while (!stop.load()) {
      if (fdrReadWait(handle, &id, data, &length, &flags, &time, 20) != 0) continue;
      const auto now = Clock::now().time_since_epoch().count();
      const int n = got.load(std::memory_order_relaxed);
      micros[static_cast<std::size_t>(n)] =
          std::chrono::duration<double, std::micro>(Clock::duration(now - sent_at.load())).count();
      got.store(n + 1, std::memory_order_release);
    }
  });
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(gap);
    sent_at.store(Clock::now().time_since_epoch().count());
    check(fsimInjectHandle(handle, 0x7E8, 0, nullptr, 8) == 1, "inject");
    while (got.load(std::memory_order_acquire) < i + 1) std::this_thread::yield();
  }
  stop.store(true);
  waiter.join();
  return micros;
}

}  // namespace bench
