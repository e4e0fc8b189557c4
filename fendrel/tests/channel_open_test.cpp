/*
 * Tests opening a channel as a primary and a read handle, setting its bit rates and local echo,
 * and releasing it, all against the simulated driver. Each case checks the recorded driver calls,
 * the simulator's per-handle info and the open handle count, so the order of calls is itself under
 * test. Opening goes primary handle, its two IoCtl calls, read handle, then the same two IoCtl
 * calls on it. After a reset these handles are numbered 0 and 1.
 */
#include <optional>
#include <string>
#include <vector>

#include "sim_support.h"

using fendrel::CanChannel;
using fendrel::FendrelError;
using fendrel_test::SimTest;

namespace {

class ChannelOpen : public SimTest {
 protected:
  // Opens channel 0 with can_fd and accept_virtual set, no_init_access clear and timer scale 1.
  // Every failure and bit-rate case below uses it.
  static fendrel::Result<CanChannel> open_default() {
    return CanChannel::open(0, true, true, false, false, false, 1);
  }
};

std::string hex(int32_t v) {
  // Formats as unsigned lowercase hex so the text matches the simulator's record, for example
  // 0x4a0 for 0x4A0.
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(v));
  return text;
}

}  // namespace

TEST_F(ChannelOpen, OpensBothHandlesWithTheirFlagsAndPreparesThem) {
  struct Case {
    bool can_fd, accept_virtual, no_init_access;
    int32_t primary_flags, read_flags;
  };
  // With no_init_access set, both handles get the same flags. Otherwise the primary's flags differ
  // from the read handle's, as the table pins for each case.
  const Case cases[] = {
      {true, true, false, 0x4A0, 0x560},
      {false, true, false, 0xA0, 0x160},
      {true, true, true, 0x560, 0x560},
      {false, true, true, 0x160, 0x160},
      {false, false, false, 0x80, 0x140},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(fsimReset(), 0);
    {
      // The timer scale 7 shows up as the third argument of the first IoCtl on each handle.
      auto channel = CanChannel::open(1, c.can_fd, c.accept_virtual, c.no_init_access, false, false, 7);
      ASSERT_TRUE(channel.ok()) << debug_string(channel.error());
      EXPECT_EQ(calls(), (std::vector<std::string>{
                             "fdrOpenChannel(1, " + hex(c.primary_flags) + ")",
                             "fdrIoCtl(0, 6, 7, 4)",
                             "fdrIoCtl(0, 32, 0, 4)",
                             "fdrOpenChannel(1, " + hex(c.read_flags) + ")",
                             "fdrIoCtl(1, 6, 7, 4)",
                             "fdrIoCtl(1, 32, 0, 4)",
                         }));
      EXPECT_EQ(info(0).timer_scale, 7u);
      // The second IoCtl on each handle passes 0, so local echo starts off on the read handle.
      EXPECT_EQ(info(1).local_echo, 0);
      EXPECT_EQ(info(0).init_access, c.no_init_access ? 0 : 1);
    }
    // Leaving the scope releases the channel, so every case must end with both handles closed.
    EXPECT_EQ(fsimOpenHandleCount(), 0);
  }
}

TEST_F(ChannelOpen, PrimaryOpenFailureClosesNothing) {
  auto channel = CanChannel::open(9, true, true, false, false, false, 1);  // no such channel
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error(), (FendrelError{FDR_ERR_NOTFOUND, "Specified channel not found"}));
  // Nothing was opened, so no close and no IoCtl is issued.
  EXPECT_EQ(fsimCallCount("fdrClose"), 0);
  EXPECT_EQ(fsimCallCount("fdrIoCtl"), 0);
}

