// Opening, bus parameters, the virtual bus, the peer node, reads, the
// timer, injected frames, floods and periodic traffic.
#include <atomic>
#include <cstring>
#include <thread>

#include "sim_test_util.h"

using namespace sim_test;

namespace {

// SimTraffic adds nothing to SimTest, so every test here starts from the default two-channel
// configuration with the library initialized and the record cleared, and its open handles are
// closed afterwards.
class SimTraffic : public SimTest {};

// The status of a read that waits without end on the handle until `wake`
// ends it.
template <class Wake>
int32_t status_of_read_woken_by(int32_t reader, Wake wake) {
  Received got;
  // A wait of 0xFFFFFFFF ms means only `wake` can end this read; `got` is written on the thread
  // and read only after join.
  std::thread thread([&] { got = read(reader, 0xFFFFFFFF); });
  // The test waits until the reader is blocked inside the driver before waking it, so the wake
  // cannot come before the read starts.
  EXPECT_EQ(fsimWaitReader(reader, kLongWait), 0);
  wake();
  thread.join();
  return got.status;
}

TEST_F(SimTraffic, HandlesAreTheLowestFreeNumbers) {
  int32_t a = fdrOpenChannel(0, 0x80);
  int32_t b = fdrOpenChannel(0, 0x140);
  int32_t c = fdrOpenChannel(1, 0x140);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 2);
  ASSERT_EQ(fdrClose(b), FDR_OK);
  // Trace: a=0, b=1, c=2; closing 1 makes 1 the lowest free number again, so it is reused rather
  // than 3 being handed out.
  EXPECT_EQ(fdrOpenChannel(1, 0x80), 1);
  std::vector<int32_t> handles(8);
  ASSERT_EQ(fsimOpenHandles(handles.data(), 8), 3);
  EXPECT_EQ(std::vector<int32_t>(handles.begin(), handles.begin() + 3), (std::vector<int32_t>{0, 1, 2}));
  // b + 10 is 11, a handle that was never opened, so close reports an invalid handle.
  EXPECT_EQ(fdrClose(b + 10), FDR_ERR_INVHANDLE);
}

TEST_F(SimTraffic, OpenFlagsDecideAccess) {
  struct Case {
    int32_t flags;
    int32_t expect;  // >= 0: a handle
  } refused[] = {{0x1, FDR_ERR_PARAM}, {0x800, FDR_ERR_PARAM}, {0x180, FDR_ERR_PARAM}, {-1, FDR_ERR_PARAM}};
  // Each refused open returns FDR_ERR_PARAM and allocates no handle, which is why `first` below
  // still gets handle 0.
  for (const auto& c : refused) EXPECT_EQ(fdrOpenChannel(0, c.flags), c.expect) << c.flags;
  // The default configuration has channels 0 and 1 only.
  EXPECT_EQ(fdrOpenChannel(2, 0x140), FDR_ERR_NOTFOUND);

  int32_t first = fdrOpenChannel(0, 0x4A0);  // takes init access
  ASSERT_GE(first, 0);
  // While `first` holds init access, opens with 0x4A0 or 0xA0 are refused, but 0x560 and 0x20
  // still open the channel.
  EXPECT_EQ(fdrOpenChannel(0, 0x4A0), FDR_ERR_NO_ACCESS);
  EXPECT_EQ(fdrOpenChannel(0, 0xA0), FDR_ERR_NO_ACCESS);
  int32_t second = fdrOpenChannel(0, 0x560);
  ASSERT_GE(second, 0);
  int32_t plain = fdrOpenChannel(0, 0x20);  // neither flag: takes it only when free
  ASSERT_GE(plain, 0);
  fsimHandleInfo info{};
  ASSERT_EQ(fsimGetHandleInfo(first, &info), 0);
  EXPECT_EQ(info.init_access, 1);
  EXPECT_EQ(info.open_flags, 0x4A0);
  EXPECT_EQ(info.local_echo, 1) << "echo is on by default";
  EXPECT_EQ(info.timer_scale, 1000u);
  ASSERT_EQ(fsimGetHandleInfo(plain, &info), 0);
  EXPECT_EQ(info.init_access, 0);

  // Only the handle holding init access may set bus parameters, but the rate is stored per
  // channel, so `second` reads back the -2 that `first` set.
  EXPECT_EQ(fdrSetBusParams(second, -2, 0, 0, 0, 0, 0), FDR_ERR_NO_INIT_ACCESS);
  EXPECT_EQ(fdrSetBusParams(first, -2, 0, 0, 0, 0, 0), FDR_OK);
  ASSERT_EQ(fsimGetHandleInfo(second, &info), 0);
  EXPECT_EQ(info.rate, -2) << "the channel's rate, whichever handle asks";

  ASSERT_EQ(fdrClose(first), FDR_OK);
  int32_t again = fdrOpenChannel(0, 0x80);
  EXPECT_GE(again, 0) << "closing the holder frees init access";
  // Trace: first=0, second=1, plain=2; closing 0 lets `again` take 0, so the exclusive open on
  // channel 1 gets 3.
  EXPECT_EQ(fdrOpenChannel(1, 0x08 | 0x140), 3) << "exclusive on an unused channel";
  // An exclusive holder keeps every other open of channel 1 out.
  EXPECT_EQ(fdrOpenChannel(1, 0x140), FDR_ERR_NO_ACCESS);
}

