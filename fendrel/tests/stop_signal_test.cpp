#include "stop_signal.h"

#include <gtest/gtest.h>

#include <optional>

TEST(StopSignal, RaisedOrReleasedSenderBothMeanStop) {
  auto [sender, receiver] = fendrel::stop_signal();
  EXPECT_FALSE(receiver.stop_requested());
  sender.raise();
  EXPECT_TRUE(receiver.stop_requested());

  auto [sender2, receiver2] = fendrel::stop_signal();
  std::optional<fendrel::StopSender> held(std::in_place, std::move(sender2));
  EXPECT_FALSE(receiver2.stop_requested());
  held.reset();
  EXPECT_TRUE(receiver2.stop_requested());
}
