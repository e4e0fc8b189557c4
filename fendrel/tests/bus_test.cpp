#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "read_thread.h"
#include "sim_support.h"

using fendrel::CanChannel;
using fendrel::CanChannelEvent;
using fendrel::CanEventReceiver;
using fendrel::FendrelError;
using fendrel::LogLevel;
using fendrel::RecvErrorKind;
using fendrel_test::GENEROUS;
using fendrel_test::LogCapture;
using fendrel_test::SimTest;

namespace {

constexpr int32_t PRIMARY = 0;  // handles after a reset: primary first
constexpr int32_t READ = 1;

class Bus : public SimTest {
 protected:
  static void inject(uint32_t id, uint32_t flags, std::vector<uint8_t> data = {}) {
    ASSERT_EQ(fsimInjectHandle(READ, id, flags, data.data(), static_cast<uint32_t>(data.size())), 1);
  }

  static CanChannelEvent next(CanEventReceiver& receiver) {
    auto event = receiver.recv_for(GENEROUS);
    EXPECT_TRUE(event.ok());
    return event.ok() ? event.value() : CanChannelEvent{};
  }

  // Injects a marker and returns every event before it.
  static std::vector<CanChannelEvent> events_before_marker(CanEventReceiver& receiver) {
    inject(0x7FF, 0, {0xEE});
    std::vector<CanChannelEvent> events;
    for (;;) {
      auto event = receiver.recv_for(GENEROUS);
      if (!event.ok()) {
        ADD_FAILURE() << "no marker";
        return events;
      }
      if (event->frame.id == 0x7FF) return events;
      events.push_back(event.value());
    }
  }
};

}  // namespace

TEST_F(Bus, BusOnPutsBothHandlesOnAndPublishesReceivedFrames) {
  auto channel = open();
  fsimRecordClear();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  std::vector<std::string> expected{"fdrBusOn(0)", "fdrBusOn(1)"};
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(info(PRIMARY).on_bus, 1);
  EXPECT_EQ(info(READ).on_bus, 1);

  inject(0x123, 0, {1, 2, 3});
  auto event = next(*receiver);
  EXPECT_EQ(event.kind, CanChannelEvent::Kind::RxFrame);
  EXPECT_EQ(event.frame.id, 0x123u);
  EXPECT_EQ(std::vector<uint8_t>(event.frame.data().begin(), event.frame.data().end()),
            (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(event.frame.flags, 0u);
  // The reader waits 50 ms at a time on the read handle.
  auto reads = fsim::record();
  EXPECT_NE(std::find(reads.begin(), reads.end(), "fdrReadWait(1, 50)"), reads.end());
}

TEST_F(Bus, FramesAreSortedByFlagsAndIdentifierKind) {
  struct Case {
    bool no_standard_ids, no_extended_ids;
    uint32_t flags;
    std::optional<CanChannelEvent::Kind> kind;
  };
  using K = CanChannelEvent::Kind;
  const Case cases[] = {
      {false, false, 0x00, K::RxFrame},
      {false, false, 0x60, K::RxErrorFrame},  // error frame, also when it is our own
      {false, false, 0x20, K::RxErrorFrame},
      {false, false, 0x40, std::nullopt},     // our own transmission
      {false, false, 0x04, K::RxFrame},
      {false, true, 0x04, std::nullopt},
      {false, true, 0x24, std::nullopt},      // extended error frame, extended refused
      {false, true, 0x00, K::RxFrame},
      {true, false, 0x00, std::nullopt},
      {true, false, 0x20, std::nullopt},
      {true, false, 0x04, K::RxFrame},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(fsimReset(), 0);
    auto channel = open(c.no_standard_ids, c.no_extended_ids);
    auto receiver = channel.bus_on();
    ASSERT_TRUE(receiver.ok());
    inject(0x100, c.flags, {9});
    // The marker must be accepted by the channel: give it the accepted kind.
    uint32_t marker_flags = c.no_standard_ids ? 0x4 : 0x0;
    inject(0x7FF, marker_flags, {0xEE});
    std::vector<CanChannelEvent> before;
    for (;;) {
      auto event = receiver->recv_for(GENEROUS);
      ASSERT_TRUE(event.ok());
      if (event->frame.id == 0x7FF) break;
      before.push_back(event.value());
    }
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " no_std " << c.no_standard_ids << " no_ext "
                                    << c.no_extended_ids);
    if (!c.kind) {
      EXPECT_TRUE(before.empty());
    } else {
      ASSERT_EQ(before.size(), 1u);
      EXPECT_EQ(before[0].kind, *c.kind);
      EXPECT_EQ(before[0].frame.flags, c.flags);
    }
  }
}

TEST_F(Bus, ReceivedFrameKeepsTimeLengthAndAllBytes) {
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  std::vector<uint8_t> bytes(64);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3);
  uint32_t before = 0, after = 0;
  ASSERT_EQ(qzReadTimer(READ, &before), 0);
  inject(0x1ABCDEF, 0x4, bytes);
  inject(0x10, 0x0, {});
  auto full = next(*receiver);
  auto empty = next(*receiver);
  ASSERT_EQ(qzReadTimer(READ, &after), 0);
  EXPECT_EQ(full.frame.id, 0x1ABCDEFu);
  EXPECT_EQ(std::vector<uint8_t>(full.frame.data().begin(), full.frame.data().end()), bytes);
  EXPECT_GE(full.frame.timestamp, before);
  EXPECT_LE(full.frame.timestamp, after);
  EXPECT_EQ(empty.frame.size(), 0u);
}