TEST_F(SimTraffic, BusParameters) {
  int32_t fd = fdrOpenChannel(0, 0x4A0);
  int32_t classic = fdrOpenChannel(1, 0xA0);
  ASSERT_GE(fd, 0);
  ASSERT_GE(classic, 0);
  struct Case {
    int32_t handle;
    int32_t rate;
    int32_t expect;
  } cases[] = {
      {classic, -1, FDR_OK},     {classic, -9, FDR_OK},     {classic, 0, FDR_ERR_PARAM},
      {classic, -10, FDR_ERR_PARAM}, {classic, 500000, FDR_ERR_PARAM},
      {classic, -1000, FDR_ERR_NOT_SUPPORTED},
      {fd, -1000, FDR_OK},       {fd, -1007, FDR_OK},       {fd, -999, FDR_ERR_PARAM},
      {fd, -1008, FDR_ERR_PARAM}, {fd, -3, FDR_OK},
  };
  for (const auto& c : cases) {
    // Classic handles accept rates -1 to -9 and refuse 0, -10 and any positive value; the -1000
    // range is refused as unsupported; FD handles accept -1000 to -1007 and also the classic -3.
    EXPECT_EQ(fdrSetBusParams(c.handle, c.rate, 0, 0, 0, 0, 0), c.expect) << c.rate;
  }
  EXPECT_EQ(fdrSetBusParams(fd, -1001, 0, 0, 0, 0, 0), FDR_OK);
  EXPECT_EQ(fdrSetBusParamsFd(fd, -1002, 0, 0, 0), FDR_OK);
  // The data rate must come from the FD range; -2 is refused here.
  EXPECT_EQ(fdrSetBusParamsFd(fd, -2, 0, 0, 0), FDR_ERR_PARAM);
  EXPECT_EQ(fdrSetBusParamsFd(classic, -1002, 0, 0, 0), FDR_ERR_NOT_SUPPORTED);
  fsimHandleInfo info{};
  ASSERT_EQ(fsimGetHandleInfo(fd, &info), 0);
  EXPECT_EQ(info.rate, -1001);
  EXPECT_EQ(info.data_rate, -1002);

  fdrBusTiming arbitration{}, data{};
  // Arbitration and data timing read back from the -1001 and -1002 rates set above as 1000000 and
  // 2000000.
  ASSERT_EQ(fdrGetBusParamsFdTq(fd, &arbitration, &data), FDR_OK);
  EXPECT_EQ(arbitration.bitrate, 1000000u);
  EXPECT_EQ(data.bitrate, 2000000u);
  fdrBusTiming custom{250000, 20, 7, 8, 4, 2, 16};
  EXPECT_EQ(fdrSetBusParamsTq(classic, &custom), FDR_OK);
  fdrBusTiming back{};
  ASSERT_EQ(fdrGetBusParamsTq(classic, &back), FDR_OK);
  EXPECT_EQ(back.bitrate, 250000u);
  EXPECT_EQ(back.tq, 20u);
  custom.tq = 19;
  // The same timing with tq changed from 20 to 19 is refused.
  EXPECT_EQ(fdrSetBusParamsTq(classic, &custom), FDR_ERR_PARAM);
  EXPECT_EQ(fdrSetBusParamsTq(classic, nullptr), FDR_ERR_PARAM);
}

