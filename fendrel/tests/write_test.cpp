/*
 * Tests CanChannel::write against the simulated driver: the driver calls each kind of send makes,
 * the error it returns and the TxDone or TxFailed reports it publishes. A write that asks for a
 * report waits on fdrWriteSync and reads the timer for the report's timestamp. Refusals made
 * before sending carry the timer value, or 0 when the timer cannot be read. No report is published
 * off the bus or after bus_off.
 */
#include <optional>
#include <string>
#include <vector>

#include "sim_support.h"

using fendrel::CanChannel;
using fendrel::CanChannelEvent;
using fendrel::CanEventReceiver;
using fendrel::FendrelWriteError;
using fendrel::RecvErrorKind;
using fendrel_test::GENEROUS;
using fendrel_test::SimTest;

namespace {

constexpr int32_t PRIMARY = 0;

class Write : public SimTest {
 protected:
  // Reads the simulated timer of channel 0, so tests can bracket timestamps taken inside write.
  static uint32_t timer() {
    uint32_t t = 0;
    EXPECT_EQ(qzReadTimer(PRIMARY, &t), 0);
    return t;
  }

  // The transmit reports among the receiver's events, until it is empty.
  static std::vector<CanChannelEvent> reports(CanEventReceiver& receiver) {
    std::vector<CanChannelEvent> out;
    for (;;) {
      // try_recv fails once the queue is empty, which ends the drain; received frames are skipped.
      auto event = receiver.try_recv();
      if (!event.ok()) return out;
      if (event->is_tx_report()) out.push_back(event.value());
    }
  }

  // The three payload bytes most sends use; the driver record shows them as [02 10 03].
  const std::vector<uint8_t> data{0x02, 0x10, 0x03};
};

}  // namespace

TEST_F(Write, SentWithoutReportIsOneDriverCall) {
  auto channel = open();
  ASSERT_TRUE(channel.bus_on().ok());
  // Cleared after bus_on so that only the two writes' calls remain in the record.
  fsimRecordClear();
  EXPECT_TRUE(channel.write(0x7DF, data, 0, false, 5).ok());
  // Flags 0x4 mark the extended identifier, as the refusals below show; the empty payload goes to
  // the driver as length 0.
  EXPECT_TRUE(channel.write(0x18DAF110, {}, 0x4, false, 6).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"fdrWrite(0, 0x7df, [02 10 03], 3, 0x0)",
                                               "fdrWrite(0, 0x18daf110, [], 0, 0x4)"}));
}

TEST_F(Write, ConfirmedSendPublishesTxDoneBeforeReturning) {
  ASSERT_EQ(fsimSetPeer(0, 0), 0);  // nothing answers on the bus
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  fsimRecordClear();
  // This timer read happens before the clear, so only write's own timer read and the test's later
  // one are in the record.
  uint32_t before = timer();
  fsimRecordClear();
  ASSERT_TRUE(channel.write(0x123, data, 0x0, true, 77).ok());
  uint32_t after = timer();
  // The first qzReadTimer is write's own read for the TxDone timestamp; the second is the test's
  // after.
  EXPECT_EQ(calls(), (std::vector<std::string>{"fdrWrite(0, 0x123, [02 10 03], 3, 0x0)", "fdrWriteSync(0, 50)",
                                               "qzReadTimer(0)", "qzReadTimer(0)"}));
  auto event = receiver->try_recv();  // already there: published on this thread
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->kind, CanChannelEvent::Kind::TxDone);
  EXPECT_EQ(event->tag, 77u);
  EXPECT_EQ(event->frame.id, 0x123u);
  EXPECT_EQ(std::vector<uint8_t>(event->frame.data().begin(), event->frame.data().end()), data);
  EXPECT_EQ(event->frame.flags, 0u);
  EXPECT_GE(event->frame.timestamp, before);
  EXPECT_LE(event->frame.timestamp, after);
}