TEST_F(Bus, ReadErrorsAreLoggedAndReadingGoesOn) {
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  // A frame longer than the 64 bytes a frame can hold is an error, too.
  ASSERT_EQ(fsimInjectHandle(READ, 0x55, 0, nullptr, 100), 1);
  ASSERT_TRUE(LogCapture::instance().wait_for(
      LogLevel::Error,
      "Error reading CAN message: FendrelError { status: -1, message: \"Invalid data length 100 in received CAN "
      "message!\" }"));
  ASSERT_EQ(fsimFailCall("fdrReadWait", FDR_ERR_INVHANDLE, FSIM_FAIL_ONCE, 0), 0);
  ASSERT_TRUE(LogCapture::instance().wait_for(
      LogLevel::Error, "Error reading CAN message: FendrelError { status: -10, message: \"Handle is invalid\" }"));
  inject(0x56, 0, {1});
  auto event = next(*receiver);
  EXPECT_EQ(event.frame.id, 0x56u);
}

TEST_F(Bus, SecondBusOnOnlySubscribes) {
  auto channel = open();
  auto first = channel.bus_on();
  ASSERT_TRUE(first.ok());
  inject(0x1, 0, {1});
  ASSERT_EQ(next(*first).frame.id, 0x1u);  // published before the second receiver exists
  fsimRecordClear();
  auto second = channel.bus_on();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(calls().empty());
  inject(0x2, 0, {2});
  EXPECT_EQ(next(*second).frame.id, 0x2u);
  EXPECT_EQ(next(*first).frame.id, 0x2u);
}

TEST_F(Bus, BusOnFailures) {
  {
    auto channel = open();
    ASSERT_EQ(fsimFailCall("fdrBusOn", FDR_ERR_NOT_SUPPORTED, FSIM_FAIL_ONCE, 0), 0);
    fsimRecordClear();
    auto failed = channel.bus_on();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), (FendrelError{-19, "Not supported by this channel"}));
    EXPECT_EQ(fsimCallCount("fdrBusOn"), 1);
    EXPECT_TRUE(channel.set_local_tx_echo(false).ok());  // no reader thread
  }
  ASSERT_EQ(fsimReset(), 0);
  {
    // The read handle fails: the primary handle stays on the bus until a
    // later bus_on or bus_off.
    auto channel = open();
    ASSERT_EQ(fsimFailCall("fdrBusOn", FDR_ERR_NOT_SUPPORTED, FSIM_FAIL_NTH, 2), 0);
    auto failed = channel.bus_on();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().status, -19);
    EXPECT_EQ(info(PRIMARY).on_bus, 1);
    EXPECT_EQ(info(READ).on_bus, 0);
    fsimRecordClear();
    auto again = channel.bus_on();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(calls(), (std::vector<std::string>{"fdrBusOn(0)", "fdrBusOn(1)"}));
  }
}

