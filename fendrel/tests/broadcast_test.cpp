#include "broadcast.h"

#include <cstdint>
#include <span>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "channel_event.h"

using fendrel::broadcast_channel;
using fendrel::RecvError;
using fendrel::RecvErrorKind;

namespace {

constexpr auto GENEROUS = std::chrono::seconds(20);

template <class R>
RecvErrorKind kind_of(const R& r) {
  EXPECT_FALSE(r.ok());
  return r.error().kind;
}

}  // namespace

TEST(Broadcast, EveryReceiverGetsEveryValueInOrder) {
  auto [tx, rx1] = broadcast_channel<int>(8);
  auto rx2 = tx.subscribe();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rx1.try_recv().value(), i);
    EXPECT_EQ(rx2.try_recv().value(), i);
  }
  EXPECT_EQ(kind_of(rx1.try_recv()), RecvErrorKind::Empty);
}

TEST(Broadcast, LateSubscriberSeesOnlyLaterValues) {
  auto [tx, rx] = broadcast_channel<int>(8);
  tx.send(1);
  tx.send(2);
  auto late = tx.subscribe();
  tx.send(3);
  EXPECT_EQ(late.try_recv().value(), 3);
  EXPECT_EQ(kind_of(late.try_recv()), RecvErrorKind::Empty);
  EXPECT_EQ(rx.try_recv().value(), 1);  // the first receiver has everything
}

TEST(Broadcast, SendWithoutReceiverFailsAndKeepsNothing) {
  auto [tx, rx] = broadcast_channel<int>(8);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(1));
  auto later = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(later.try_recv().value(), 2);
  EXPECT_EQ(kind_of(later.try_recv()), RecvErrorKind::Empty);
}

TEST(Broadcast, ClosedOnlyAfterLastSenderAndRemainingValues) {
  auto [tx, rx] = broadcast_channel<int>(8);
  std::optional<fendrel::BroadcastSender<int>> second(std::in_place, tx);
  second->send(7);
  { auto last = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(kind_of(rx.try_recv()), RecvErrorKind::Empty);  // one sender is still there
  second->send(8);
  second.reset();
  EXPECT_EQ(rx.try_recv().value(), 8);
  EXPECT_EQ(kind_of(rx.try_recv()), RecvErrorKind::Closed);
  EXPECT_EQ(kind_of(rx.recv()), RecvErrorKind::Closed);
}

TEST(Broadcast, CapacityIsRoundedUpToAPowerOfTwo) {
  // 5 asks for a ring of 8: eight values fit, the ninth overwrites.
  auto [tx, rx] = broadcast_channel<int>(5);
  for (int i = 0; i < 8; ++i) tx.send(i);
  EXPECT_EQ(rx.try_recv().value(), 0);
  auto [tx2, rx2] = broadcast_channel<int>(5);
  for (int i = 0; i < 9; ++i) tx2.send(i);
  auto lag = rx2.try_recv();
  ASSERT_EQ(kind_of(lag), RecvErrorKind::Lagged);
  EXPECT_EQ(lag.error().missed, 1u);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedAndGoesOnWithOldest) {
  auto [tx, rx] = broadcast_channel<int>(5000);  // a ring of 8192
  auto keeping_up = tx.subscribe();
  const int total = 8192 + 100;
  for (int i = 0; i < total; ++i) {
    tx.send(i);
    if (i < 10) {
      EXPECT_EQ(keeping_up.try_recv().value(), i);
    }
  }
  auto lag = rx.try_recv();
  ASSERT_EQ(kind_of(lag), RecvErrorKind::Lagged);
  EXPECT_EQ(lag.error(), (RecvError{RecvErrorKind::Lagged, 100}));
  for (int i = 100; i < total; ++i) ASSERT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(kind_of(rx.try_recv()), RecvErrorKind::Empty);
  // The receiver that kept up lost only what the ring overwrote past it.
  auto lag2 = keeping_up.try_recv();
  ASSERT_EQ(kind_of(lag2), RecvErrorKind::Lagged);
  EXPECT_EQ(lag2.error().missed, 90u);
}

TEST(Broadcast, BlockedReceiverWakesForValueAndForClose) {
  auto [tx, rx] = broadcast_channel<int>(8);
  std::optional<fendrel::BroadcastSender<int>> sender(std::in_place, std::move(tx));
  std::vector<int> got;
  bool closed = false;
  std::thread consumer([&, r = std::move(rx)]() mutable {
    for (;;) {
      auto v = r.recv();
      if (!v.ok()) {
        closed = v.error().kind == RecvErrorKind::Closed;
        return;
      }
      got.push_back(v.value());
    }
  });
  for (int i = 0; i < 3; ++i) sender->send(i);
  sender.reset();
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(closed);
}

TEST(Broadcast, RecvForTimesOutWhenNothingComesAndReturnsWhatCame) {
  auto [tx, rx] = broadcast_channel<int>(8);
  EXPECT_EQ(kind_of(rx.recv_for(std::chrono::milliseconds(1))), RecvErrorKind::Timeout);
  std::thread producer([&] { tx.send(42); });
  auto v = rx.recv_for(GENEROUS);
  producer.join();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), 42);
}

