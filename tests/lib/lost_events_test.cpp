// Lost events through the internal queue and receive loop: a full link
// queue releases its oldest items and counts them in a lost-events item at
// the front; a receive loop that cannot build an item counts the event lost
// at its place and goes on. Each time the callback hears PDU_EVT_DATA_LOST
// once per run of losses and the log has a warning. A program of its own: it
// installs the process's logger.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "broadcast.h"
#include "channel_event.h"
#include "event_queue.h"
#include "lib.h"
#include "log_lines.h"
#include "lost_events_item.h"
#include "receive_loop.h"
#include "temp_home.h"

namespace {

using namespace velmora;
using velmora::testing::LogLine;
constexpr UNUM32 H_MOD = 3;
constexpr UNUM32 H_CLL = 1;

std::mutex g_mutex;
std::vector<T_PDU_EVT> g_events;  // what the link's callback heard, in order

void on_link(T_PDU_EVT event, UNUM32, UNUM32, void*, void*) {
  std::lock_guard lock(g_mutex);
  g_events.push_back(event);
}

std::vector<T_PDU_EVT> heard() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_events, {});
}

EventItemPtr frame_item(UNUM32 timestamp) {
  ItemArena arena;
  auto item = new_item<PDU_EVENT_ITEM>(PDU_IT_ERROR, ItemPlan().add<PDU_ERROR_DATA>(), &arena);
  item->hCop = 7;
  item->Timestamp = timestamp;
  auto* error = arena.take<PDU_ERROR_DATA>();
  *error = PDU_ERROR_DATA{0x104, 10004};
  item->pData = error;
  return item;
}

// A pending item as the application sees it: a frame by its time, or a
// lost-events item by its count and time.
struct Seen {
  bool lost;
  UNUM32 count;  // lost-events items only
  UNUM32 timestamp;
  bool operator==(const Seen&) const = default;
};
Seen frame(UNUM32 timestamp) { return {false, 0, timestamp}; }
Seen gap(UNUM32 count, UNUM32 timestamp) { return {true, count, timestamp}; }

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  if (seen.lost) return out << "lost " << seen.count << " at " << seen.timestamp;
  return out << "frame " << seen.timestamp;
}

class LostEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new velmora::testing::TempDir();
    velmora::testing::use_as_home(home_->path());
    velmora::testing::write_file(*home_ / ".velmora.conf",
                                 "loglevel = warn\nlogpath = " + velmora::testing::utf8(log_path()) + "\n");
  }
  static void TearDownTestSuite() { delete home_; }
  static std::filesystem::path log_path() { return *home_ / "lost.log"; }

  void SetUp() override {
    // The first construction installs the logger for the whole program.
    ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
    seen_lines_ = velmora::testing::read_log(log_path()).size();
    heard();
  }
  void TearDown() override { PDUDestruct(); }

  static void make_link(std::size_t bound) {
    create_module_queue(H_MOD, nullptr);
    create_link_queue(H_MOD, H_CLL, on_link, nullptr, nullptr, bound);
  }

  // Takes at most `limit` pending items.
  static std::vector<Seen> take(std::size_t limit = SIZE_MAX) {
    std::vector<Seen> seen;
    PDU_EVENT_ITEM* item = nullptr;
    while (seen.size() < limit && PDUGetEventItem(H_MOD, H_CLL, &item) == PDU_STATUS_NOERROR) {
      EXPECT_EQ(item->ItemType, PDU_IT_ERROR);
      const auto* error = static_cast<const PDU_ERROR_DATA*>(item->pData);
      if (error->ErrorCodeId == PDU_ERR_EVT_DATA_LOST) {
        EXPECT_EQ(item->hCop, PDU_HANDLE_UNDEF);
        EXPECT_EQ(item->pCoPTag, nullptr);
        seen.push_back(gap(error->ExtraErrorInfoId, item->Timestamp));
      } else {
        EXPECT_EQ(error->ErrorCodeId, 0x104u);
        seen.push_back(frame(item->Timestamp));
      }
      EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
    }
    return seen;
  }

  // Warnings logged since the test started (or the previous call).
  std::vector<std::string> new_warnings() {
    const std::vector<LogLine> lines = velmora::testing::read_log(log_path());
    std::vector<std::string> warnings;
    for (std::size_t i = seen_lines_; i < lines.size(); ++i) {
      if (lines[i].level == "WARN") warnings.push_back("[" + lines[i].target + "] " + lines[i].message);
    }
    seen_lines_ = lines.size();
    return warnings;
  }

  static void push(UNUM32 from, UNUM32 to) {
    for (UNUM32 time = from; time <= to; ++time) queue_event(H_MOD, H_CLL, frame_item(time));
  }

  static velmora::testing::TempDir* home_;
  std::size_t seen_lines_ = 0;
};
velmora::testing::TempDir* LostEvents::home_ = nullptr;

