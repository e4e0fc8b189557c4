// Which of the two file names is bound when the driver can be found under
// one or both of them: "fendrel32.dll" is tried first, "libfendrel.so" only
// when that fails.
#include <gtest/gtest.h>

#include "fendrel.h"
#include "loaded_library.h"

TEST(BindingNames, TheFirstNameFoundIsBound) {
  ASSERT_FALSE(library_loaded(EXPECTED_NAME));
  auto count = fendrel::enum_hardware_ex();
  ASSERT_TRUE(count.ok()) << fendrel::debug_string(count.error());
  EXPECT_EQ(count.value(), 2u);
  EXPECT_TRUE(library_loaded(EXPECTED_NAME));
  EXPECT_FALSE(library_loaded(OTHER_NAME));
}