TEST_F(Write, UnconfirmedSendSucceedsAndReportsTxFailed) {
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  // The next fdrWriteSync returns a timeout; write still succeeds, and the caller learns of the
  // failure only through a TxFailed report.
  ASSERT_EQ(fsimFailCall("fdrWriteSync", FDR_ERR_TIMEOUT, FSIM_FAIL_ONCE, 0), 0);
  fsimRecordClear();
  ASSERT_TRUE(channel.write(0x321, data, 0x0, true, 9).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"fdrWrite(0, 0x321, [02 10 03], 3, 0x0)", "fdrWriteSync(0, 50)",
                                               "qzReadTimer(0)"}));
  auto got = reports(*receiver);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, CanChannelEvent::Kind::TxFailed);
  EXPECT_EQ(got[0].tag, 9u);
  EXPECT_EQ(got[0].frame.id, 0x321u);
}

TEST_F(Write, DriverRefusalReturnsItsStatusTextAndTimeAndReportsTxFailed) {
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  // fdrWrite fails once with FDR_ERR_TXBUFOFL, which write returns as status -13 with the driver's
  // message text.
  ASSERT_EQ(fsimFailCall("fdrWrite", FDR_ERR_TXBUFOFL, FSIM_FAIL_ONCE, 0), 0);
  uint32_t before = timer();
  auto failed = channel.write(0x100, data, 0x0, true, 42);
  uint32_t after = timer();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status, -13);
  EXPECT_EQ(failed.error().message, "Transmit buffer overflow");
  EXPECT_GE(failed.error().timestamp, before);
  EXPECT_LE(failed.error().timestamp, after);
  // A refused fdrWrite is not followed by a wait.
  EXPECT_EQ(fsimCallCount("fdrWriteSync"), 0);
  auto got = reports(*receiver);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, CanChannelEvent::Kind::TxFailed);
  EXPECT_EQ(got[0].tag, 42u);
  // The report and the returned error share one timer reading.
  EXPECT_EQ(got[0].frame.timestamp, failed.error().timestamp);

  // Without a report asked for, only the error.
  ASSERT_EQ(fsimFailCall("fdrWrite", FDR_ERR_TXBUFOFL, FSIM_FAIL_ONCE, 0), 0);
  EXPECT_EQ(channel.write(0x100, data, 0x0, false, 43).error().status, -13);
  EXPECT_TRUE(reports(*receiver).empty());
}

TEST_F(Write, IdentifierKindRefusedWithTheTimerValue) {
  struct Case {
    bool no_standard_ids, no_extended_ids;
    uint32_t id, flags;
  };
  const Case cases[] = {
      {false, true, 0x18DAF110, 0x4},
      {true, false, 0x7DF, 0x0},
      {false, true, 0x80000000, 0x4},  // the kind check comes first
  };
  for (const auto& c : cases) {
    // Each case resets the simulated driver and opens its own channel with that case's identifier
    // options.
    ASSERT_EQ(fsimReset(), 0);
    auto channel = open(c.no_standard_ids, c.no_extended_ids);
    auto receiver = channel.bus_on();
    ASSERT_TRUE(receiver.ok());
    fsimRecordClear();
    uint32_t before = timer();
    auto refused = channel.write(c.id, data, c.flags, true, 1);
    uint32_t after = timer();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status, -1);
    EXPECT_EQ(refused.error().message, "The specified CAN message isn't supported!");
    EXPECT_GE(refused.error().timestamp, before);
    EXPECT_LE(refused.error().timestamp, after);
    // A refused kind never reaches fdrWrite and publishes no report, even though a report was
    // asked for.
    EXPECT_EQ(fsimCallCount("fdrWrite"), 0);
    EXPECT_TRUE(reports(*receiver).empty());
  }
  // A timer that cannot be read gives 0.
  auto channel = open(true, false);
  ASSERT_EQ(fsimFailCall("qzReadTimer", FDR_ERR_INVHANDLE, FSIM_FAIL_ONCE, 0), 0);
  EXPECT_EQ(channel.write(0x1, data, 0, false, 0).error(),
            (FendrelWriteError{-1, "The specified CAN message isn't supported!", 0}));
}

