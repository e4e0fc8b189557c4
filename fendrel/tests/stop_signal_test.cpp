/*
 * Tests the stop signal pair: the receiver reports a stop once its sender raises or is destroyed,
 * and sleep_until returns false at its deadline but true as soon as a stop arrives, also for a
 * sleeper already waiting on another thread.
 */
#include "stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

TEST(StopSignal, RaisedOrReleasedSenderBothMeanStop) {
  auto [sender, receiver] = fendrel::stop_signal();
  EXPECT_FALSE(receiver.stop_requested());
  sender.raise();
  EXPECT_TRUE(receiver.stop_requested());

  auto [sender2, receiver2] = fendrel::stop_signal();
  {
    fendrel::StopSender held = std::move(sender2);
    EXPECT_FALSE(receiver2.stop_requested());
  }
  EXPECT_TRUE(receiver2.stop_requested());
}

TEST(StopSignal, SleepEndsAtTheDeadlineOrEarlyAtTheStop) {
  using Clock = std::chrono::steady_clock;
  auto [sender, receiver] = fendrel::stop_signal();
  EXPECT_FALSE(receiver.sleep_until(Clock::now() + std::chrono::milliseconds(1)));

  // A sleep of an hour that ends: raised, or its sender released.
  for (bool release : {false, true}) {
    auto [s, r] = fendrel::stop_signal();
    // Held through a unique_ptr so the sender can be destroyed while the sleeper waits.
    auto held = std::make_unique<fendrel::StopSender>(std::move(s));
    bool stopped = false;
    // With an hour's deadline, the join returns in time only if the stop wakes the sleeper early.
    std::thread sleeper([&, &r = r] { stopped = r.sleep_until(Clock::now() + std::chrono::hours(1)); });
    if (release) {
      held.reset();
    } else {
      held->raise();
    }
    sleeper.join();
    EXPECT_TRUE(stopped) << "released: " << release;
  }
  sender.raise();
  EXPECT_TRUE(receiver.sleep_until(Clock::now() + std::chrono::hours(1)));
}
