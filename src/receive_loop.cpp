#include "receive_loop.h"

#include <array>
#include <new>
#include <string_view>
#include <vector>

#include "event_queue.h"
#include "item_block_pool.h"
#include "logging.h"

namespace velmora {

namespace {

// Events handed to the event queue at once, at most.
constexpr std::size_t BATCH = 64;

// Puts the lost-events items into a batch where events were lost. The item
// is made before it is needed (while memory may still be there); without
// one, the loss is held back, and the events after it are counted into it
// rather than queued ahead of it, until an item can be made.
class GapMarker {
 public:
  explicit GapMarker(const ItemMakers& makers) : makers_(makers) { spare_ = try_make(); }

  // `lost` events were lost after the batch's last item; the first of them
  // (or, when it was never seen, the last event before them) at
  // `timestamp`.
  void lose(std::vector<EventItemPtr>& batch, uint64_t lost, UNUM32 timestamp) noexcept {
    if (lost == 0) return;
    if (!held_ && !batch.empty() && is_lost_events_item(*batch.back())) {
      add_lost_events(*batch.back(), lost);
      return;
    }
    if (!held_) held_timestamp_ = timestamp;
    held_ += lost;
    place(batch);
  }
  // True while a loss is held back for want of an item.
  bool holding() const noexcept { return held_ != 0; }
  // Puts a held loss at the end of the batch; false when no item can be
  // made for it yet.
  bool place(std::vector<EventItemPtr>& batch) noexcept {
    if (!spare_) spare_ = try_make();
    if (!spare_) return false;
    spare_->Timestamp = held_timestamp_;
    add_lost_events(*spare_, held_);
    batch.push_back(std::move(spare_));
    held_ = 0;
    spare_ = try_make();
    return true;
  }

 private:
  EventItemPtr try_make() noexcept {
    try {
      return makers_.lost_events(0, 0);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  const ItemMakers& makers_;
  EventItemPtr spare_;
  uint64_t held_ = 0;
  UNUM32 held_timestamp_ = 0;
};

// Events were lost: the application is told once (unless the link's
// teardown has begun: the lost-events item tells it then), and the log says
// why.
void report_lost(UNUM32 h_mod, UNUM32 h_cll, uint64_t generation, std::string_view why, uint64_t lost,
                 const std::atomic<bool>& silenced) {
  try {
    VLOG_WARN("Receive thread for hMod={} hCll={} {}: {} events lost", h_mod, h_cll, why, lost);
  } catch (...) {
    // No memory for the line: the callback is told all the same.
  }
  announce_data_lost(h_mod, h_cll, generation, &silenced);
}

}  // namespace

void receive_loop(fendrel::CanEventReceiver& receiver, UNUM32 h_mod, UNUM32 h_cll, uint64_t generation,
                  const std::atomic<bool>& silenced, const ItemMakers& makers) {
  ItemBlockCache blocks(pool_shard_of(h_mod, h_cll));
  // The receiver decodes straight into these: no event is built or copied
  // on the way to its item.
  std::array<fendrel::CanChannelEvent, BATCH> events;
  std::vector<EventItemPtr> batch;
  // Never grows (so that putting a lost-events item in never allocates):
  // a lost-events item stands for at least one event of the batch that made
  // no item, but for a loss held back from an earlier batch and a lag at
  // the end.
  batch.reserve(BATCH + 2);
  GapMarker gaps(makers);
  UNUM32 last_timestamp = 0;
  for (;;) {
    // The receiver looks for a while before it sleeps, so frames close
    // together are taken without waking this thread each time. What is
    // already waiting comes along and goes to the link's queue together,
    // under one hold of the queue's lock as long as no callback is due.
    const fendrel::RecvBatch taken = receiver.recv_batch(events);
    uint64_t unbuilt = 0;
    for (std::size_t i = 0; i < taken.count; ++i) {
      const UNUM32 timestamp = low_32(events[i].frame.timestamp);
      last_timestamp = timestamp;
      // An item may not go ahead of a loss that has none yet: without
      // one, the event is lost too.
      if (!gaps.holding() || gaps.place(batch)) {
        try {
          batch.push_back(makers.event(events[i], &blocks));
          continue;
        } catch (const std::bad_alloc&) {
        }
      }
      ++unbuilt;
      gaps.lose(batch, 1, timestamp);
    }
    const bool lagged = taken.stopped && taken.stopped->kind == fendrel::RecvErrorKind::Lagged;
    if (lagged) gaps.lose(batch, taken.stopped->missed, last_timestamp);
    queue_events(h_mod, h_cll, batch, &silenced, generation);
    batch.clear();
    if (unbuilt) report_lost(h_mod, h_cll, generation, "ran out of memory", unbuilt, silenced);
    if (lagged) report_lost(h_mod, h_cll, generation, "fell behind the bus", taken.stopped->missed, silenced);
    if (!taken.stopped || taken.stopped->kind == fendrel::RecvErrorKind::Empty || lagged) continue;
    return;  // closed
  }
}

}  // namespace velmora
