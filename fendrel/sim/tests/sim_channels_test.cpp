// Channels, cards and their data; hot plug; configuration text and files.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "sim_test_util.h"

using namespace sim_test;

namespace {

// Starts the value at 0 and hands back the driver's status only when the caller passes a pointer
// for it, so tests that expect a failure must pass one to see it.
uint64_t u64_item(int32_t channel, int32_t item, int32_t* status = nullptr) {
  uint64_t value = 0;
  int32_t s = fdrGetChannelData(channel, item, &value, sizeof value);
  if (status) *status = s;
  return value;
}

// Same as u64_item but asks for 4 bytes, the size a 32-bit item needs.
uint32_t u32_item(int32_t channel, int32_t item, int32_t* status = nullptr) {
  uint32_t value = 0;
  int32_t s = fdrGetChannelData(channel, item, &value, sizeof value);
  if (status) *status = s;
  return value;
}

// The buffer is 1024 bytes and strnlen caps the length at that size, so a name that fills every
// byte with no NUL still gives a complete string without reading past the array.
std::string name_item(int32_t channel, int32_t* status = nullptr) {
  char text[1024] = {};
  int32_t s = fdrGetChannelData(channel, FDR_ITEM_NAME, text, sizeof text);
  if (status) *status = s;
  return std::string(text, strnlen(text, sizeof text));
}

int32_t enumerate() {
  // Starts at -99 so that a call that leaves the count unwritten shows up as a mismatch instead of
  // passing by accident.
  int32_t count = -99;
  // EXPECT rather than ASSERT: a failed call is reported, but the helper still returns so the
  // caller's own check runs too.
  EXPECT_EQ(fdrEnumHardwareEx(&count), FDR_OK);
  return count;
}

class SimChannels : public SimTest {};

// Both default channels share one card, so every card-level item matches and only the position on
// the card and the name differ; names count from 1 while channel numbers count from 0.
TEST_F(SimChannels, DefaultConfigurationIsOneCardWithTwoChannels) {
  ASSERT_EQ(enumerate(), 2);
  int32_t count = -1;
  EXPECT_EQ(fdrGetNumberOfChannels(&count), FDR_OK);
  EXPECT_EQ(count, 2);
  for (int32_t ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch);
    EXPECT_EQ(u64_item(ch, FDR_ITEM_EAN), 0x7330130100017ULL);
    EXPECT_EQ(u64_item(ch, FDR_ITEM_SERIAL), 10001u);
    EXPECT_EQ(u32_item(ch, FDR_ITEM_SERIAL_U32), 10001u);
    EXPECT_EQ(u32_item(ch, FDR_ITEM_CHANNEL_ON_CARD), static_cast<uint32_t>(ch));
    EXPECT_EQ(u32_item(ch, FDR_ITEM_CARD_TYPE), 48u);
    EXPECT_EQ(u32_item(ch, FDR_ITEM_FIRMWARE), 0x00030002u);
    EXPECT_EQ(u32_item(ch, FDR_ITEM_HARDWARE), 0x00020001u);
  }
  EXPECT_EQ(name_item(0), "Fendrel Sim CAN 1");
  EXPECT_EQ(name_item(1), "Fendrel Sim CAN 2");
}

// Channel 2 is one past the last default channel, and -1 is below the first, so both are
// not-found. An unknown item or a buffer smaller than the item is a parameter error, and a name is
// refused rather than cut to fit 4 bytes.
TEST_F(SimChannels, ChannelDataRefusals) {
  uint64_t value = 0;
  char small[4];
  EXPECT_EQ(fdrGetChannelData(2, FDR_ITEM_EAN, &value, 8), FDR_ERR_NOTFOUND);
  EXPECT_EQ(fdrGetChannelData(-1, FDR_ITEM_EAN, &value, 8), FDR_ERR_NOTFOUND);
  EXPECT_EQ(fdrGetChannelData(0, 12345, &value, 8), FDR_ERR_PARAM);
  EXPECT_EQ(fdrGetChannelData(0, FDR_ITEM_EAN, &value, 4), FDR_ERR_PARAM) << "a 64-bit item needs 8 bytes";
  EXPECT_EQ(fdrGetChannelData(0, FDR_ITEM_NAME, small, sizeof small), FDR_ERR_PARAM);
  EXPECT_EQ(fdrGetChannelData(0, FDR_ITEM_EAN, nullptr, 8), FDR_ERR_PARAM);
  EXPECT_EQ(fdrEnumHardwareEx(nullptr), FDR_ERR_PARAM);
}

