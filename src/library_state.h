// Everything the library keeps for the whole process, with one owner: made
// when the library is loaded, torn down when it is unloaded or the process
// exits, in the reverse order of the declarations below (what is declared
// first is used by what follows).
//
// The teardown first releases what the application left constructed, as
// PDUDestruct would, and waits for the library's threads; then, when no
// other thread can still run library code, the state itself goes. The
// rules for the end of a process (library_state.cpp) are kept there and
// nowhere else.
//
// The channel layer's binding of the driver library is not held here: it
// stays bound until the process ends and is never released.
#pragma once

#include <variant>

#include "event_queue.h"
#include "event_queue_index.h"
#include "item_block_pool.h"
#include "lib.h"
#include "logging.h"
#include "poison_lock.h"
#include "thread_registry.h"

namespace velmora {

struct LibraryState {
  // Used by every other part while it goes.
  logging::LoggerSlot logger;
  PooledBlocksKeeper pooled_blocks;
  // `EVENT_QUEUES`: the queues, and their index for finding one without
  // the store's lock.
  PoisonMutex<EventQueueMap> event_queues;
  EventQueueIndex queue_index;
  ThreadRegistry threads;
  // `FENDREL_HW_ENUM_LOCK`.
  PoisonMutex<std::monostate> hw_enum_lock;
  // `API`.
  ApiLock api;
};

union LibraryHolder {
  LibraryHolder() : state() {}
  LibraryHolder(const LibraryHolder&) = delete;
  LibraryHolder& operator=(const LibraryHolder&) = delete;
  ~LibraryHolder();

  LibraryState state;
};

extern LibraryHolder library_holder;

inline LibraryState& library_state() noexcept { return library_holder.state; }

}  // namespace velmora
