/*
 * Drives ReadErrorLog through a table of failures, ticks and flushes at fixed times on its own
 * clock, and checks the exact lines each step hands to the sink. A new error is logged at once.
 * Repeats of the same error are held and later written as one line with their count, at most once
 * a second, either by a later failure or by a tick with no new error. A different error or a flush
 * writes the held count first.
 */
#include "read_error_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log.h"

namespace {

std::vector<std::string> g_lines;

void sink(fendrel::LogLevel level, std::string_view, std::string_view message) {
  EXPECT_EQ(level, fendrel::LogLevel::Error);
  g_lines.emplace_back(message);
}

const fendrel::FendrelError GONE{-34, "gone"};
const fendrel::FendrelError INVALID{-10, "invalid"};
// Each expected line is the error's debug form after a fixed prefix; repeat lines add their count
// to it.
const std::string GONE_LINE = "Error reading CAN message: FendrelError { status: -34, message: \"gone\" }";
const std::string INVALID_LINE = "Error reading CAN message: FendrelError { status: -10, message: \"invalid\" }";

}  // namespace

TEST(ReadErrorLog, AnErrorIsLoggedWhenItComesAndItsRepeatsAtMostOnceASecondWithTheirCount) {
  using Clock = fendrel::ReadErrorLog::Clock;
  using std::chrono::milliseconds;
  fendrel::set_log_sink(&sink, fendrel::LogLevel::Trace);
  g_lines.clear();
  // A default time point is the origin, so every step's time is an exact offset that does not
  // depend on the real clock.
  const Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + milliseconds(ms); };

  enum class Step { Fail, Tick, Flush };
  struct Case {
    Step step;
    int ms;
    const fendrel::FendrelError* error;
    std::vector<std::string> lines;  // logged by this step
  };
  const std::vector<Case> cases{
      {Step::Fail, 0, &GONE, {GONE_LINE}},
      {Step::Fail, 50, &GONE, {}},
      {Step::Fail, 500, &GONE, {}},
      {Step::Tick, 900, nullptr, {}},
      {Step::Fail, 990, &GONE, {}},
      {Step::Tick, 1000, nullptr, {GONE_LINE + " (repeated 3 more times)"}},  // no new error needed
      {Step::Tick, 1800, nullptr, {}},                                      // nothing untold
      {Step::Fail, 1900, &GONE, {}},                                        // within a second of the last line
      {Step::Fail, 2000, &GONE, {GONE_LINE + " (repeated 2 more times)"}},
      {Step::Fail, 2100, &GONE, {}},
      // Another error: the untold repeats first, then the new error at once.
      {Step::Fail, 2150, &INVALID, {GONE_LINE + " (repeated 1 more times)", INVALID_LINE}},
      {Step::Fail, 2200, &GONE, {GONE_LINE}},
      {Step::Fail, 2250, &GONE, {}},
      {Step::Flush, 2260, nullptr, {GONE_LINE + " (repeated 1 more times)"}},
      {Step::Flush, 2270, nullptr, {}},
      {Step::Fail, 2300, &GONE, {}},  // still the same error, whose last line came at 2200
      {Step::Fail, 3300, &GONE, {GONE_LINE + " (repeated 2 more times)"}},
  };
  fendrel::ReadErrorLog log;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Cleared before each step so the comparison sees only what that step logged.
    g_lines.clear();
    switch (c.step) {
      case Step::Fail: log.failed(*c.error, at(c.ms)); break;
      case Step::Tick: log.tick(at(c.ms)); break;
      case Step::Flush: log.flush(); break;
    }
    EXPECT_EQ(g_lines, c.lines) << "step " << i << " at " << c.ms << " ms";
  }
  // Removes the sink so later tests neither append to g_lines nor trip its level check.
  fendrel::set_log_sink(nullptr, fendrel::LogLevel::Off);
}
