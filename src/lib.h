// The process-wide API state.
//
// `API` holds an `Api`; the API is constructed exactly while the `Api` holds
// an `ApiState`. Every export that works on the state takes the lock for
// writing through unlock_api_for_write() and keeps it for its whole call, so
// those exports run one at a time. Lock order: `API` first, then a module,
// then one of its links, ..., the event-queue store last.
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
// Never destroyed: what an application left constructed is released at
// unload by the library's own teardown, which knows when nothing may be
// waited for any more.
extern ApiLock& API;

// The API lock held for writing on a constructed API, or the code that the
// export returns unchanged (the lock is then already released):
// PDU_ERR_FCT_FAILED for a poisoned lock, PDU_ERR_PDUAPI_NOT_CONSTRUCTED
// when there is no ApiState.
//
//   auto api = unlock_api_for_write();
//   if (!api) return api.error();
//   api->modules ...
class ApiAccess {
 public:
  explicit ApiAccess(T_PDU_ERROR error) : error_(error) {}
  explicit ApiAccess(ApiLock::WriteGuard guard) : guard_(std::move(guard)), error_(PDU_STATUS_NOERROR) {}

  explicit operator bool() const noexcept { return guard_.has_value(); }
  T_PDU_ERROR error() const noexcept { return error_; }
  ApiState& state() const noexcept { return *(*guard_)->state; }
  ApiState* operator->() const noexcept { return &state(); }
  // Drops the ApiState: the API is no longer constructed.
  void end_construction() noexcept { (*guard_)->state.reset(); }
  // Marks the API lock poisoned (an operation failed half-way under it).
  void poison() noexcept { (*guard_).poison(); }

 private:
  std::optional<ApiLock::WriteGuard> guard_;
  T_PDU_ERROR error_;
};

ApiAccess unlock_api_for_write();

}  // namespace velmora
