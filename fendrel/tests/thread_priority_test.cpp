/*
 * Checks how windows_thread_priority maps the 0 to 99 scale onto Windows thread priorities at each
 * band's boundaries.
 */
#include <gtest/gtest.h>

#include "platform.h"

TEST(ThreadPriority, WindowsMappingOfTheZeroTo99Scale) {
  struct Case {
    int scale;
    int windows;
  };
  const Case cases[] = {{0, -15}, {1, -2},  {19, -2}, {20, -1}, {39, -1}, {40, 0},
                        {59, 0},  {60, 1},  {79, 1},  {80, 2},  {98, 2},  {99, 15}};
  for (const auto& c : cases) EXPECT_EQ(velmora::platform::windows_thread_priority(c.scale), c.windows) << c.scale;
}