TEST(Broadcast, ManyProducersAndConsumersLoseNothingWhileConsumersKeepUp) {
  constexpr int kProducers = 3, kPerProducer = 2000;  // fewer than the ring holds
  auto [tx, rx] = broadcast_channel<int>(8192);
  auto rx2 = tx.subscribe();
  std::vector<std::thread> producers;
  {
    std::vector<fendrel::BroadcastSender<int>> senders;
    for (int p = 0; p < kProducers; ++p) senders.emplace_back(tx);
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([s = std::move(senders[p]), p]() mutable {
        for (int i = 0; i < kPerProducer; ++i) s.send(p * kPerProducer + i);
      });
    }
  }
  { auto drop = std::move(tx); }
  auto drain = [](fendrel::BroadcastReceiver<int>& r) {
    std::vector<int> seen(kProducers * kPerProducer, 0);
    for (;;) {
      auto v = r.recv();
      if (!v.ok()) {
        EXPECT_EQ(v.error().kind, RecvErrorKind::Closed);
        return seen;
      }
      ++seen[static_cast<size_t>(v.value())];
    }
  };
  std::vector<int> seen2;
  std::thread second([&] { seen2 = drain(rx2); });
  auto seen1 = drain(rx);
  second.join();
  for (auto& t : producers) t.join();
  for (int i = 0; i < kProducers * kPerProducer; ++i) {
    ASSERT_EQ(seen1[static_cast<size_t>(i)], 1) << i;
    ASSERT_EQ(seen2[static_cast<size_t>(i)], 1) << i;
  }
}

namespace {

// Wide enough to span several words: a torn copy shows as fields that differ.
struct Wide {
  uint64_t fields[12];
};

struct Tally {
  uint64_t received = 0, missed = 0;
  bool whole = true, ordered = true;
};

// Takes values until the channel closes. `number_of` gives a value's running
// number and whether it arrived whole; lost values are counted through the
// lag reports, and every value must follow the one before or the loss.
template <class T, class NumberOf>
Tally drain_numbered(fendrel::BroadcastReceiver<T>& rx, NumberOf number_of) {
  Tally tally;
  uint64_t expected = 0;
  auto count = [&](const T& value) {
    auto [n, whole] = number_of(value);
    tally.whole = tally.whole && whole;
    tally.ordered = tally.ordered && n == expected;
    expected = n + 1;
    ++tally.received;
  };
  // False once closed.
  auto stopped = [&](const RecvError& error) {
    if (error.kind == RecvErrorKind::Closed) return false;
    EXPECT_EQ(error.kind, RecvErrorKind::Lagged);
    tally.missed += error.missed;
    expected += error.missed;
    return true;
  };
  // Each way of receiving in turn; the batches of changing sizes, some
  // taken without waiting.
  std::vector<T> batch(64);
  for (uint64_t turn = 0;; ++turn) {
    if (turn % 4 >= 2) {
      const std::span<T> out(batch.data(), 1 + turn % 61);
      const fendrel::RecvBatch taken = turn % 4 == 2 ? rx.recv_batch(out) : rx.try_recv_batch(out);
      EXPECT_LE(taken.count, out.size());
      for (std::size_t i = 0; i < taken.count; ++i) count(out[i]);
      EXPECT_EQ(taken.stopped.has_value(), taken.count < out.size());
      if (taken.stopped && taken.stopped->kind != RecvErrorKind::Empty && !stopped(*taken.stopped)) return tally;
      continue;
    }
    auto v = turn % 4 == 0 ? rx.recv_for(GENEROUS) : rx.recv();
    if (v.ok()) {
      count(v.value());
    } else if (!stopped(v.error())) {
      return tally;
    }
  }
}

}  // namespace