TEST_F(ChannelOpen, LaterFailureClosesWhatWasOpenedReadHandleFirst) {
  struct Case {
    const char* function;
    uint32_t nth;
    std::vector<std::string> closes;
  };
  // nth counts calls of that function since the reset. IoCtl 3 is therefore the first call on the
  // read handle. Once the read handle is open, both handles are closed, read handle first.
  const Case cases[] = {
      {"fdrIoCtl", 1, {"fdrClose(0)"}},                  // timer scale on the primary handle
      {"fdrIoCtl", 2, {"fdrClose(0)"}},                  // echo off on the primary handle
      {"fdrOpenChannel", 2, {"fdrClose(0)"}},            // the read handle
      {"fdrIoCtl", 3, {"fdrClose(1)", "fdrClose(0)"}},  // timer scale on the read handle
      {"fdrIoCtl", 4, {"fdrClose(1)", "fdrClose(0)"}},  // echo off on the read handle
  };
  for (const auto& c : cases) {
    ASSERT_EQ(fsimReset(), 0);
    ASSERT_EQ(fsimFailCall(c.function, FDR_ERR_NOT_SUPPORTED, FSIM_FAIL_NTH, c.nth), 0);
    auto channel = open_default();
    ASSERT_FALSE(channel.ok()) << c.function << " " << c.nth;
    EXPECT_EQ(channel.error(), (FendrelError{-19, "Not supported by this channel"}));
    std::vector<std::string> closes;
    for (auto& line : calls())
      if (line.rfind("fdrClose(", 0) == 0) closes.push_back(line);
    EXPECT_EQ(closes, c.closes) << c.function << " " << c.nth;
    EXPECT_EQ(fsimOpenHandleCount(), 0);
  }
}

TEST_F(ChannelOpen, ClassicBitRates) {
  auto channel = open_default();
  ASSERT_TRUE(channel.ok());
  fsimRecordClear();
  // -1 and -9 go to the driver as given, with the remaining parameters zero.
  EXPECT_TRUE(channel->set_bus_params(-1).ok());
  EXPECT_TRUE(channel->set_bus_params(-9).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"fdrSetBusParams(0, -1, 0, 0, 0, 0, 0)",
                                               "fdrSetBusParams(0, -9, 0, 0, 0, 0, 0)"}));
  EXPECT_EQ(info(0).rate, -9);
  fsimRecordClear();
  // 0, -10, -1000 and 500000 are refused before any driver call, hence the empty record below.
  for (int32_t rate : {0, -10, 500000, -1000}) {
    auto r = channel->set_bus_params(rate);
    ASSERT_FALSE(r.ok()) << rate;
    EXPECT_EQ(r.error(), (FendrelError{-1, "Invalid bitrate!"}));
  }
  EXPECT_TRUE(calls().empty());

  // -32 counts as success; other statuses are the driver's.
  ASSERT_EQ(fsimFailCall("fdrSetBusParams", FDR_ERR_NO_INIT_ACCESS, FSIM_FAIL_ONCE, 0), 0);
  // The simulator returns -32 once, yet the call reports success.
  EXPECT_TRUE(channel->set_bus_params(-2).ok());
  ASSERT_EQ(fsimFailCall("fdrSetBusParams", FDR_ERR_NO_ACCESS, FSIM_FAIL_ONCE, 0), 0);
  EXPECT_EQ(channel->set_bus_params(-2).error(), (FendrelError{-31, "Init access is held by another handle"}));
}

