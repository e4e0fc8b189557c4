// FENDREL_SIM_CONFIG names the configuration that the library starts with.
// EXPECT_CHANNELS tells the test what the named file must give: a count of
// channels (0 for a file that cannot be used).
#include <cstdlib>
#include <cstring>

#include "sim_test_util.h"

namespace {

TEST(SimEnvironment, StartsWithTheConfiguredChannels) {
  ASSERT_EQ(fdrInitializeLibrary(), FDR_OK);
  int32_t count = -1;
  ASSERT_EQ(fdrEnumHardwareEx(&count), FDR_OK);
  EXPECT_EQ(count, SIM_ENV_EXPECTED_CHANNELS);
  if (count == 3) {
    char name[64] = {};
    ASSERT_EQ(fdrGetChannelData(2, FDR_ITEM_NAME, name, sizeof name), FDR_OK);
    EXPECT_STREQ(name, "Env C");
    int32_t writer = sim_test::open_on_bus(0, 0x4A0);
    int32_t reader = sim_test::open_on_bus(1);
    ASSERT_EQ(sim_test::write(writer, 0x100, {1}), FDR_OK);
    EXPECT_EQ(sim_test::read(reader).id, 0x100u);
    EXPECT_EQ(sim_test::read(reader, 0).status, FDR_ERR_NOMSG) << "peer = off";
  }
  ASSERT_EQ(fsimReset(), 0);
  ASSERT_EQ(fdrEnumHardwareEx(&count), FDR_OK);
  EXPECT_EQ(count, 2) << "reset goes back to the built-in default";
}

}  // namespace