const std::string FULL_WARNING =
    "[velmora::event_queue] Event queue of module 3 and logical link 1 is full (8 items): its oldest items are "
    "released";

TEST_F(LostEvents, AFullQueueReleasesItsOldestAndCountsThemAtTheFront) {
  make_link(8);
  push(1, 8);
  EXPECT_EQ(heard(), std::vector<T_PDU_EVT>{PDU_EVT_DATA_AVAILABLE});
  EXPECT_TRUE(new_warnings().empty()) << "at the bound, nothing is lost yet";
  // One at a time, and in a batch, as a receive thread hands them over.
  push(9, 12);
  std::vector<EventItemPtr> batch;
  for (UNUM32 time = 13; time <= 20; ++time) batch.push_back(frame_item(time));
  queue_events(H_MOD, H_CLL, batch);
  EXPECT_EQ(heard(), std::vector<T_PDU_EVT>{PDU_EVT_DATA_LOST}) << "once for the whole run";
  EXPECT_EQ(new_warnings(), std::vector<std::string>{FULL_WARNING});

  // The bound holds; items 1 to 13 are gone, the first at time 1.
  EXPECT_EQ(take(2), (std::vector<Seen>{gap(13, 1), frame(14)}));
  EXPECT_TRUE(heard().empty());
  // The application took the lost-events item: releasing again is a new
  // run, told again, with its own item.
  push(21, 23);
  EXPECT_EQ(heard(), std::vector<T_PDU_EVT>{PDU_EVT_DATA_LOST});
  EXPECT_EQ(new_warnings(), std::vector<std::string>{FULL_WARNING});
  EXPECT_EQ(take(), (std::vector<Seen>{gap(2, 15), frame(17), frame(18), frame(19), frame(20), frame(21), frame(22),
                                       frame(23)}));
}

TEST_F(LostEvents, ReleasedLostEventsItemsKeepTheirCount) {
  make_link(3);
  std::vector<EventItemPtr> batch;
  batch.push_back(frame_item(1));
  batch.push_back(new_lost_events_item(5, 2));
  batch.push_back(frame_item(8));
  batch.push_back(frame_item(9));  // the queue is full: 1 and the five go
  batch.push_back(frame_item(10));
  queue_events(H_MOD, H_CLL, batch);
  EXPECT_EQ(take(), (std::vector<Seen>{gap(7, 1), frame(9), frame(10)}));
  EXPECT_EQ(heard(), (std::vector<T_PDU_EVT>{PDU_EVT_DATA_AVAILABLE, PDU_EVT_DATA_LOST}));
}

TEST_F(LostEvents, ALinkQueueHoldsItsRealBound) {
  make_link(LINK_QUEUE_BOUND);
  constexpr UNUM32 BEYOND = 1000;
  constexpr auto TOTAL = static_cast<UNUM32>(LINK_QUEUE_BOUND) + BEYOND;
  std::vector<EventItemPtr> batch;
  for (UNUM32 time = 1; time <= TOTAL; ++time) {
    batch.push_back(frame_item(time));
    if (batch.size() == 64 || time == TOTAL) {
      queue_events(H_MOD, H_CLL, batch);
      batch.clear();
    }
  }
  EXPECT_EQ(heard(), (std::vector<T_PDU_EVT>{PDU_EVT_DATA_AVAILABLE, PDU_EVT_DATA_LOST}));
  ASSERT_EQ(new_warnings().size(), 1u);
  const std::vector<Seen> left = take();
  ASSERT_EQ(left.size(), LINK_QUEUE_BOUND);
  // The lost-events item in place of the oldest BEYOND + 1 items, then
  // the newest in their order.
  EXPECT_EQ(left.front(), gap(BEYOND + 1, 1));
  std::size_t out_of_order = 0;
  for (std::size_t i = 1; i < left.size(); ++i) out_of_order += left[i] != frame(BEYOND + 1 + static_cast<UNUM32>(i));
  EXPECT_EQ(out_of_order, 0u);
}