TEST_F(SimTraffic, IoControls) {
  int32_t h = fdrOpenChannel(0, 0x140);
  uint32_t value = 1;
  // Functions 6 and 32 each take a 4-byte value; 6 refuses 0, and 32 refuses 2, a null buffer and
  // a 2-byte length.
  EXPECT_EQ(fdrIoCtl(h, 6, &value, 4), FDR_OK);
  EXPECT_EQ(fdrIoCtl(h, 32, &value, 4), FDR_OK);
  value = 0;
  EXPECT_EQ(fdrIoCtl(h, 6, &value, 4), FDR_ERR_PARAM) << "a timer scale of 0";
  value = 2;
  EXPECT_EQ(fdrIoCtl(h, 32, &value, 4), FDR_ERR_PARAM);
  EXPECT_EQ(fdrIoCtl(h, 32, nullptr, 4), FDR_ERR_PARAM);
  EXPECT_EQ(fdrIoCtl(h, 32, &value, 2), FDR_ERR_PARAM);
  EXPECT_EQ(fdrIoCtl(h, 99, &value, 4), FDR_ERR_NOT_IMPLEMENTED);
  // h + 1 is not open, since h is the only handle.
  EXPECT_EQ(fdrIoCtl(h + 1, 6, &value, 4), FDR_ERR_INVHANDLE);
}

