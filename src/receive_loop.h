// What a link's receive thread does until its event channel closes: every
// event becomes an event item on the link's queue. Nothing stops it but the
// channel's end: events that are lost on the way
// (overwritten before it took them, or no memory for their items) leave a
// lost-events item at their place in the queue, a warning in the log and a
// PDU_EVT_DATA_LOST call of the callback that would hear of new items.
#pragma once

#include <atomic>
#include <cstdint>

#include "can_event_item.h"
#include "channel_event.h"
#include "lost_events_item.h"
#include "velmora/pdu_api.h"

namespace velmora {

// How the loop makes its items; a test passes makers that fail.
struct ItemMakers {
  EventItemPtr (*event)(const fendrel::CanChannelEvent& event, ItemBlockCache* cache) = event_item;
  EventItemPtr (*lost_events)(uint64_t lost, UNUM32 timestamp) = new_lost_events_item;
};

// Runs on the calling thread until the receiver reports its channel closed.
// Items go to the link queue of that generation (see queue_events); once
// `silenced` is set (a teardown of the link has begun), with no callback:
// the channel is going off the bus, so what is left is a bounded drain.
void receive_loop(fendrel::CanEventReceiver& receiver, UNUM32 h_mod, UNUM32 h_cll, uint64_t generation,
                  const std::atomic<bool>& silenced, const ItemMakers& makers = {});

}  // namespace velmora
