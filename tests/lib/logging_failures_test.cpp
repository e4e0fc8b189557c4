// Logging set-ups that fail: each problem goes to standard error in its own
// form (or silently turns logging off), and construction still succeeds. No
// case installs a logger.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "logging.h"
#include "text.h"
#include "platform.h"
#include "temp_home.h"
#include "velmora/pdu_api.h"

namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::utf8;

// The standard-error output of one construction (which must succeed).
std::string construct_capturing_stderr() {
  ::testing::internal::CaptureStderr();
  T_PDU_ERROR result = PDUConstruct(nullptr, nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_FALSE(velmora::logging::enabled(velmora::logging::Level::Error));
  return err;
}

// "<prefix><system error text>\n" with a non-empty error text.
void expect_message(const std::string& err, const std::string& prefix) {
  EXPECT_TRUE(err.starts_with(prefix)) << err;
  EXPECT_GT(err.size(), prefix.size() + 1) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

class LoggingFailures : public ::testing::Test {
 protected:
  void SetUp() override { velmora::testing::use_as_home(home_.path()); }
  TempDir home_;
};

TEST_F(LoggingFailures, ConfigurationFileThatCannotBeCreated) {
  auto missing = home_ / "no" / "such" / "folder";
  velmora::platform::set_env("USERPROFILE", utf8(missing).c_str());
  std::string err = construct_capturing_stderr();
  expect_message(err, "Warning: Failed to create configuration file " +
                          fendrel::debug_quoted(utf8(missing / ".velmora.conf")) + ": ");
}

TEST_F(LoggingFailures, LogFileInAFolderThatDoesNotExist) {
  auto log = home_ / "missing" / "v.log";
  velmora::testing::write_file(home_ / ".velmora.conf", "loglevel = error\nlogpath = " + utf8(log) + "\n");
  std::string err = construct_capturing_stderr();
  expect_message(err, "Error creating log file " + utf8(log) + ": ");
  EXPECT_FALSE(fs::exists(home_ / "missing")) << "folders on a configured path are not created";
}

TEST_F(LoggingFailures, UnreadableConfigurationMeansOffWithoutAWord) {
  auto log = home_ / "never.log";
  auto config = home_ / ".velmora.conf";
  // Valid lines around a byte that is not UTF-8.
  velmora::testing::write_file(config, "loglevel = error\n\xff\nlogpath = " + utf8(log) + "\n");
  EXPECT_EQ(construct_capturing_stderr(), "");
  EXPECT_FALSE(fs::exists(log));

  fs::remove(config);
  fs::create_directory(config);
  EXPECT_EQ(construct_capturing_stderr(), "");
  EXPECT_TRUE(fs::is_directory(config)) << "a folder in the file's place is left alone";
}

TEST_F(LoggingFailures, DefaultLogFolderThatCannotBeCreatedAtEverySetUp) {
#ifdef _WIN32
  auto blocked = home_ / "velmora";
  velmora::testing::write_file(blocked, "a file in the way");
#else
  fs::create_directories(home_ / ".local");
  velmora::testing::write_file(home_ / ".local" / "share", "a file in the way");
  auto blocked = home_.path() / ".local" / "share" / "velmora";
#endif
  std::string prefix = "Warning: Failed to create log directory " + fendrel::debug_quoted(utf8(blocked)) + ": ";
  // Missing configuration (template written), then present and off, then
  // logging asked for but the log file not creatable either.
  expect_message(construct_capturing_stderr(), prefix);
  expect_message(construct_capturing_stderr(), prefix);
  velmora::testing::write_file(home_ / ".velmora.conf", "loglevel = error\n");
  std::string err = construct_capturing_stderr();
  EXPECT_TRUE(err.starts_with(prefix)) << err;
  EXPECT_NE(err.find("\nError creating log file " + utf8(blocked / "velmora.log") + ": "), std::string::npos) << err;
}

}  // namespace
