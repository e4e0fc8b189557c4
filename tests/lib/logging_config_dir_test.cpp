// Where the configuration file is looked for: USERPROFILE, else HOME, else
// nowhere. No case here installs a logger (each finds no file and writes
// the template, which is not read in the same set-up).
#include <gtest/gtest.h>

#include <filesystem>

#include "logging.h"
#include "platform.h"
#include "temp_home.h"
#include "velmora/pdu_api.h"

namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// Construction looks for the configuration file in the home folder found; finding none, it writes
// the template there, which is what the checks look for.
void construct_and_destruct() {
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
}

// With both set, the template goes to USERPROFILE and HOME is left untouched.
TEST(ConfigFolder, UserProfileComesFirst) {
  TempDir profile, home;
  velmora::testing::clear_home_variables();
  velmora::platform::set_env("USERPROFILE", velmora::testing::utf8(profile.path()).c_str());
  velmora::platform::set_env("HOME", velmora::testing::utf8(home.path()).c_str());
  construct_and_destruct();
  EXPECT_TRUE(fs::exists(profile / ".velmora.conf"));
  EXPECT_FALSE(fs::exists(home / ".velmora.conf"));
}

TEST(ConfigFolder, HomeWhenThereIsNoUserProfile) {
  TempDir home;
  velmora::testing::clear_home_variables();
  velmora::platform::set_env("HOME", velmora::testing::utf8(home.path()).c_str());
  construct_and_destruct();
  EXPECT_TRUE(fs::exists(home / ".velmora.conf"));
}

#ifndef _WIN32
// A USERPROFILE with bytes that are not valid UTF-8 is skipped and HOME is used instead.
TEST(ConfigFolder, UserProfileThatIsNotUnicodeIsPassedOver) {
  TempDir home;
  velmora::testing::clear_home_variables();
  velmora::platform::set_env("USERPROFILE", "/tmp/\xff\xfe");
  velmora::platform::set_env("HOME", velmora::testing::utf8(home.path()).c_str());
  construct_and_destruct();
  EXPECT_TRUE(fs::exists(home / ".velmora.conf"));
}
#endif

// The working folder is switched to an empty temporary folder so any stray file would show. With
// neither variable set, construction prints nothing, creates nothing there, and leaves logging
// off.
TEST(ConfigFolder, NeitherMeansNoFileAndNoLogging) {
  TempDir cwd_guard;
  velmora::testing::clear_home_variables();
  auto before = fs::current_path();
  fs::current_path(cwd_guard.path());
  ::testing::internal::CaptureStderr();
  construct_and_destruct();
  std::string err = ::testing::internal::GetCapturedStderr();
  fs::current_path(before);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(fs::is_empty(cwd_guard.path())) << "nothing is created in the working folder";
  EXPECT_FALSE(velmora::logging::enabled(velmora::logging::Level::Error));
}

}  // namespace
