/*
 * Tests the free functions that count channels and read per-channel data items against the
 * simulated driver. They check the values returned, the driver calls behind them, and how driver
 * statuses become FendrelError status and message pairs. Each test starts from the fixture's
 * simulator. The fsim calls stage counts, item bytes, failures and error texts before the function
 * under test runs.
 */
#include <string>
#include <vector>

#include "sim_support.h"

using fendrel_test::SimTest;

namespace {

class ChannelData : public SimTest {};

}  // namespace

TEST_F(ChannelData, CountIsTheDriversAndANegativeCountIsZero) {
  auto count = fendrel::enum_hardware_ex();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value(), 2u);
  // Each reported count is passed through, except that zero and negatives come back as 0: -3 gives
  // 0 and 7 gives 7.
  for (int32_t reported : {-3, 0, 7}) {
    ASSERT_EQ(fsimOverrideChannelCount(1, reported), 0);
    auto c = fendrel::enum_hardware_ex();
    ASSERT_TRUE(c.ok()) << reported;
    EXPECT_EQ(c.value(), reported > 0 ? static_cast<uint32_t>(reported) : 0u);
  }
}

TEST_F(ChannelData, DriverFailureCarriesStatusAndDriverText) {
  ASSERT_EQ(fsimFailCall("fdrEnumHardwareEx", FDR_ERR_NOMEM, FSIM_FAIL_ONCE, 0), 0);
  auto count = fendrel::enum_hardware_ex();
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error(), (fendrel::FendrelError{-4, "Out of memory"}));
  // A status the driver has no text for.
  ASSERT_EQ(fsimFailItem(0, 9, -77), 0);
  auto fw = fendrel::get_channel_data_u32(0, 9);
  ASSERT_FALSE(fw.ok());
  EXPECT_EQ(fw.error(), (fendrel::FendrelError{-77, "Unknown error!"}));
}

TEST_F(ChannelData, NumericItemsAndTheCallsBehindThem) {
  fsimRecordClear();
  auto ean = fendrel::get_channel_data_u64(1, 11);
  auto serial = fendrel::get_channel_data_u64(1, 7);
  auto on_card = fendrel::get_channel_data_u32(1, 6);
  ASSERT_TRUE(ean.ok() && serial.ok() && on_card.ok());
  EXPECT_EQ(ean.value(), 0x7330130100017ull);
  EXPECT_EQ(serial.value(), 10001u);
  EXPECT_EQ(on_card.value(), 1u);
  // The recorded third argument is the buffer size: 8 for each 64-bit read and 4 for the 32-bit
  // one.
  EXPECT_EQ(fsim::record(), (std::vector<std::string>{"fdrGetChannelData(1, 11, 8)", "fdrGetChannelData(1, 7, 8)",
                                                      "fdrGetChannelData(1, 6, 4)"}));

  const uint64_t big = 0x1122334455667788ull;
  ASSERT_EQ(fsimSetItem(0, 11, &big, sizeof big), 0);
  // The staged value comes back whole, with all eight distinct bytes in place.
  EXPECT_EQ(fendrel::get_channel_data_u64(0, 11).value(), big);
  auto missing = fendrel::get_channel_data_u32(5, 6);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().status, FDR_ERR_NOTFOUND);
}

TEST_F(ChannelData, TextItems) {
  auto name = fendrel::get_channel_data_string(0, 26);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value(), "Fendrel Sim CAN 1");
  EXPECT_EQ(fsim::record().back(), "fdrGetChannelData(0, 26, 1024)");

  struct Case {
    std::string bytes;
    std::string text;
  };
  // Text stops at the first NUL, and without one all 1024 bytes are kept. The invalid 0xFF byte
  // becomes the UTF-8 replacement character, and the trailing NUL ends the text.
  const std::vector<Case> cases = {
      {std::string(1024, 'x'), std::string(1024, 'x')},  // no NUL: all 1024 bytes
      {std::string("\0abc", 4), ""},                       // begins with NUL
      {std::string("A\xFF" "B\0", 4), "A\xEF\xBF\xBD" "B"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(fsimSetItem(1, 26, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), 0);
    auto text = fendrel::get_channel_data_string(1, 26);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), c.text);
  }

  ASSERT_EQ(fsimFailItem(1, 26, FDR_ERR_NOTFOUND), 0);
  auto failed = fendrel::get_channel_data_string(1, 26);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), (fendrel::FendrelError{-3, "Specified channel not found"}));
}

TEST_F(ChannelData, ErrorTextsFromTheDriver) {
  // Invalid UTF-8 arrives replaced; a text filling the buffer is taken whole.
  ASSERT_EQ(fsimSetErrorTextBytes(-50, "bad \xC3 byte", 11), 0);
  // Failing always keeps every enum_hardware_ex call on status -50, so each call fetches the
  // staged text again.
  ASSERT_EQ(fsimFailCall("fdrEnumHardwareEx", -50, FSIM_FAIL_ALWAYS, 0), 0);
  EXPECT_EQ(fendrel::enum_hardware_ex().error().message, "bad \xEF\xBF\xBD byte");
  const std::string full(1024, 'e');
  ASSERT_EQ(fsimSetErrorTextBytes(-50, full.data(), 1024), 0);
  EXPECT_EQ(fendrel::enum_hardware_ex().error().message, full);
  // The driver refusing to give a text.
  ASSERT_EQ(fsimSetErrorText(-50, nullptr), 0);
  EXPECT_EQ(fendrel::enum_hardware_ex().error().message, "Unknown error!");
  // Once fetching the text fails too, the original status -4 is kept and only the message falls
  // back.
  ASSERT_EQ(fsimFailCall("fdrGetErrorText", FDR_ERR_PARAM, FSIM_FAIL_ALWAYS, 0), 0);
  ASSERT_EQ(fsimFailCall("fdrEnumHardwareEx", FDR_ERR_NOMEM, FSIM_FAIL_ONCE, 0), 0);
  EXPECT_EQ(fendrel::enum_hardware_ex().error(), (fendrel::FendrelError{-4, "Unknown error!"}));
}
