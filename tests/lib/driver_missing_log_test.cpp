// No CAN driver library where the loader looks: each PDUConstruct logs an
// error that names the file names tried and gives the loader's reason for
// each; looking for modules logs nothing more and finds none. Once the
// driver is there, the next call that needs it binds it, and PDUConstruct
// is silent again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "loader_text.h"
#include "log_lines.h"
#include "module_count.h"
#include "temp_home.h"
#include "velmora/pdu_api.h"

namespace {

namespace fs = std::filesystem;
using velmora::testing::module_count;
using velmora::testing::LogLine;

TEST(DriverMissingLog, EveryConstructionSaysWhyUntilTheDriverIsThere) {
  const fs::path driver = fs::path(DRIVER_FOLDER) / DRIVER_FILE_NAME;
  fs::remove(driver);  // left over by an earlier run
  velmora::testing::TempDir home;
  const fs::path log = velmora::testing::log_in_home(home, "error");

  const LogLine said = {"velmora", "ERROR",
                        "The CAN driver library cannot be used, so no modules are found: none of fendrel32.dll, "
                        "libfendrel.so could be loaded: " +
                            velmora::testing::loader_text_not_loaded("fendrel32.dll") + "; " +
                            velmora::testing::loader_text_not_loaded("libfendrel.so")};
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(velmora::testing::read_log(log), std::vector<LogLine>{said});
  EXPECT_EQ(module_count(), 0u);
  EXPECT_EQ(velmora::testing::read_log(log), std::vector<LogLine>{said});
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);

  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(velmora::testing::read_log(log), (std::vector<LogLine>{said, said}));
  fs::copy_file(DRIVER_SOURCE, driver);
  EXPECT_EQ(module_count(), 2u);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);

  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(module_count(), 2u);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_EQ(velmora::testing::read_log(log), (std::vector<LogLine>{said, said}));
}

}  // namespace