TEST_F(SimTraffic, AFrameReachesTheOtherChannelAndEchoesOnItsOwn) {
  // The peer is silenced so that the written frame is the only traffic on the bus.
  ASSERT_EQ(fsimSetPeer(0, 0), 0);
  int32_t primary = open_on_bus(0, 0x4A0, false);
  int32_t echo_reader = open_on_bus(0, 0x560, true);
  int32_t quiet_reader = open_on_bus(0, 0x560, false);
  int32_t other = open_on_bus(1, 0x560, false);
  int32_t off_bus = fdrOpenChannel(1, 0x560);
  // The frame must reach the on-bus handle of channel 1 with flags 0, and the echo-on handle of
  // channel 0 as FDR_MSG_TXACK; the echo-off handle, the writer and the off-bus handle get
  // nothing.
  ASSERT_EQ(write(primary, 0x123, {1, 2, 3}), FDR_OK);

  Received got = read(other);
  ASSERT_EQ(got.status, FDR_OK);
  EXPECT_EQ(got.id, 0x123u);
  EXPECT_EQ(got.data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(got.flags, 0u);

  got = read(echo_reader);
  ASSERT_EQ(got.status, FDR_OK);
  EXPECT_EQ(got.id, 0x123u);
  EXPECT_EQ(got.flags, static_cast<uint32_t>(FDR_MSG_TXACK));

  EXPECT_EQ(read(quiet_reader, 0).status, FDR_ERR_NOMSG);
  EXPECT_EQ(read(primary, 0).status, FDR_ERR_NOMSG) << "the writer never reads its own frame";
  EXPECT_EQ(read(off_bus, 0).status, FDR_ERR_NOMSG);
  EXPECT_EQ(read(other, 0).status, FDR_ERR_NOMSG) << "exactly one copy";
}

TEST_F(SimTraffic, PeerAnswersStandardIdentifiers) {
  int32_t primary = open_on_bus(0, 0x4A0, false);
  int32_t reader = open_on_bus(0, 0x560, false);
  int32_t other = open_on_bus(1, 0x560, false);
  // The default peer answers with the request's id plus 8, here 0x7E0 to 0x7E8, and copies the
  // data.
  ASSERT_EQ(write(primary, 0x7E0, {0x02, 0x10, 0x03}), FDR_OK);

  Received answer = read(reader);
  ASSERT_EQ(answer.status, FDR_OK);
  EXPECT_EQ(answer.id, 0x7E8u);
  EXPECT_EQ(answer.data, (std::vector<uint8_t>{0x02, 0x10, 0x03}));
  EXPECT_EQ(answer.flags, 0u) << "the peer's answer is no echo";

  Received first = read(other);
  Received second = read(other);
  EXPECT_EQ(first.id, 0x7E0u);
  EXPECT_EQ(second.id, 0x7E8u) << "the request goes on the bus before the answer";

  struct Case {
    uint32_t id;
    uint32_t flags;
  } unanswered[] = {{0x18DAF110, FDR_MSG_EXT}, {0x7F8, 0}, {0x100, FDR_MSG_ERROR}};
  // Extended, error-flagged and 0x7F8 frames get no answer, yet each still reaches channel 1 with
  // its id and flags unchanged.
  for (const auto& c : unanswered) {
    ASSERT_EQ(write(primary, c.id, {9}, c.flags), FDR_OK);
    EXPECT_EQ(read(reader, 0).status, FDR_ERR_NOMSG) << std::hex << c.id;
    Received seen = read(other);
    EXPECT_EQ(seen.id, c.id);
    EXPECT_EQ(seen.flags, c.flags);
  }
  ASSERT_EQ(write(primary, 0x7F7, {}), FDR_OK);
  // 0x7F7 + 8 = 0x7FF, the highest standard id, so this request is still answered.
  EXPECT_EQ(read(reader).id, 0x7FFu);
}

TEST_F(SimTraffic, WriteRefusesWhatTheBusCannotCarry) {
  int32_t classic = fdrOpenChannel(0, 0xA0);
  int32_t fd = fdrOpenChannel(1, 0x4A0);
  std::vector<uint8_t> data(64, 0x55);
  struct Case {
    int32_t handle;
    int32_t id;
    uint32_t length;
    uint32_t flags;
    int32_t expect;
  } cases[] = {
      {classic, 0x7FF, 8, 0, FDR_OK},          {classic, 0x800, 0, 0, FDR_ERR_PARAM},
      {classic, 0x800, 0, FDR_MSG_EXT, FDR_OK}, {classic, 0x1FFFFFFF, 0, FDR_MSG_EXT, FDR_OK},
      {classic, 0x20000000, 0, FDR_MSG_EXT, FDR_ERR_PARAM}, {classic, -1, 0, FDR_MSG_EXT, FDR_ERR_PARAM},
      {classic, 1, 9, 0, FDR_ERR_PARAM},        {fd, 1, 12, 0, FDR_OK},
      {fd, 1, 13, 0, FDR_ERR_PARAM},            {fd, 1, 64, 0, FDR_OK},
      {fd, 1, 65, 0, FDR_ERR_PARAM},            {classic, 1, 0, 0, FDR_OK},
  };
  for (const auto& c : cases) {
    // Standard ids stop at 0x7FF and extended ids at 0x1FFFFFFF; the classic channel takes at most
    // 8 bytes; on the FD channel 12 and 64 pass while 13 and 65 are refused.
    EXPECT_EQ(fdrWrite(c.handle, c.id, data.data(), c.length, c.flags), c.expect) << c.id << "/" << c.length;
  }
  EXPECT_EQ(fdrWrite(classic, 1, nullptr, 2, 0), FDR_ERR_PARAM);
}

TEST_F(SimTraffic, FramesWrittenOffTheBusWaitForBusOn) {
  ASSERT_EQ(fsimSetPeer(0, 0), 0);
  int32_t reader = open_on_bus(1);
  int32_t writer = fdrOpenChannel(0, 0x4A0);
  ASSERT_EQ(write(writer, 0x10, {1}), FDR_OK);
  // The frame waits in the writer's queue while it is off the bus, so a 1 ms sync times out and
  // channel 1 sees nothing.
  EXPECT_EQ(fdrWriteSync(writer, 1), FDR_ERR_TIMEOUT);
  EXPECT_EQ(read(reader, 0).status, FDR_ERR_NOMSG);
  uint32_t status = 0;
  ASSERT_EQ(fdrReadStatus(writer, &status), FDR_OK);
  EXPECT_EQ(status, static_cast<uint32_t>(FDR_STAT_OFF_BUS | FDR_STAT_TX_PENDING));

  // A thread waiting for the send is released by bus on from another one.
  std::atomic<int32_t> synced{1};
  // The waiter starts blocked on the pending frame; bus on sends the frame, which ends the wait
  // with FDR_OK.
  std::thread waiter([&] { synced = fdrWriteSync(writer, kLongWait); });
  ASSERT_EQ(fdrBusOn(writer), FDR_OK);
  waiter.join();
  EXPECT_EQ(synced.load(), FDR_OK);
  EXPECT_EQ(read(reader).id, 0x10u);
  // Once the queue is empty, a sync with no wait succeeds at once.
  EXPECT_EQ(fdrWriteSync(writer, 0), FDR_OK);

  ASSERT_EQ(fdrBusOff(writer), FDR_OK);
  ASSERT_EQ(write(writer, 0x11, {}), FDR_OK);
  ASSERT_EQ(fdrBusOff(writer), FDR_OK);
  ASSERT_EQ(fdrBusOn(writer), FDR_OK);
  EXPECT_EQ(read(reader, 0).status, FDR_ERR_NOMSG) << "bus off discards waiting frames";

  ASSERT_EQ(fdrBusOff(writer), FDR_OK);
  // 256 frames fill the off-bus transmit queue, so the 257th is refused with FDR_ERR_TXBUFOFL.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(write(writer, 0x12, {}), FDR_OK);
  EXPECT_EQ(write(writer, 0x12, {}), FDR_ERR_TXBUFOFL);
}

TEST_F(SimTraffic, ReadWaitBlocksUntilAFrameComes) {
  int32_t reader = open_on_bus(1);
  Received got;
  std::thread thread([&] { got = read(reader); });
  // The reader is confirmed blocked before the writer is even opened, so the frame can only arrive
  // during the wait.
  ASSERT_EQ(fsimWaitReader(reader, kLongWait), 0);
  int32_t writer = open_on_bus(0, 0x4A0);
  ASSERT_EQ(write(writer, 0x444, {4}, FDR_MSG_EXT), FDR_OK);
  thread.join();
  EXPECT_EQ(got.status, FDR_OK);
  EXPECT_EQ(got.id, 0x444u);
  EXPECT_EQ(got.flags, static_cast<uint32_t>(FDR_MSG_EXT));
}

TEST_F(SimTraffic, ReadWaitEndsWithNoMessageOrWhenClosed) {
  int32_t reader = open_on_bus(1);
  // With an empty queue, a 1 ms wait and a zero wait both end with FDR_ERR_NOMSG.
  EXPECT_EQ(read(reader, 1).status, FDR_ERR_NOMSG);
  EXPECT_EQ(read(reader, 0).status, FDR_ERR_NOMSG);
  int32_t id;
  uint8_t data[64];
  uint32_t length, flags, time;
  // A null time pointer is refused by fdrReadWait, although the helper's reads always pass one.
  EXPECT_EQ(fdrReadWait(reader, &id, data, &length, &flags, nullptr, 0), FDR_ERR_PARAM);
  // fdrRead does not wait and reports an empty queue the same way.
  EXPECT_EQ(fdrRead(reader, &id, data, &length, &flags, &time), FDR_ERR_NOMSG);

  // Closing the handle from this thread ends the blocked read, which then reports the handle as
  // invalid.
  EXPECT_EQ(status_of_read_woken_by(reader, [&] { EXPECT_EQ(fdrClose(reader), FDR_OK); }), FDR_ERR_INVHANDLE);
}

TEST_F(SimTraffic, UnpluggingWakesAReaderThatThenReportsTheLoss) {
  int32_t reader = open_on_bus(1);
  EXPECT_EQ(status_of_read_woken_by(reader, [] { EXPECT_EQ(fsimUnplug(1), 0); }), FDR_ERR_HW_GONE);
}

TEST_F(SimTraffic, ReadsOnARemovedChannelWaitOutTheirWaitUnlessToldNotTo) {
  int32_t reader = open_on_bus(1);
  ASSERT_EQ(fsimUnplug(1), 0);
  // Even while reads are paced, a zero wait returns FDR_ERR_HW_GONE at once.
  EXPECT_EQ(read(reader, 0).status, FDR_ERR_HW_GONE);
  // Unpaced, a long wait is not waited out: the loop ends long before a
  // single paced read would.
  ASSERT_EQ(fsimPaceGoneReads(0), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read(reader, kLongWait).status, FDR_ERR_HW_GONE);
  // Paced again, a reader stays in the driver until its handle is closed.
  ASSERT_EQ(fsimPaceGoneReads(1), 0);
  // The endless read ends only through the close, and reports FDR_ERR_INVHANDLE rather than the
  // lost hardware.
  EXPECT_EQ(status_of_read_woken_by(reader, [&] { EXPECT_EQ(fdrClose(reader), FDR_OK); }), FDR_ERR_INVHANDLE);
}

TEST_F(SimTraffic, InjectedFramesKeepTheirLengthAndFlags) {
  int32_t on_bus = open_on_bus(0, 0x560);
  int32_t off_bus = fdrOpenChannel(0, 0x560);
  std::vector<uint8_t> data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // The length 100 is kept as given although only 64 data bytes exist; the 1 returned matches the
  // single on-bus handle that receives the frame.
  ASSERT_EQ(fsimInject(0, 0x1ABCDEF, FDR_MSG_EXT | FDR_MSG_ERROR, data.data(), 100), 1);

  int32_t id = 0;
  uint8_t buffer[80];
  // Filling with 0xEE lets byte 64 show whether more than 64 bytes were copied.
  std::memset(buffer, 0xEE, sizeof buffer);
  uint32_t length = 0, flags = 0, time = 0;
  ASSERT_EQ(fdrReadWait(on_bus, &id, buffer, &length, &flags, &time, kLongWait), FDR_OK);
  EXPECT_EQ(id, 0x1ABCDEF);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(flags, static_cast<uint32_t>(FDR_MSG_EXT | FDR_MSG_ERROR));
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 64), data);
  EXPECT_EQ(buffer[64], 0xEE) << "at most 64 bytes are copied";

  EXPECT_EQ(read(off_bus, 0).status, FDR_ERR_NOMSG);
  // fsimInjectHandle puts a frame straight on one handle, even one that is off the bus.
  ASSERT_EQ(fsimInjectHandle(off_bus, 0x7, FDR_MSG_TXACK, nullptr, 0), 1);
  Received direct = read(off_bus, 0);
  EXPECT_EQ(direct.id, 7u);
  EXPECT_EQ(direct.flags, static_cast<uint32_t>(FDR_MSG_TXACK));
  // There is no channel 9.
  EXPECT_EQ(fsimInject(9, 1, 0, nullptr, 0), FSIM_ERR_ARG);
}

