// A logger at warn level: records above it are neither written nor built,
// and an existing log file is appended to.
#include <gtest/gtest.h>

#include "log_lines.h"
#include "logging.h"
#include "temp_home.h"
#include "velmora/pdu_api.h"

namespace {

using namespace velmora;
using velmora::testing::LogLine;

int evaluations = 0;
std::string counted(const char* text) {
  ++evaluations;
  return text;
}

TEST(LoggerFilter, LevelsAboveTheConfiguredOneCostNothing) {
  velmora::testing::TempDir home;
  velmora::testing::use_as_home(home.path());
  auto log = home / "filter.log";
  velmora::testing::write_file(log, "kept from before\n");
  velmora::testing::write_file(home / ".velmora.conf",
                               "loglevel = WARN\r\nlogpath = " + velmora::testing::utf8(log) + "\r\n");
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);

  VLOG_TRACE("{}", counted("trace"));
  VLOG_DEBUG("{}", counted("debug"));
  VLOG_INFO("{}", counted("info"));
  EXPECT_EQ(evaluations, 0);
  VLOG_WARN("{}", counted("warn"));
  VLOG_ERROR("{}", counted("error"));
  VLOG_TO(logging::Level::Error, logging::TARGET_EVENT_QUEUE, "{}", counted("queue"));
  EXPECT_EQ(evaluations, 3);
  // Info-level lines of the exports are filtered too.
  EXPECT_EQ(PDURegisterEventCallback(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, nullptr), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);

  const std::vector<LogLine> want = {
      {"<malformed>", "", "kept from before"},
      {"velmora", "WARN", "warn"},
      {"velmora", "ERROR", "error"},
      {"velmora::event_queue", "ERROR", "queue"},
  };
  EXPECT_EQ(velmora::testing::read_log(log), want);
}

}  // namespace