TEST_F(Write, IdentifierOf2To31OrMoreIsRefusedBeforeSending) {
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  for (uint32_t id : {0x80000000u, 0xFFFFFFFFu}) {
    fsimRecordClear();
    // The failed timer read makes the timestamp 0, so the whole error can be compared; the record
    // shows that this read is write's only call.
    ASSERT_EQ(fsimFailCall("qzReadTimer", FDR_ERR_INVHANDLE, FSIM_FAIL_ONCE, 0), 0);
    auto refused = channel.write(id, data, 0x4, true, 3);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (FendrelWriteError{-1, "Invalid CAN identifier!", 0}));
    EXPECT_EQ(calls(), (std::vector<std::string>{"qzReadTimer(0)"}));
    EXPECT_TRUE(reports(*receiver).empty());
  }
}

TEST_F(Write, OffTheBusTheSendIsWaitedForButNotReported) {
  auto channel = open();
  // Before bus_on, write still calls fdrWriteSync, ignores its timeout and returns success.
  ASSERT_EQ(fsimFailCall("fdrWriteSync", FDR_ERR_TIMEOUT, FSIM_FAIL_ONCE, 0), 0);
  fsimRecordClear();
  EXPECT_TRUE(channel.write(0x10, data, 0, true, 1).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"fdrWrite(0, 0x10, [02 10 03], 3, 0x0)", "fdrWriteSync(0, 50)"}));
  fsimRecordClear();
  EXPECT_TRUE(channel.write(0x10, data, 0, true, 2).ok());  // confirmed: the timer is read, nothing published
  ASSERT_EQ(fsimFailCall("fdrWrite", FDR_ERR_PARAM, FSIM_FAIL_ONCE, 0), 0);
  EXPECT_EQ(channel.write(0x10, data, 0, true, 3).error().status, -1);
}

TEST_F(Write, AfterBusOffNoReportIsPublished) {
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  // bus_off closes the receivers, so try_recv reports Closed instead of delivering a report.
  ASSERT_TRUE(channel.bus_off().ok());
  EXPECT_TRUE(channel.write(0x10, data, 0, true, 1).ok());
  auto closed = receiver->try_recv();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, RecvErrorKind::Closed);
}

TEST_F(Write, OversizedFrameGoesToTheDriverUnchanged) {
  auto channel = open();
  ASSERT_TRUE(channel.bus_on().ok());
  // Seventy bytes are more than a frame holds, yet write passes them to fdrWrite unchanged and
  // returns the driver's refusal.
  std::vector<uint8_t> big(70, 0xAB);
  fsimRecordClear();
  auto refused = channel.write(0x10, big, 0, false, 0);
  EXPECT_EQ(calls().front(), "fdrWrite(0, 0x10, [?], 70, 0x0)");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, FDR_ERR_PARAM);
}

TEST_F(Write, ReportsReachEveryReceiverAlongsideReceivedFrames) {
  // The peer answers our frame with id + 8; the report and the answer both
  // arrive, each once.
  auto channel = open();
  auto receiver = channel.bus_on();
  ASSERT_TRUE(receiver.ok());
  // A second bus_on gives another receiver on the same channel; each one gets its own copy of
  // every event.
  auto second = channel.bus_on();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(channel.write(0x700, data, 0, true, 11).ok());
  for (auto* r : {&*receiver, &*second}) {
    // The answer may be read before the report is published: either order.
    std::optional<CanChannelEvent> report, answer;
    // Exactly two events are read per receiver, and recv_for waits up to GENEROUS for each one.
    for (int i = 0; i < 2; ++i) {
      auto event = r->recv_for(GENEROUS);
      ASSERT_TRUE(event.ok());
      (event->is_tx_report() ? report : answer) = event.value();
    }
    ASSERT_TRUE(report && answer);
    EXPECT_EQ(report->kind, CanChannelEvent::Kind::TxDone);
    EXPECT_EQ(report->tag, 11u);
    EXPECT_EQ(answer->kind, CanChannelEvent::Kind::RxFrame);
    EXPECT_EQ(answer->frame.id, 0x708u);
  }
}