TEST(Broadcast, ValuesArriveWholeAndInOrderAndLossesAreCountedExactly) {
  constexpr uint64_t TOTAL = 200000;
  auto [tx, rx] = broadcast_channel<Wide>(64);  // small ring: losses do happen
  std::thread producer([s = std::move(tx)]() mutable {
    for (uint64_t n = 0; n < TOTAL; ++n) {
      Wide w;
      for (auto& f : w.fields) f = n;
      s.send(w);
      if (n % 5000 == 0) std::this_thread::yield();
    }
  });
  auto tally = drain_numbered(rx, [](const Wide& w) {
    bool whole = true;
    for (auto f : w.fields) whole = whole && f == w.fields[0];
    return std::pair(w.fields[0], whole);
  });
  producer.join();
  EXPECT_TRUE(tally.whole);
  EXPECT_TRUE(tally.ordered);
  EXPECT_EQ(tally.received + tally.missed, TOTAL);
}

TEST(Broadcast, ABatchArrivesAsOneSendEachWouldDeliverIt) {
  auto [tx, rx] = broadcast_channel<int>(8);
  auto second = tx.subscribe();
  const std::vector<int> first{1, 2, 3};
  EXPECT_TRUE(tx.send_all(first));
  EXPECT_TRUE(tx.send(4));
  EXPECT_TRUE(tx.send_all(std::span<const int>()));  // nothing to publish
  for (auto* r : {&rx, &second}) {
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(r->try_recv().value(), i);
    EXPECT_EQ(kind_of(r->try_recv()), RecvErrorKind::Empty);
  }

  // A batch longer than the ring: the receiver learns how much it lost and
  // gets the newest values, then the channel closes.
  std::vector<int> many(20);
  for (int i = 0; i < 20; ++i) many[static_cast<size_t>(i)] = 100 + i;
  EXPECT_TRUE(tx.send_all(many));
  EXPECT_EQ(rx.try_recv().error(), (RecvError{RecvErrorKind::Lagged, 12}));
  for (int i = 12; i < 20; ++i) EXPECT_EQ(rx.try_recv().value(), 100 + i);
  { auto last = std::move(tx); }
  EXPECT_EQ(kind_of(rx.try_recv()), RecvErrorKind::Closed);

  // Without receivers a batch is refused whole.
  auto [tx2, rx2] = broadcast_channel<int>(8);
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send_all(first));
  auto late = tx2.subscribe();
  EXPECT_EQ(kind_of(late.try_recv()), RecvErrorKind::Empty);
}

TEST(Broadcast, BatchReceivesTakeWhatIsThereInOrderAndSayWhyTheyStopped) {
  using fendrel::RecvBatch;
  auto [tx, rx] = broadcast_channel<int>(8);
  std::vector<int> out(5, -1);
  const std::span<int> all(out);

  // Nothing there, an empty span, fewer values than room, more than room.
  EXPECT_EQ(rx.try_recv_batch(all).stopped, (RecvError{RecvErrorKind::Empty}));
  EXPECT_EQ(rx.try_recv_batch(all).count, 0u);
  ASSERT_TRUE(tx.send_all(std::vector<int>{1, 2, 3}));
  const RecvBatch none = rx.recv_batch(all.first(0));
  EXPECT_EQ(none.count, 0u);
  EXPECT_FALSE(none.stopped);
  const RecvBatch three = rx.try_recv_batch(all);
  EXPECT_EQ(three.count, 3u);
  EXPECT_EQ(three.stopped, (RecvError{RecvErrorKind::Empty}));
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 3), (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(tx.send_all(std::vector<int>{4, 5, 6, 7}));
  const RecvBatch full = rx.recv_batch(all.first(3));
  EXPECT_EQ(full.count, 3u);
  EXPECT_FALSE(full.stopped);
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 3), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(rx.try_recv().value(), 7);  // the rest stays for the next receive

  // A loss ends a batch with the exact count; the next one goes on with
  // the oldest value still held.
  std::vector<int> many(20);
  for (int i = 0; i < 20; ++i) many[static_cast<size_t>(i)] = 100 + i;
  ASSERT_TRUE(tx.send_all(many));
  const RecvBatch lagged = rx.try_recv_batch(all);
  EXPECT_EQ(lagged.count, 0u);
  EXPECT_EQ(lagged.stopped, (RecvError{RecvErrorKind::Lagged, 12}));
  const RecvBatch after = rx.recv_batch(all);
  EXPECT_EQ(after.count, 5u);
  EXPECT_EQ(out, (std::vector<int>{112, 113, 114, 115, 116}));

  // Values left when the last sender goes come first, then Closed, in the
  // same batch and in every one after it.
  { auto last = std::move(tx); }
  const RecvBatch rest = rx.recv_batch(all);
  EXPECT_EQ(rest.count, 3u);
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 3), (std::vector<int>{117, 118, 119}));
  EXPECT_EQ(rest.stopped, (RecvError{RecvErrorKind::Closed}));
  for (int again = 0; again < 2; ++again) {
    const RecvBatch closed = again == 0 ? rx.recv_batch(all) : rx.try_recv_batch(all);
    EXPECT_EQ(closed.count, 0u);
    EXPECT_EQ(closed.stopped, (RecvError{RecvErrorKind::Closed}));
  }
}