TEST_F(SimTraffic, TimerCountsInTheHandlesUnits) {
  int32_t h = open_on_bus(0, 0x560);
  ASSERT_EQ(set_u32(h, FDR_IOCTL_SET_TIMER_SCALE, 1), FDR_OK);
  uint32_t before = 0, after = 0;
  ASSERT_EQ(qzReadTimer(h, &before), FDR_OK);
  ASSERT_EQ(fsimInject(0, 1, 0, nullptr, 0), 1);
  Received got = read(h);
  ASSERT_EQ(qzReadTimer(h, &after), FDR_OK);
  // The frame's timestamp lies between the two timer reads taken around it.
  EXPECT_LE(before, got.time);
  EXPECT_LE(got.time, after);
  // The clock moves on with real time: wait for a later microsecond.
  uint32_t later = after;
  // The test polls up to a million times until the microsecond count moves on.
  for (int i = 0; i < 1000000 && later == after; ++i) ASSERT_EQ(qzReadTimer(h, &later), FDR_OK);
  EXPECT_GT(later, after);

  ASSERT_EQ(set_u32(h, FDR_IOCTL_SET_TIMER_SCALE, 1000000), FDR_OK);
  uint32_t seconds = 0;
  ASSERT_EQ(qzReadTimer(h, &seconds), FDR_OK);
  // Worked example: if `later` is 2500000 microseconds, the seconds reading may be at most 3.
  EXPECT_LE(seconds, later / 1000000 + 1) << "the same clock in seconds";
  EXPECT_EQ(qzReadTimer(h, nullptr), FDR_ERR_PARAM);
}

