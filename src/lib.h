// The process-wide API state.
//
// `API` holds an `Api`; the API is constructed exactly while the `Api` holds
// an `ApiState`. Every export that works on the state takes the lock for
// writing through one of the frames in api_call.h and keeps it for its
// whole call, so those exports run one at a time. Lock order: `API` first,
// then a module, then one of its links, ..., the event-queue store last.
#pragma once

#include <optional>

#include "module.h"
#include "poison_lock.h"
#include "velmora/pdu_api.h"

namespace velmora {

// What exists while the API is constructed.
struct ApiState {
  // Filled lazily by update_modules(); a module handle is its position
  // here, from 0.
  ModuleList modules;
  // The application's pAPITag; never dereferenced.
  void* api_tag = nullptr;
};

struct Api {
  std::optional<ApiState> state;
};

using ApiLock = PoisonRwLock<Api>;
// Part of the library's process-wide state (library_state.h). Taken only
// through the export frames of api_call.h.
extern ApiLock& API;

// What an application that never called PDUDestruct left constructed is
// released at the library's end, as PDUDestruct would release it, and its
// threads waited for.
void release_left_constructed() noexcept;

}  // namespace velmora