TEST_F(SimChannels, ItemOverridesAndFailures) {
  uint64_t zero = 0;
  ASSERT_EQ(fsimSetItem(1, FDR_ITEM_SERIAL, &zero, sizeof zero), 0);
  EXPECT_EQ(u64_item(1, FDR_ITEM_SERIAL), 0u);
  EXPECT_EQ(u32_item(1, FDR_ITEM_SERIAL_U32), 10001u) << "item 5 keeps its own value";

  // A name of exactly 1024 bytes with no NUL is accepted and returned whole into a 1024-byte
  // buffer; the 8 extra '#' bytes catch any write past that size.
  std::vector<char> full(1024, 'x');
  ASSERT_EQ(fsimSetItem(0, FDR_ITEM_NAME, full.data(), 1024), 0);
  std::vector<char> buffer(1024 + 8, '#');
  ASSERT_EQ(fdrGetChannelData(0, FDR_ITEM_NAME, buffer.data(), 1024), FDR_OK);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 1024, [](char c) { return c == 'x'; }));
  EXPECT_EQ(buffer[1024], '#') << "nothing written past the buffer";

  // The failure is kept per slot and item; failing with status 0 at the next step turns it off
  // again.
  ASSERT_EQ(fsimFailItem(1, FDR_ITEM_EAN, FDR_ERR_NOTFOUND), 0);
  int32_t status = 0;
  u64_item(1, FDR_ITEM_EAN, &status);
  EXPECT_EQ(status, FDR_ERR_NOTFOUND);
  u64_item(0, FDR_ITEM_EAN, &status);
  EXPECT_EQ(status, FDR_OK) << "only the named slot fails";
  ASSERT_EQ(fsimFailItem(1, FDR_ITEM_EAN, 0), 0);
  u64_item(1, FDR_ITEM_EAN, &status);
  EXPECT_EQ(status, FDR_OK);

  // Slot 5 does not exist, and 1025 bytes is one more than an item may hold.
  EXPECT_EQ(fsimSetItem(5, FDR_ITEM_EAN, &zero, 8), FSIM_ERR_ARG);
  EXPECT_EQ(fsimSetItem(0, FDR_ITEM_NAME, full.data(), 1025), FSIM_ERR_ARG);
}

TEST_F(SimChannels, ReportedChannelCountCanBeOverridden) {
  // While the override is on, the value is reported as given, even when negative; turning it off
  // brings back the real count.
  ASSERT_EQ(fsimOverrideChannelCount(1, -3), 0);
  EXPECT_EQ(enumerate(), -3);
  ASSERT_EQ(fsimOverrideChannelCount(0, 0), 0);
  EXPECT_EQ(enumerate(), 2);
}

TEST_F(SimChannels, UnplugRenumbersAndReplugRestores) {
  // Starts from an empty configuration, so channel numbers equal slot numbers 0, 1 and 2 as they
  // are added.
  ASSERT_EQ(fsimConfigClear(), 0);
  int32_t bus = fsimAddBus("can0", 0);
  int32_t card_a = fsimAddCard(100, 1, 1, 1, 1);
  int32_t card_b = fsimAddCard(200, 2, 1, 1, 1);
  ASSERT_EQ(fsimAddChannel(card_a, bus, FSIM_CHANNEL_FD, "a0"), 0);
  ASSERT_EQ(fsimAddChannel(card_a, bus, FSIM_CHANNEL_FD, "a1"), 1);
  // An unnamed channel gets the default name numbered from its channel, and as the first channel
  // of card_b its position on the card is 0.
  ASSERT_EQ(fsimAddChannel(card_b, bus, 0, nullptr), 2);
  ASSERT_EQ(enumerate(), 3);
  EXPECT_EQ(name_item(2), "Fendrel Sim CAN 3");
  EXPECT_EQ(u32_item(2, FDR_ITEM_CHANNEL_ON_CARD), 0u);
  EXPECT_EQ(u64_item(2, FDR_ITEM_EAN), 200u);

  // Removing slot 0 shifts the rest down: slot 1 becomes channel 0 and slot 2 becomes channel 1,
  // while the slot count stays 3.
  ASSERT_EQ(fsimUnplug(0), 0);
  EXPECT_EQ(fsimUnplug(0), FSIM_ERR_ARG) << "already unplugged";
  EXPECT_EQ(fsimChannelCount(), 2);
  EXPECT_EQ(fsimSlotCount(), 3);
  ASSERT_EQ(enumerate(), 2);
  EXPECT_EQ(name_item(0), "a1");
  EXPECT_EQ(u32_item(0, FDR_ITEM_CHANNEL_ON_CARD), 1u) << "the position on the card does not move";
  EXPECT_EQ(fsimChannelOfSlot(0), -1);
  EXPECT_EQ(fsimChannelOfSlot(2), 1);

  // With slots 1 and 2 plugged as channels 0 and 1, inserting at 2 puts slot 0 last, so the order
  // becomes slots 1, 2, 0.
  ASSERT_EQ(fsimReplug(0, 2), 0);
  EXPECT_EQ(name_item(2), "a0");
  EXPECT_EQ(fsimChannelOfSlot(0), 2);
  ASSERT_EQ(fsimUnplug(0), 0);
  ASSERT_EQ(fsimReplug(0, -1), 0);
  EXPECT_EQ(name_item(0), "a0") << "-1 puts it back where it was";
  EXPECT_EQ(fsimReplug(0, -1), FSIM_ERR_ARG) << "already plugged in";
  // With only slots 0 and 2 plugged, positions 0 to 2 are valid insertion points, so 3 is refused.
  ASSERT_EQ(fsimUnplug(1), 0);
  EXPECT_EQ(fsimReplug(1, 3), FSIM_ERR_ARG) << "beyond the end";
}

