/*
 * Tests the logging facade: log takes a callable that builds the message, calls it only when a
 * sink is installed and the level passes that sink's threshold, and passes the record to the sink
 * with the default target.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Record {
  fendrel::LogLevel level;
  std::string target;
  std::string message;
};
// Filled by sink for the whole test and never cleared, so the size check counts every record
// delivered since the sink was installed.
std::vector<Record> g_records;

void sink(fendrel::LogLevel level, std::string_view target, std::string_view message) {
  g_records.push_back({level, std::string(target), std::string(message)});
}

}  // namespace

TEST(LogFacade, FormatsNothingWithoutASinkOrAboveItsLevel) {
  int formatted = 0;
  auto make = [&] {
    ++formatted;
    return std::string("text");
  };
  fendrel::log(fendrel::LogLevel::Error, make);
  EXPECT_EQ(formatted, 0);

  fendrel::set_log_sink(sink, fendrel::LogLevel::Warn);
  fendrel::log(fendrel::LogLevel::Info, make);
  EXPECT_EQ(formatted, 0);
  fendrel::log(fendrel::LogLevel::Error, make);
  fendrel::log(fendrel::LogLevel::Warn, make);
  EXPECT_EQ(formatted, 2);
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].level, fendrel::LogLevel::Error);
  EXPECT_EQ(g_records[0].target, "fendrel");
  EXPECT_EQ(g_records[1].message, "text");

  // Installing nullptr removes the sink, so even the lowest threshold formats nothing.
  fendrel::set_log_sink(nullptr, fendrel::LogLevel::Trace);
  fendrel::log(fendrel::LogLevel::Error, make);
  EXPECT_EQ(formatted, 2);
}
