// A missing configuration file is created from the template and not read in
// the same set-up; the next construction reads it.
#include <gtest/gtest.h>

#include <filesystem>

#include "log_lines.h"
#include "logging.h"
#include "temp_home.h"
#include "velmora/pdu_api.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

TEST(ConfigTemplate, CreatedWhenMissingAndReadNextTime) {
  velmora::testing::TempDir home;
  velmora::testing::use_as_home(home.path());
  auto config = home / ".velmora.conf";
#ifdef _WIN32
  fs::path log_dir = home / "velmora";
#else
  fs::path log_dir = home.path() / ".local" / "share" / "velmora";
#endif

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(velmora::testing::read_file(config), logging::CONFIG_TEMPLATE);
  EXPECT_FALSE(logging::enabled(logging::Level::Error));
  EXPECT_TRUE(fs::is_directory(log_dir)) << "the default folder is made at every set-up";
  EXPECT_FALSE(fs::exists(log_dir / "velmora.log"));
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);

  // The template itself leaves logging off.
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_FALSE(logging::enabled(logging::Level::Error));
  EXPECT_EQ(velmora::testing::read_file(config), logging::CONFIG_TEMPLATE) << "an existing file is not rewritten";
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);

  // Edited without a log path: the default log file is used.
  velmora::testing::write_file(config, "loglevel = info\n");
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_TRUE(logging::enabled(logging::Level::Info));
  EXPECT_EQ(PDURegisterEventCallback(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, nullptr), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  auto lines = velmora::testing::read_log(log_dir / "velmora.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[1].message, "Removed event callback for hMod: 4294967295, hCLL: 4294967295");
}

}  // namespace