TEST_F(SimChannels, HandlesOfAnUnpluggedChannelAreGone) {
  // Once its channel is unplugged, every call on the handle answers HW_GONE, and opening channel 1
  // again fails because only one channel is left.
  int32_t h = fdrOpenChannel(1, 0x140);
  ASSERT_GE(h, 0);
  ASSERT_EQ(fsimUnplug(1), 0);
  uint32_t time = 0;
  EXPECT_EQ(qzReadTimer(h, &time), FDR_ERR_HW_GONE);
  EXPECT_EQ(fdrBusOn(h), FDR_ERR_HW_GONE);
  EXPECT_EQ(read(h, 1).status, FDR_ERR_HW_GONE);
  EXPECT_EQ(fdrOpenChannel(1, 0x140), FDR_ERR_NOTFOUND);
  ASSERT_EQ(fsimReplug(1, -1), 0);
  EXPECT_EQ(fdrBusOn(h), FDR_ERR_HW_GONE) << "replugging does not revive old handles";
  int32_t fresh = fdrOpenChannel(1, 0x140);
  EXPECT_GE(fresh, 0);
  // Closing still accepts a gone handle, and both handles must be closed for the open count to
  // reach 0.
  EXPECT_EQ(fdrClose(h), FDR_OK);
  EXPECT_EQ(fdrClose(fresh), FDR_OK);
  EXPECT_EQ(fsimOpenHandleCount(), 0);
}

TEST_F(SimChannels, ConfigurationText) {
  // '#' and ';' lines are comments. The channels name a bus "lab" that has no [bus] section, and
  // the load still succeeds. The third channel starts unplugged, so there are three slots but two
  // channels.
  const char* text = R"(# two cards, two buses
[bus]
name = body
peer = on

[card]
ean = 0x1122334455
serial = 4242
type = 7
firmware = 0x01020304
hardware = 5
[channel]
name = Body CAN
bus = body
[channel]
name = Spare
bus = lab
fd = no
; a virtual one that starts unplugged
[card]
ean = 9
serial = 0
[channel]
virtual = yes
plugged = no
bus = lab
)";
  // Starts non-empty so the test can see that a successful load clears the error text.
  char error[128] = "x";
  ASSERT_EQ(fsimLoadConfig(text, error, sizeof error), 0) << error;
  EXPECT_STREQ(error, "");
  EXPECT_EQ(fsimSlotCount(), 3);
  ASSERT_EQ(enumerate(), 2);
  EXPECT_EQ(u64_item(0, FDR_ITEM_EAN), 0x1122334455ULL);
  EXPECT_EQ(u64_item(1, FDR_ITEM_SERIAL), 4242u);
  // "Spare" is the second channel of the first card, so it has position 1 and that card's serial.
  EXPECT_EQ(u32_item(1, FDR_ITEM_CHANNEL_ON_CARD), 1u);
  EXPECT_EQ(u32_item(0, FDR_ITEM_FIRMWARE), 0x01020304u);
  EXPECT_EQ(name_item(1), "Spare");
  EXPECT_EQ(fdrOpenChannel(1, 0x540), FDR_ERR_NOT_SUPPORTED) << "fd = no";
  // Slot 2 goes back to its own place at the end, becoming channel 2, with the default name
  // numbered from that channel.
  ASSERT_EQ(fsimReplug(2, -1), 0);
  EXPECT_EQ(name_item(2), "Fendrel Sim CAN 3");
  EXPECT_EQ(u64_item(2, FDR_ITEM_SERIAL), 0u);
  EXPECT_EQ(fdrOpenChannel(2, 0x140), FDR_ERR_NOTFOUND) << "virtual needs 0x20";
  // 0x160 is the 0x140 used above with 0x20 added.
  int32_t h = fdrOpenChannel(2, 0x160);
  EXPECT_GE(h, 0);
  fdrClose(h);
}

