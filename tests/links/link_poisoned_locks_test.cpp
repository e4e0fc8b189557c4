// Locks left poisoned by a holder that failed: a module's or a link's lock
// makes the link exports answer PDU_ERR_FCT_FAILED (the link's with a log
// line); the process goes on, and the exports work again once nothing is
// poisoned any more.
#include <gtest/gtest.h>

#include "lib.h"
#include "link_support.h"
#include "module.h"

namespace velmora::testing {
namespace {

class PoisonedLinkLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    TestLog::instance();
    ASSERT_EQ(fsimReset(), 0);
    ASSERT_EQ(construct_and_list_modules(), 2u);
    ASSERT_EQ(create_link(0), 0);
  }
  void TearDown() override { EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR); }

  static SharedModule module0() {
    auto api = API.write();
    return api->state->modules.at(0);
  }
  static SharedLink link0() { return module0()->write()->links.at(0); }
};

TEST_F(PoisonedLinkLocks, PoisonedModuleFailsEveryLinkExportWithoutALog) {
  module0()->poison();
  const std::size_t mark = TestLog::instance().mark();
  UNUM32 h_cop = 0;
  EXPECT_EQ(create_link(0), -int64_t{PDU_ERR_FCT_FAILED});
  EXPECT_EQ(PDUConnect(0, 0), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(get_com_param(0, 0, "CP_Baudrate"), -int64_t{PDU_ERR_FCT_FAILED});
  EXPECT_EQ(start(0, 0, {0, 0, 1, 0}, &h_cop), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PDUIoCtl(0, 0, 1, nullptr, nullptr), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PDUDestroyComLogicalLink(0, 0), PDU_ERR_FCT_FAILED);
  EXPECT_TRUE(TestLog::instance().lines_since(mark).empty());
  // Other modules are not affected.
  EXPECT_EQ(create_link(1), 0);

  module0()->clear_poison();
  EXPECT_EQ(PDUConnect(0, 0), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestroyComLogicalLink(0, 0), PDU_STATUS_NOERROR);
}

TEST_F(PoisonedLinkLocks, PoisonedLinkFailsItsExportsWithALog) {
  link0()->poison();
  const std::size_t mark = TestLog::instance().mark();
  EXPECT_EQ(PDUConnect(0, 0), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PDUDisconnect(0, 0), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(set_com_param(0, 0, "CP_Baudrate", 250000), PDU_ERR_FCT_FAILED);
  std::vector<std::string> lines = TestLog::instance().lines_since(mark);
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_EQ(line, "[ERROR] Failed to acquire lock: PoisonError { .. }");
  // A second link of the module works, and the poisoned one can still be
  // destroyed (that takes the module's lock only).
  EXPECT_EQ(create_link(0), 1);
  EXPECT_EQ(PDUConnect(0, 1), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestroyComLogicalLink(0, 0), PDU_STATUS_NOERROR);
  EXPECT_EQ(create_link(0), 0);
  EXPECT_EQ(get_com_param(0, 0, "CP_Baudrate"), 500000);
}

TEST_F(PoisonedLinkLocks, DestructionReleasesAPoisonedApiWithItsConnectedLinks) {
  // One failure inside an export poisons the API: every export that works
  // on the state answers FCT_FAILED, but destruction still takes the links
  // off the bus, closes their channels and ends their threads.
  ASSERT_EQ(PDUConnect(0, 0), PDU_STATUS_NOERROR);
  ASSERT_EQ(create_link(1), 0);
  ASSERT_EQ(PDUConnect(1, 0), PDU_STATUS_NOERROR);
  module0()->poison();
  link0()->poison();
  API.poison();
  EXPECT_EQ(PDUDisconnect(0, 0), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PDUConstruct(nullptr, nullptr), PDU_ERR_FCT_FAILED);
  EXPECT_GT(fsimOpenHandleCount(), 0);

  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_EQ(fsimOpenHandleCount(), 0);
  EXPECT_FALSE(API.is_poisoned());
  // The next construction starts afresh, with the same channels.
  ASSERT_EQ(construct_and_list_modules(), 2u);
  ASSERT_EQ(create_link(0), 0);
  EXPECT_EQ(PDUConnect(0, 0), PDU_STATUS_NOERROR);
}

}  // namespace
}  // namespace velmora::testing
