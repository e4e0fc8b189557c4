// The short-hold mutex: exclusion, also for threads that had to sleep.
#include "brief_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using velmora::BriefMutex;

TEST(BriefMutex, SerialisesHoldersThatSpinAndHoldersThatSleep) {
  BriefMutex mutex;
  long counter = 0;  // plain: only the lock orders the increments
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 4000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        std::lock_guard lock(mutex);
        ++counter;
        // Now and then a holder stays long enough that the others stop
        // spinning and sleep, so that releasing has to wake them.
        if ((i + t) % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, long{THREADS} * ROUNDS);
}

TEST(BriefMutex, TryLockFailsWhileHeldAndSucceedsAfter) {
  BriefMutex mutex;
  mutex.lock();
  std::thread other([&] { EXPECT_FALSE(mutex.try_lock()); });
  other.join();
  mutex.unlock();
  std::thread again([&] {
    ASSERT_TRUE(mutex.try_lock());
    mutex.unlock();
  });
  again.join();
}

}  // namespace