TEST_F(Bus, ReaderThreadThatCannotStartLeavesBothHandlesOffTheBus) {
  auto channel = open();
  fendrel::detail::fail_read_thread_start_for_testing(true);
  fsimRecordClear();
  auto failed = channel.bus_on();
  fendrel::detail::fail_read_thread_start_for_testing(false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status, -1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"fdrBusOn(0)", "fdrBusOn(1)", "fdrBusOff(1)", "fdrBusOff(0)"}));
  EXPECT_EQ(info(PRIMARY).on_bus, 0);
  EXPECT_EQ(info(READ).on_bus, 0);
  // Off the bus in every sense: the echo can be changed, and bus_on works.
  EXPECT_TRUE(channel.set_local_tx_echo(false).ok());
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  inject(0x3, 0, {});
  EXPECT_EQ(next(*receiver).frame.id, 0x3u);
}

TEST_F(Bus, BusOffStopsTheReaderAndClosesTheEventChannelAfterHeldEvents) {
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  auto probe = channel.bus_on();
  ASSERT_TRUE(probe.ok());
  inject(0x10, 0, {});
  inject(0x11, 0, {});
  inject(0x12, 0, {});
  // All three have been published once the marker has come through.
  EXPECT_EQ(events_before_marker(*probe).size(), 3u);
  fsimRecordClear();
  ASSERT_TRUE(channel.bus_off().ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"fdrBusOff(1)", "fdrBusOff(0)"}));
  EXPECT_TRUE(LogCapture::instance().wait_for(LogLevel::Info, "Terminating CAN read_loop."));
  EXPECT_EQ(info(PRIMARY).on_bus, 0);
  EXPECT_EQ(info(READ).on_bus, 0);
  for (uint32_t id : {0x10u, 0x11u, 0x12u, 0x7FFu}) EXPECT_EQ(next(*receiver).frame.id, id);
  auto closed = receiver->recv_for(GENEROUS);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, RecvErrorKind::Closed);
  // After bus_off nothing reads the handle any more.
  fsimRecordClear();
  inject(0x20, 0, {});
  EXPECT_EQ(fsimCallCount("fdrReadWait"), 0);
}

TEST_F(Bus, BusOffOnAChannelThatNeverWentOnTheBus) {
  auto channel = open();
  fsimRecordClear();
  EXPECT_TRUE(channel.bus_off().ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"fdrBusOff(1)", "fdrBusOff(0)"}));
  ASSERT_EQ(fsimFailCall("fdrBusOff", FDR_ERR_INVHANDLE, FSIM_FAIL_NTH, 2), 0);
  EXPECT_EQ(channel.bus_off().error(), (FendrelError{-10, "Handle is invalid"}));
}

TEST_F(Bus, BusOffFailingOnTheReadHandleLeavesThePrimaryOnTheBus) {
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  ASSERT_EQ(fsimFailCall("fdrBusOff", FDR_ERR_INVHANDLE, FSIM_FAIL_ONCE, 0), 0);
  fsimRecordClear();
  auto failed = channel.bus_off();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), (FendrelError{-10, "Handle is invalid"}));
  EXPECT_EQ(fsimCallCount("fdrBusOff"), 1);
  EXPECT_EQ(info(PRIMARY).on_bus, 1);
  // The reader thread has stopped all the same.
  auto closed = receiver->recv_for(GENEROUS);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, RecvErrorKind::Closed);
  EXPECT_TRUE(channel.set_local_tx_echo(false).ok());
}

TEST_F(Bus, BusOffThenBusOnStartsANewEventChannel) {
  auto channel = open();
  auto old_receiver = channel.bus_on();
  ASSERT_TRUE(old_receiver.ok());
  ASSERT_TRUE(channel.bus_off().ok());
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  inject(0x30, 0, {});
  EXPECT_EQ(next(*receiver).frame.id, 0x30u);
  auto closed = old_receiver->try_recv();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, RecvErrorKind::Closed);
}