TEST_F(SimChannels, ConfigurationErrorsNameTheLineAndKeepTheOldConfiguration) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[channel]\n", "line 1: a [channel] needs a [card] before it"},
      {"[card]\nean = twelve\n", "line 2: \"ean\" needs a number, got \"twelve\""},
      {"\n\n[gadget]\n", "line 3: unknown section [gadget]"},
      {"[card]\ncolour = red\n", "line 2: unknown key \"colour\" in [card]"},
      {"[card]\njust words\n", "line 2: expected \"key = value\""},
      {"[card\n", "line 1: a section line must end with ']'"},
      {"ean = 1\n", "line 1: \"ean\" outside a section"},
      {"[card]\n[channel]\nfd = maybe\n", "line 3: \"fd\" needs yes or no, got \"maybe\""},
      {"[periodic]\nperiod_ms = 0\n", "line 2: \"period_ms\" must be at least 1"},
      {"[periodic]\ndata = 1 2 xyz\n", "line 2: \"data\" needs up to 64 hex bytes, got \"1 2 xyz\""},
      {"[card]\ntype = 0x100000000\n", "line 2: \"type\" needs a number, got \"0x100000000\""},
      {"[bus]\nname = a\n[bus]\nname = a\n", "line 4: bus \"a\" declared twice"},
      {"[bus]\npeer = on\n", "a [bus] without a name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_error(c.text), c.error) << c.text;
  }
  // No failed load replaced the configuration in place before the loop.
  EXPECT_EQ(enumerate(), 2) << "the default configuration is still in place";
}

TEST_F(SimChannels, ConfigurationFile) {
  // A name of its own: copies of this test from other builds may run at once.
  auto path = std::filesystem::temp_directory_path() /
              ("fendrel_sim_channels_test-" + std::to_string(std::random_device{}()) + ".conf");
  {
    // The inner scope closes the stream, so the text is written out before the file is loaded.
    std::ofstream file(path);
    file << "[card]\nean = 5\nserial = 6\n[channel]\n[channel]\n[channel]\n";
  }
  char error[128] = "";
  ASSERT_EQ(fsimLoadConfigFile(path.string().c_str(), error, sizeof error), 0) << error;
  EXPECT_EQ(enumerate(), 3);
  std::filesystem::remove(path);
  // Once the file is removed, loading fails, the message names the path, and the three-channel
  // configuration loaded before stays in place.
  EXPECT_EQ(fsimLoadConfigFile(path.string().c_str(), error, sizeof error), FSIM_ERR_CONFIG);
  EXPECT_EQ(std::string(error), "cannot read " + path.string());
  EXPECT_EQ(enumerate(), 3);
}

TEST_F(SimChannels, ResetBringsBackTheDefault) {
  // A cleared configuration has no channels, and reset puts back the default two.
  ASSERT_EQ(fsimConfigClear(), 0);
  EXPECT_EQ(enumerate(), 0);
  int32_t h = 0;
  ASSERT_EQ(fsimReset(), 0);
  EXPECT_EQ(enumerate(), 2);
  // Handle numbers start again at 0 after a reset.
  h = fdrOpenChannel(0, 0x80);
  EXPECT_EQ(h, 0);
  // Resetting again closes that handle, so its number is no longer valid afterwards.
  ASSERT_EQ(fsimReset(), 0);
  EXPECT_EQ(fsimOpenHandleCount(), 0) << "reset closes every handle";
  EXPECT_EQ(fdrClose(h), FDR_ERR_INVHANDLE);
}

TEST_F(SimChannels, UnloadUndoesInitialization) {
  int32_t h = fdrOpenChannel(0, 0x140);
  ASSERT_GE(h, 0);
  // Unloading closes every open handle and leaves the library uninitialized, so later driver calls
  // are refused until it is initialized again.
  ASSERT_EQ(fdrUnloadLibrary(), FDR_OK);
  EXPECT_EQ(fsimOpenHandleCount(), 0);
  int32_t count = 0;
  EXPECT_EQ(fdrEnumHardwareEx(&count), FDR_ERR_NOT_INITIALIZED);
  EXPECT_EQ(fdrOpenChannel(0, 0x140), FDR_ERR_NOT_INITIALIZED);
  char text[64];
  // Error texts still work while the library is uninitialized.
  EXPECT_EQ(fdrGetErrorText(FDR_ERR_NOT_INITIALIZED, text, sizeof text), FDR_OK);
  EXPECT_STREQ(text, "Library not initialized");
  // Initializing again brings back the default channels; the closed handle stays closed.
  ASSERT_EQ(fdrInitializeLibrary(), FDR_OK);
  EXPECT_EQ(enumerate(), 2);
}

}  // namespace