TEST_F(SimTraffic, FloodYieldsNumberedFramesAtTheReadersPace) {
  int32_t h = fdrOpenChannel(1, 0x560);
  // This handle is never put on the bus, yet the injected frame and the flood both reach it.
  ASSERT_EQ(fsimInjectHandle(h, 0x1, 0, nullptr, 0), 1);
  constexpr uint32_t kCount = 3000;
  ASSERT_EQ(fsimFlood(h, kCount, 0x321, FDR_MSG_EXT, 8), 0);
  EXPECT_EQ(fsimFloodRemaining(h), kCount);
  // Flood frames are made only as the reader takes them, so with no reader the flood has not
  // finished and a zero wait times out.
  EXPECT_EQ(fsimFloodWait(h, 0), FSIM_ERR_TIMEOUT);

  std::thread reader([&] {
    EXPECT_EQ(read(h).id, 0x1u) << "queued frames come first";
    for (uint32_t i = 0; i < kCount; ++i) {
      Received got = read(h);
      ASSERT_EQ(got.status, FDR_OK);
      ASSERT_EQ(got.id, 0x321u);
      ASSERT_EQ(got.length, 8u);
      // The first four bytes hold the frame's sequence number, least significant byte first; for
      // example, bytes 2, 1, 0, 0 give 258.
      uint32_t number = got.data[0] | got.data[1] << 8 | got.data[2] << 16 | got.data[3] << 24;
      ASSERT_EQ(number, i);
    }
  });
  // The flood wait returns 0 once all 3000 frames have been read.
  EXPECT_EQ(fsimFloodWait(h, 60000), 0);
  reader.join();
  EXPECT_EQ(fsimFloodRemaining(h), 0);
  EXPECT_EQ(read(h, 0).status, FDR_ERR_NOMSG);
  // A flood length of 65 exceeds the 64-byte limit.
  EXPECT_EQ(fsimFlood(h, 1, 1, 0, 65), FSIM_ERR_ARG);
}

