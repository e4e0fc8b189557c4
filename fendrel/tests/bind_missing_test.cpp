// No driver library can be found, then one appears: every operation that
// needs the driver fails the same way each time, and the next call after the
// library appeared binds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fendrel.h"
#include "loaded_library.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::pair<std::string, std::function<fendrel::FendrelError()>>> operations() {
  return {
      {"enum_hardware_ex", [] { return fendrel::enum_hardware_ex().error(); }},
      {"get_channel_data_u32", [] { return fendrel::get_channel_data_u32(0, 6).error(); }},
      {"get_channel_data_u64", [] { return fendrel::get_channel_data_u64(0, 11).error(); }},
      {"get_channel_data_string", [] { return fendrel::get_channel_data_string(0, 26).error(); }},
      {"CanChannel::open",
       [] { return fendrel::CanChannel::open(0, true, true, false, false, false, 1).error(); }},
      {"initialize_library", [] { return fendrel::initialize_library().error(); }},
  };
}

}  // namespace

TEST(BindingMissing, EveryOperationFailsUntilTheLibraryAppears) {
  const fs::path folder = DRIVER_FOLDER;
  const fs::path driver = folder / DRIVER_FILE_NAME;
  fs::create_directories(folder);
  fs::remove(driver);  // left over by an earlier run

  for (int round = 0; round < 2; ++round) {
    for (auto& [name, call] : operations()) {
      fendrel::FendrelError error = call();
      EXPECT_EQ(error, (fendrel::FendrelError{-16, "Failed to load fendrel library!"})) << name;
    }
  }
  EXPECT_EQ(fendrel::debug_string(fendrel::enum_hardware_ex().error()),
            "FendrelError { status: -16, message: \"Failed to load fendrel library!\" }");
  EXPECT_FALSE(fendrel::FENDREL().lock()->has_value());

  fs::copy_file(DRIVER_SOURCE, driver);
  auto count = fendrel::enum_hardware_ex();
  ASSERT_TRUE(count.ok()) << fendrel::debug_string(count.error());
  EXPECT_EQ(count.value(), 2u);
  EXPECT_TRUE(library_loaded(DRIVER_FILE_NAME));
  auto channel = fendrel::CanChannel::open(0, true, true, false, false, false, 1);
  EXPECT_TRUE(channel.ok());
}
