// The library found lacks one of the functions, one the layer never calls:
// the binding fails, nothing of the driver runs, and the library is not kept.
#include <gtest/gtest.h>

#include "fendrel.h"
#include "loaded_library.h"

TEST(BindingLacking, AnyMissingFunctionFailsTheBindingAndUnloadsTheLibrary) {
  for (int round = 0; round < 2; ++round) {
    auto bound = fendrel::initialize_library();
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(), (fendrel::FendrelError{-16, "Failed to get function!"}));
    EXPECT_FALSE(library_loaded(DRIVER_FILE_NAME));
    EXPECT_FALSE(fendrel::FENDREL().lock()->has_value());
  }
  auto channel = fendrel::CanChannel::open(0, true, true, false, false, false, 1);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().status, -16);
  EXPECT_EQ(fendrel::get_channel_data_string(0, 26).error().message, "Failed to get function!");
}
