// Threads that need the driver for the first time at the same moment load
// and initialise it once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fendrel.h"
#include "fendrel_sim.h"

TEST(BindingRace, ConcurrentFirstCallsBindOnce) {
  constexpr int THREADS = 8;
  std::atomic<int> ready{0};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < THREADS) std::this_thread::yield();
      bool ok = (i % 2 == 0) ? fendrel::initialize_library().ok() : fendrel::enum_hardware_ex().ok();
      if (ok) succeeded.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), THREADS);
  EXPECT_EQ(fsimCallCount("fdrInitializeLibrary"), 1);
  EXPECT_EQ(fsimCallCount("fdrUnloadLibrary"), 0);
  EXPECT_TRUE(fendrel::FENDREL().lock()->has_value());
}