TEST_F(Bus, WithoutReceiversTheReaderKeepsReadingAndDiscards) {
  auto channel = open();
  {
    auto receiver = channel.bus_on();
    ASSERT_TRUE(receiver.ok());
  }
  ASSERT_EQ(fsimFlood(READ, 500, 0x40, 0, 8), 0);
  ASSERT_EQ(fsimFloodWait(READ, 30000), 0);
  // Taken from the driver is not yet published: the reader holds up to a
  // batch in hand. Blocked in the driver again, it holds nothing.
  ASSERT_EQ(fsimWaitReader(READ, 30000), 0);
  // A new subscriber sees what comes next, nothing of the flood.
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  EXPECT_TRUE(events_before_marker(*receiver).empty());
}

TEST_F(Bus, ReceiverFallingBehindTheRingLearnsHowManyItMissed) {
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  constexpr uint32_t RING = 8192, EXTRA = 808;
  ASSERT_EQ(fsimFlood(READ, RING + EXTRA, 0x50, 0, 4), 0);
  ASSERT_EQ(fsimFloodWait(READ, 60000), 0);
  ASSERT_TRUE(channel.bus_off().ok());  // the reader has published all it took
  auto lag = receiver->try_recv();
  ASSERT_FALSE(lag.ok());
  EXPECT_EQ(lag.error().kind, RecvErrorKind::Lagged);
  EXPECT_EQ(lag.error().missed, EXTRA);
  // Then the oldest event still held: flood frame number EXTRA.
  auto oldest = receiver->try_recv();
  ASSERT_TRUE(oldest.ok());
  const auto& d = oldest->frame.data();
  EXPECT_EQ(uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24, EXTRA);
  uint32_t taken = 1;
  while (receiver->try_recv().ok()) ++taken;
  EXPECT_EQ(taken, RING);
}

TEST_F(Bus, SleepingReceiverGetsEveryFrameOfABurstInOrder) {
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  // Bursts of changing sizes, each while the receiver sleeps: the reader
  // wakes it with the first frame and publishes the rest after it.
  constexpr uint32_t BURSTS[] = {1, 2, 63, 64, 65, 300};
  for (const uint32_t burst : BURSTS) {
    std::thread flood([burst] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(fsimFlood(READ, burst, 0x60, 0, 4), 0);
    });
    std::vector<uint32_t> numbers;
    while (numbers.size() < burst) {
      auto event = receiver->recv_for(GENEROUS);
      ASSERT_TRUE(event.ok());
      const auto& d = event->frame.data();
      numbers.push_back(uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24);
    }
    flood.join();
    std::vector<uint32_t> expected(burst);
    for (uint32_t i = 0; i < burst; ++i) expected[i] = i;  // each flood numbers its frames from 0
    EXPECT_EQ(numbers, expected) << "burst of " << burst;
  }
  EXPECT_TRUE(events_before_marker(*receiver).empty());
}

TEST_F(Bus, ReleaseGoesOffTheBusAndClosesBothHandles) {
  {
    auto channel = open();
    fsimRecordClear();
  }
  EXPECT_EQ(calls(), (std::vector<std::string>{"fdrBusOff(1)", "fdrBusOff(0)", "fdrClose(1)", "fdrClose(0)"}));
  EXPECT_TRUE(LogCapture::instance().records().empty());

  ASSERT_EQ(fsimReset(), 0);
  std::optional<CanEventReceiver> receiver;
  {
    auto channel = open();
    auto r = channel.bus_on();
    ASSERT_TRUE(r.ok());
    receiver.emplace(std::move(r).value());
  }
  EXPECT_EQ(fsimOpenHandleCount(), 0);
  auto closed = receiver->recv_for(GENEROUS);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, RecvErrorKind::Closed);
}

