// Helpers for tests that run the channel layer against the simulated driver.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fendrel.h"
#include "fendrel_sim.h"

namespace fendrel_test {

// Waits in tests are generous: they also run under qemu and Wine.
inline constexpr auto GENEROUS = std::chrono::seconds(30);

struct LogRecord {
  fendrel::LogLevel level;
  std::string target;
  std::string message;
};

// Collects the layer's log records; install() makes it the sink.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture* capture = new LogCapture();
    return *capture;
  }

  void install() { fendrel::set_log_sink(&LogCapture::sink, fendrel::LogLevel::Trace); }

  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

  std::vector<std::string> messages(fendrel::LogLevel level) {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.level == level) out.push_back(r.message);
    return out;
  }

  // Waits until a record with this level and message has been logged.
  bool wait_for(fendrel::LogLevel level, const std::string& message) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, GENEROUS, [&] {
      for (const auto& r : records_)
        if (r.level == level && r.message == message) return true;
      return false;
    });
  }

 private:
  static void sink(fendrel::LogLevel level, std::string_view target, std::string_view message) {
    auto& self = instance();
    {
      std::lock_guard lock(self.mutex_);
      self.records_.push_back({level, std::string(target), std::string(message)});
    }
    self.changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogRecord> records_;
};

// Every test starts with a bound driver in its default configuration, an
// empty call record and an empty log.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fendrel::initialize_library().ok());
    ASSERT_EQ(fsimReset(), 0);
    LogCapture::instance().install();
    LogCapture::instance().clear();
  }

  void TearDown() override { fsimReset(); }

  // The call record, leaving out the reader thread's reads.
  static std::vector<std::string> calls() {
    std::vector<std::string> lines;
    for (auto& line : fsim::record())
      if (line.rfind("fdrReadWait(", 0) != 0) lines.push_back(line);
    return lines;
  }

  static fsimHandleInfo info(int32_t handle) {
    fsimHandleInfo i{};
    EXPECT_EQ(fsimGetHandleInfo(handle, &i), 0);
    return i;
  }

  // Channel 0 opened as a link opens it (CAN FD, virtual channels accepted),
  // with a timer scale of 1 us.
  static fendrel::CanChannel open(bool no_standard_ids = false, bool no_extended_ids = false) {
    auto channel = fendrel::CanChannel::open(0, true, true, false, no_standard_ids, no_extended_ids, 1);
    EXPECT_TRUE(channel.ok());
    return std::move(channel).value();
  }
};

}  // namespace fendrel_test