TEST_F(SimTraffic, ReceiveQueueOverflowIsCounted) {
  int32_t h = open_on_bus(1);
  for (int i = 0; i < 4100; ++i) fsimInject(1, 1, 0, nullptr, 0);
  uint32_t tx = 9, rx = 9, overruns = 0;
  ASSERT_EQ(fdrReadErrorCounters(h, &tx, &rx, &overruns), FDR_OK);
  // 4100 injected frames against 4096 queued leave 4 counted as overruns; tx stays 0 because
  // nothing was written.
  EXPECT_EQ(overruns, 4u);
  EXPECT_EQ(tx, 0u);
  fsimHandleInfo info{};
  ASSERT_EQ(fsimGetHandleInfo(h, &info), 0);
  EXPECT_EQ(info.rx_pending, 4096u);
}

TEST_F(SimTraffic, PeriodicTrafficFromTheConfiguration) {
  const char* text =
      "[card]\nean = 1\nserial = 2\n[channel]\nbus = b\n"
      "[periodic]\nbus = b\nid = 0x1A0\ndata = de ad\nperiod_ms = 1\ncount = 5\n";
  char error[64];
  // The configuration has one card with one channel on bus b, and a frame on b with id 0x1A0 and
  // data de ad that is sent every millisecond, five times.
  ASSERT_EQ(fsimLoadConfig(text, error, sizeof error), 0) << error;
  int32_t h = open_on_bus(0);
  // Frames sent before bus on are lost to this handle; count what arrives.
  int received = 0;
  auto take = [&](uint32_t wait_ms) {
    Received got = read(h, wait_ms);
    if (got.status != FDR_OK) return false;
    EXPECT_EQ(got.id, 0x1A0u);
    EXPECT_EQ(got.data, (std::vector<uint8_t>{0xDE, 0xAD}));
    ++received;
    return true;
  };
  // The test reads with a 200 ms wait until the driver reports all 5 frames sent, then drains the
  // rest without waiting.
  for (int i = 0; i < 1000 && fsimPeriodicSent(0) < 5; ++i) take(200);
  while (take(0)) {
  }
  EXPECT_EQ(fsimPeriodicSent(0), 5);
  // Frames sent before bus on never reach this handle, so fewer than 5 may arrive.
  EXPECT_LE(received, 5);
  // Only periodic entry 0 exists at this point.
  EXPECT_EQ(fsimPeriodicSent(1), FSIM_ERR_ARG);

  int32_t index = fsimAddPeriodic(0, 0x55, 0, nullptr, 0, 1, 0);
  // The added entry follows the configured one, so it takes index 1.
  ASSERT_EQ(index, 1);
  Received got = read(h);
  while (got.status == FDR_OK && got.id != 0x55) got = read(h);
  EXPECT_EQ(got.id, 0x55u);
}

