/*
 * Checks the poison-marking locks: a guard left by an exception poisons the lock but keeps the
 * data, poison can be set and cleared by hand, a guard made during unwinding does not poison, and
 * holders still exclude each other.
 */
#include "poison_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using velmora::PoisonMutex;
using velmora::PoisonRwLock;

TEST(PoisonMutex, HolderLeavingByExceptionPoisonsForLaterHolders) {
  PoisonMutex<int> m;
  EXPECT_THROW(
      {
        auto g = m.lock();
        *g = 7;
        throw std::runtime_error("fail inside");
      },
      std::runtime_error);
  auto g = m.lock();
  EXPECT_TRUE(g.was_poisoned());
  EXPECT_EQ(*g, 7);  // the data stays usable
}

TEST(PoisonMutex, NormalExitAndExplicitPoison) {
  PoisonMutex<int> m;
  { auto g = m.lock(); }
  EXPECT_FALSE(m.lock().was_poisoned());
  { m.lock().poison(); }
  EXPECT_TRUE(m.lock().was_poisoned());
  m.clear_poison();
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, GuardCreatedDuringUnwindingIsNotBlamedForIt) {
  PoisonMutex<int> m;
  struct Cleanup {
    PoisonMutex<int>* m;
    // This guard lives only while the int exception is already unwinding, so that exception must
    // not count against it.
    ~Cleanup() { auto g = m->lock(); }  // runs while an exception is in flight
  };
  try {
    Cleanup c{&m};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonRwLock, WriterFailurePoisonsReaders) {
  PoisonRwLock<int> lock;
  try {
    auto w = lock.write();
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(lock.read().was_poisoned());
}

TEST(PoisonMutex, SerialisesWriters) {
  PoisonMutex<long> m;
  std::thread a([&] { for (int i = 0; i < 10000; ++i) ++*m.lock(); });
  std::thread b([&] { for (int i = 0; i < 10000; ++i) ++*m.lock(); });
  // Each increment holds the lock for its full expression; 20000 at the end shows no update was
  // lost.
  a.join();
  b.join();
  EXPECT_EQ(*m.lock(), 20000);
}

TEST(PoisonMutex, TryLockFailsWhileHeldAndReportsPoison) {
  PoisonMutex<int> m;
  {
    auto held = m.lock();
    std::thread other([&] { EXPECT_FALSE(m.try_lock().has_value()); });
    other.join();
  }
  // Poisoned without any guard; try_lock still succeeds and its guard reports the poison.
  m.poison();
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->was_poisoned());
}
