// The CAN driver library found lacks one of its functions (one the library
// never calls): each PDUConstruct logs an error that names the file, the
// function and the loader's reason, and no module is found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader_text.h"
#include "log_lines.h"
#include "module_count.h"
#include "temp_home.h"
#include "velmora/pdu_api.h"

namespace {

using velmora::testing::LogLine;

TEST(DriverLackingLog, EveryConstructionNamesTheMissingFunction) {
  velmora::testing::TempDir home;
  const auto log = velmora::testing::log_in_home(home, "error");

  const LogLine said = {"velmora", "ERROR",
                        "The CAN driver library cannot be used, so no modules are found: " DRIVER_FILE_NAME
                        " lacks the function fdrReadErrorCounters (" +
                            velmora::testing::loader_text_lacking(DRIVER_FILE_NAME, "fdrReadErrorCounters") + ")"};
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
    EXPECT_EQ(velmora::testing::module_count(), 0u);
    ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
    EXPECT_EQ(velmora::testing::read_log(log), std::vector<LogLine>(round, said));
  }
}

}  // namespace