TEST(Broadcast, BlockedBatchReceiverWakesForTheFirstValue) {
  auto [tx, rx] = broadcast_channel<int>(8);
  std::thread sender([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // long enough for the receiver to sleep
    EXPECT_TRUE(s.send(42));
  });
  std::vector<int> out(4);
  const fendrel::RecvBatch taken = rx.recv_batch(out);
  sender.join();
  ASSERT_EQ(taken.count, 1u);
  EXPECT_EQ(out[0], 42);
  // The sender has gone since: nothing but the close can follow.
  const fendrel::RecvBatch closed = rx.recv_batch(out);
  EXPECT_EQ(closed.count, 0u);
  EXPECT_EQ(closed.stopped, (RecvError{RecvErrorKind::Closed}));
}

namespace {

using fendrel::CanChannelEvent;
using fendrel::CanFrame;

// Every data byte tells the frame's number and its own position, so a byte
// from another frame or another place shows.
CanChannelEvent numbered_event(uint64_t n, std::size_t length) {
  std::vector<uint8_t> data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(n * 7 + i);
  const auto kind = static_cast<CanChannelEvent::Kind>(n % 4);
  return {kind, static_cast<uint32_t>(n * 3), CanFrame::make(static_cast<uint32_t>(n), data, static_cast<uint32_t>(n * 5),
                                                             (n << 33) | n)};
}

}  // namespace

TEST(Broadcast, ChannelEventsOfEveryLengthArriveWhole) {
  auto [tx, rx] = broadcast_channel<CanChannelEvent>(16);
  // Up to 32 data bytes an event fills one line of the ring; beyond, its
  // bytes continue apart.
  const std::vector<std::size_t> lengths{0, 1, 8, 12, 31, 32, 33, 48, 63, 64};
  std::vector<CanChannelEvent> sent;
  for (std::size_t i = 0; i < lengths.size(); ++i) sent.push_back(numbered_event(i + 1, lengths[i]));
  // Three rounds in alternating order: each slot is reused by events of
  // other lengths.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(tx.send_all(sent));
    for (const auto& expected : sent) {
      auto got = rx.try_recv();
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->kind, expected.kind);
      EXPECT_EQ(got->tag, expected.tag);
      EXPECT_EQ(got->frame, expected.frame) << "length " << expected.frame.size();
      EXPECT_EQ(got->frame.size(), expected.frame.size());
    }
    std::reverse(sent.begin(), sent.end());
  }
}

TEST(Broadcast, ChannelEventsSentInBatchesArriveWholeAndInOrderAndLossesAreCountedExactly) {
  constexpr uint64_t TOTAL = 100000;
  auto [tx, rx] = broadcast_channel<CanChannelEvent>(64);  // small ring: losses do happen
  std::thread producer([s = std::move(tx)]() mutable {
    std::vector<CanChannelEvent> batch;
    for (uint64_t n = 0; n < TOTAL;) {
      batch.clear();
      for (uint64_t k = 0; k < 1 + n % 64 && n < TOTAL; ++k, ++n) batch.push_back(numbered_event(n, n % 3 == 0 ? 64 : 8));
      s.send_all(batch);
      if (n % 5000 < 64) std::this_thread::yield();
    }
  });
  auto tally = drain_numbered(rx, [](const CanChannelEvent& e) {
    const uint64_t n = e.frame.id;
    return std::pair(n, e == numbered_event(n, n % 3 == 0 ? 64 : 8));
  });
  producer.join();
  EXPECT_TRUE(tally.whole);
  EXPECT_TRUE(tally.ordered);
  EXPECT_EQ(tally.received + tally.missed, TOTAL);
}