// ---- The receive loop --------------------------------------------------

// Which makers fail: events by their frame's identifier, lost-events items
// for their first calls.
UNUM32 g_unbuildable_id = 0;
int g_lost_events_failures = 0;

EventItemPtr failing_event_item(const fendrel::CanChannelEvent& event, ItemBlockCache* cache) {
  if (event.frame.id == g_unbuildable_id) throw std::bad_alloc();
  return event_item(event, cache);
}

EventItemPtr failing_lost_events_item(uint64_t lost, UNUM32 timestamp) {
  if (g_lost_events_failures > 0) {
    --g_lost_events_failures;
    throw std::bad_alloc();
  }
  return new_lost_events_item(lost, timestamp);
}

// Frames 1 to 10 (identifier and time alike), error frames so that they
// come out as error items, run through a receive loop until its channel
// closes.
void receive_ten_frames() {
  auto [sender, receiver] = fendrel::broadcast_channel<fendrel::CanChannelEvent>(64);
  for (uint32_t n = 1; n <= 10; ++n) {
    fendrel::CanFrame frame;
    frame.id = n;
    frame.flags = fendrel::MSG_ERROR_FRAME;
    frame.timestamp = n;
    ASSERT_TRUE(sender.send(fendrel::CanChannelEvent::rx_error_frame(frame)));
  }
  { auto closing = std::move(sender); }
  const std::atomic<bool> silenced{false};
  receive_loop(receiver, H_MOD, H_CLL, link_queue_generation(H_MOD, H_CLL), silenced,
               ItemMakers{failing_event_item, failing_lost_events_item});
}

TEST_F(LostEvents, AnItemThatCannotBeBuiltIsCountedAtItsPlaceAndTheLoopGoesOn) {
  make_link(LINK_QUEUE_BOUND);
  g_unbuildable_id = 4;
  g_lost_events_failures = 0;
  receive_ten_frames();
  EXPECT_EQ(take(), (std::vector<Seen>{frame(1), frame(2), frame(3), gap(1, 4), frame(5), frame(6), frame(7),
                                       frame(8), frame(9), frame(10)}));
  EXPECT_EQ(heard(), (std::vector<T_PDU_EVT>{PDU_EVT_DATA_AVAILABLE, PDU_EVT_DATA_LOST}));
  EXPECT_EQ(new_warnings(),
            std::vector<std::string>{"[velmora] Receive thread for hMod=3 hCll=1 ran out of memory: 1 events lost"});
}

TEST_F(LostEvents, WithoutMemoryForTheLostEventsItemLaterEventsCountIntoIt) {
  make_link(LINK_QUEUE_BOUND);
  // Neither the loop's spare at its start nor an item for frame 4's loss
  // can be made until frame 5 has come: frame 5 may not go ahead of the
  // loss, and is counted into it.
  g_unbuildable_id = 4;
  g_lost_events_failures = 3;
  receive_ten_frames();
  EXPECT_EQ(take(), (std::vector<Seen>{frame(1), frame(2), frame(3), gap(2, 4), frame(6), frame(7), frame(8),
                                       frame(9), frame(10)}));
  EXPECT_EQ(heard(), (std::vector<T_PDU_EVT>{PDU_EVT_DATA_AVAILABLE, PDU_EVT_DATA_LOST}));
  EXPECT_EQ(new_warnings(),
            std::vector<std::string>{"[velmora] Receive thread for hMod=3 hCll=1 ran out of memory: 2 events lost"});
  EXPECT_EQ(g_lost_events_failures, 0);
}

}  // namespace