TEST_F(Bus, ReleaseLogsFailuresAndStillClosesBothHandles) {
  {
    auto channel = open();
    ASSERT_TRUE(channel.bus_on().ok());
    ASSERT_EQ(fsimFailCall("fdrBusOff", FDR_ERR_INVHANDLE, FSIM_FAIL_ONCE, 0), 0);
    ASSERT_EQ(fsimFailCall("fdrClose", FDR_ERR_HW_GONE, FSIM_FAIL_ONCE, 0), 0);
    fsimRecordClear();
  }
  auto lines = calls();
  std::vector<std::string> closes;
  for (auto& l : lines)
    if (l.rfind("fdrClose(", 0) == 0) closes.push_back(l);
  EXPECT_EQ(closes, (std::vector<std::string>{"fdrClose(1)", "fdrClose(0)"}));
  EXPECT_EQ(fsimCallCount("fdrBusOff"), 1);  // the primary stays on: bus_off stopped at the read handle
  EXPECT_EQ(LogCapture::instance().messages(LogLevel::Error),
            (std::vector<std::string>{
                "Failed to take CanChannel off-bus during drop: FendrelError { status: -10, message: \"Handle is "
                "invalid\" }",
                "Failed to close read handle during drop: FendrelError { status: -34, message: \"The channel's "
                "hardware was removed\" }",
            }));

  ASSERT_EQ(fsimReset(), 0);
  LogCapture::instance().clear();
  {
    auto channel = open();
    ASSERT_EQ(fsimFailCall("fdrClose", FDR_ERR_HW_GONE, FSIM_FAIL_NTH, 2), 0);
  }
  EXPECT_EQ(LogCapture::instance().messages(LogLevel::Error),
            (std::vector<std::string>{"Failed to close primary handle during drop: FendrelError { status: -34, "
                                      "message: \"The channel's hardware was removed\" }"}));
}

TEST_F(Bus, UnpluggedChannelKeepsTheReaderLoggingUntilBusOff) {
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  ASSERT_EQ(fsimUnplug(0), 0);
  ASSERT_TRUE(LogCapture::instance().wait_for(
      LogLevel::Error,
      "Error reading CAN message: FendrelError { status: -34, message: \"The channel's hardware was removed\" }"));
  auto off = channel.bus_off();
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().status, FDR_ERR_HW_GONE);
  auto closed = receiver->recv_for(GENEROUS);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, RecvErrorKind::Closed);
}


TEST_F(Bus, ReaderOfAChannelWhoseReadsFailAtOnceNeitherSpinsNorFloodsTheLog) {
  const std::string gone =
      "Error reading CAN message: FendrelError { status: -34, message: \"The channel's hardware was removed\" }";
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  ASSERT_EQ(fsimPaceGoneReads(0), 0);  // every read fails at once, as a driver may do
  const auto start = std::chrono::steady_clock::now();
  fsimRecordClear();
  ASSERT_EQ(fsimUnplug(0), 0);
  ASSERT_TRUE(LogCapture::instance().wait_for(LogLevel::Error, gone));
  // Long enough for the repeats to be told once; a reader that asked again at
  // once would make hundreds of thousands of reads here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  ASSERT_FALSE(channel.bus_off().ok());  // the read handle is gone, too
  // However long the machine made this take, each read took at least 50 ms.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const int64_t reads = fsimCallCount("fdrReadWait");
  EXPECT_GE(reads, 2);
  EXPECT_LE(reads, elapsed.count() / 50 + 2) << "each failed read waits out the rest of its 50 ms";

  // The first failure is logged at once, its repeats at most once a second
  // and, when the reader ends, the rest; every failed read is counted.
  const auto lines = LogCapture::instance().messages(LogLevel::Error);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), gone);
  EXPECT_LE(static_cast<int64_t>(lines.size()), elapsed.count() / 1000 + 2);
  int64_t told = 1;
  const std::string prefix = gone + " (repeated ";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    told += std::stoll(lines[i].substr(prefix.size()));
  }
  // The read that the unplugging woke may have begun before the record was
  // cleared.
  EXPECT_GE(told, reads);
  EXPECT_LE(told, reads + 1);
  auto closed = receiver->recv_for(GENEROUS);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, RecvErrorKind::Closed);
}
