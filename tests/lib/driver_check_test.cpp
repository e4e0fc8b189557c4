// A usable CAN driver at PDUConstruct: with logging off construction leaves
// the driver alone, and the first call that needs it binds it; with error
// logging on construction binds it and logs nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fendrel_sim.h"
#include "log_lines.h"
#include "module_count.h"
#include "temp_home.h"
#include "velmora/pdu_api.h"

namespace {

TEST(DriverCheck, ConstructionBindsTheDriverOnlyToLogWhy) {
  velmora::testing::TempDir home;
  velmora::testing::log_in_home(home, "off");
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(fsimCallCount("fdrInitializeLibrary"), 0);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);

  const std::filesystem::path log = velmora::testing::log_in_home(home, "error");
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(fsimCallCount("fdrInitializeLibrary"), 1);
  EXPECT_EQ(velmora::testing::module_count(), 2u);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_EQ(fsimCallCount("fdrInitializeLibrary"), 1);
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_TRUE(velmora::testing::read_log(log).empty());
}

}  // namespace