TEST_F(ChannelOpen, CanFdBitRates) {
  auto channel = open_default();
  ASSERT_TRUE(channel.ok());
  fsimRecordClear();
  // The arbitration rate is set first through fdrSetBusParams, then the data rate through
  // fdrSetBusParamsFd.
  EXPECT_TRUE(channel->set_bus_params_fd(-1000, -1007).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"fdrSetBusParams(0, -1000, 0, 0, 0, 0, 0)",
                                               "fdrSetBusParamsFd(0, -1007, 0, 0, 0)"}));
  EXPECT_EQ(info(0).rate, -1000);
  EXPECT_EQ(info(0).data_rate, -1007);

  fsimRecordClear();
  struct Case {
    int32_t arbitration, data;
    const char* message;
  };
  // -999 and -1008 are refused on either side, while -1000 and -1007 pass above. Arbitration is
  // checked first, so {-5, -5} reports the arbitration message.
  const Case refused[] = {
      {-999, -1001, "Invalid arbitration bitrate!"},
      {-1008, -1001, "Invalid arbitration bitrate!"},
      {-1, -1001, "Invalid arbitration bitrate!"},
      {-1001, -999, "Invalid data bitrate!"},
      {-1001, -1008, "Invalid data bitrate!"},
      {-5, -5, "Invalid arbitration bitrate!"},
  };
  for (const auto& c : refused) {
    auto r = channel->set_bus_params_fd(c.arbitration, c.data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (FendrelError{-1, c.message}));
  }
  EXPECT_TRUE(calls().empty());

  // -32 from the arbitration phase ends the operation with success.
  ASSERT_EQ(fsimFailCall("fdrSetBusParams", FDR_ERR_NO_INIT_ACCESS, FSIM_FAIL_ONCE, 0), 0);
  // -32 on the arbitration call ends with success and skips the data call, so fdrSetBusParamsFd is
  // never reached.
  EXPECT_TRUE(channel->set_bus_params_fd(-1001, -1002).ok());
  EXPECT_EQ(fsimCallCount("fdrSetBusParamsFd"), 0);
  ASSERT_EQ(fsimFailCall("fdrSetBusParamsFd", FDR_ERR_NO_INIT_ACCESS, FSIM_FAIL_ONCE, 0), 0);
  // -32 from the data call counts as success too, but -19 from either call is returned to the
  // caller.
  EXPECT_TRUE(channel->set_bus_params_fd(-1001, -1002).ok());
  ASSERT_EQ(fsimFailCall("fdrSetBusParamsFd", FDR_ERR_NOT_SUPPORTED, FSIM_FAIL_ONCE, 0), 0);
  EXPECT_EQ(channel->set_bus_params_fd(-1001, -1002).error().status, -19);
  ASSERT_EQ(fsimFailCall("fdrSetBusParams", FDR_ERR_NOT_SUPPORTED, FSIM_FAIL_ONCE, 0), 0);
  EXPECT_EQ(channel->set_bus_params_fd(-1001, -1002).error(), (FendrelError{-19, "Not supported by this channel"}));
}

TEST_F(ChannelOpen, LocalTxEchoOnlyWhileNoReaderThreadRuns) {
  auto channel = open_default();
  ASSERT_TRUE(channel.ok());
  fsimRecordClear();
  // The echo IoCtl goes to the read handle only, which is handle 1 in the record.
  EXPECT_TRUE(channel->set_local_tx_echo(true).ok());
  EXPECT_EQ(info(1).local_echo, 1);
  EXPECT_TRUE(channel->set_local_tx_echo(false).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"fdrIoCtl(1, 32, 1, 4)", "fdrIoCtl(1, 32, 0, 4)"}));

  auto receiver = channel->bus_on();
  ASSERT_TRUE(receiver.ok());
  fsimRecordClear();
  auto refused = channel->set_local_tx_echo(true);
  ASSERT_FALSE(refused.ok());
  // While the reader thread started by bus_on runs, the change is refused with -37 and no IoCtl is
  // made.
  EXPECT_EQ(refused.error(), (FendrelError{-37, "Can't change setting while read thread is running"}));
  EXPECT_EQ(fsimCallCount("fdrIoCtl"), 0);

  ASSERT_TRUE(channel->bus_off().ok());
  // After bus_off the setting can change again, and a driver failure comes back with the driver's
  // own status and text.
  EXPECT_TRUE(channel->set_local_tx_echo(false).ok());
  ASSERT_EQ(fsimFailCall("fdrIoCtl", FDR_ERR_NOT_IMPLEMENTED, FSIM_FAIL_ONCE, 0), 0);
  EXPECT_EQ(channel->set_local_tx_echo(true).error(), (FendrelError{-33, "Not implemented"}));
}

TEST_F(ChannelOpen, MovedChannelIsReleasedOnceByItsNewOwner) {
  std::optional<CanChannel> owner;
  {
    auto channel = open_default();
    ASSERT_TRUE(channel.ok());
    owner.emplace(std::move(channel).value());
  }
  // The moved-from channel released nothing when its scope ended. Both handles stay open until the
  // new owner is reset, which closes each of them once.
  EXPECT_EQ(fsimOpenHandleCount(), 2);
  EXPECT_EQ(fsimCallCount("fdrClose"), 0);
  owner.reset();
  EXPECT_EQ(fsimOpenHandleCount(), 0);
  EXPECT_EQ(fsimCallCount("fdrClose"), 2);
}