TEST_F(SimTraffic, BusSendReachesEveryChannelOnTheBus) {
  int32_t a = open_on_bus(0);
  int32_t b = open_on_bus(1);
  // The returned 2 matches the two default channels that are on bus 0 and each receive the frame.
  EXPECT_EQ(fsimBusSend(0, 0x99, 0, nullptr, 0), 2);
  EXPECT_EQ(read(a).id, 0x99u);
  EXPECT_EQ(read(b).id, 0x99u);
  EXPECT_EQ(read(a, 0).status, FDR_ERR_NOMSG) << "the peer does not answer other nodes";
  // There is no bus 3.
  EXPECT_EQ(fsimBusSend(3, 0x99, 0, nullptr, 0), FSIM_ERR_ARG);
}

// Many channels at once, each with a reader blocked in fdrReadWait on its
// read handle while writers use the primary handles.
TEST_F(SimTraffic, ManyChannelsReadAndWriteConcurrently) {
  constexpr int kChannels = 6;
  constexpr int kFrames = 150;
  // The default is replaced by one bus and one card with six FD channels, numbered 0 to 5 in the
  // order they are added.
  ASSERT_EQ(fsimConfigClear(), 0);
  int32_t bus = fsimAddBus("can0", 0);
  int32_t card = fsimAddCard(1, 1, 1, 1, 1);
  for (int i = 0; i < kChannels; ++i) ASSERT_EQ(fsimAddChannel(card, bus, FSIM_CHANNEL_FD, nullptr), i);
  std::vector<int32_t> primaries, readers;
  for (int i = 0; i < kChannels; ++i) {
    primaries.push_back(open_on_bus(i, 0x4A0));
    readers.push_back(open_on_bus(i, 0x560, true));
  }
  std::vector<int> from_others(kChannels), echoes(kChannels);
  std::vector<std::thread> threads;
  for (int i = 0; i < kChannels; ++i) {
    threads.emplace_back([&, i] {
      // Each reader expects 5 × 150 = 750 frames from the other channels plus 150 echoes of its
      // own primary, 900 in all.
      int expected = (kChannels - 1) * kFrames + kFrames;
      for (int n = 0; n < expected; ++n) {
        Received got = read(readers[i]);
        // A failed read ends the thread early, so its counts fall short and the checks after the
        // join fail.
        if (got.status != FDR_OK) return;
        (got.flags & FDR_MSG_TXACK ? echoes[i] : from_others[i])++;
      }
    });
    threads.emplace_back([&, i] {
      for (int n = 0; n < kFrames; ++n) {
        uint8_t byte = static_cast<uint8_t>(n);
        ASSERT_EQ(fdrWrite(primaries[i], 0x100 + i, &byte, 1, 0), FDR_OK);
        uint32_t time;
        // A timer read between writes puts a second kind of call on the primary while readers
        // block on the same channel.
        ASSERT_EQ(qzReadTimer(primaries[i], &time), FDR_OK);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kChannels; ++i) {
    EXPECT_EQ(from_others[i], (kChannels - 1) * kFrames) << i;
    EXPECT_EQ(echoes[i], kFrames) << i;
  }
}

}  // namespace
