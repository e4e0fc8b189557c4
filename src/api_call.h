// The frames of the exports that work on the API state: nothing thrown
// reaches the application, the body runs with the API lock held for writing
// for the whole call, and the receive threads that the body ended (a link
// taken off the bus or released) are waited for once the lock is released,
// before the export returns. No export can forget that last part, which a
// callback calling an export meanwhile needs to get its answer: these frames
// are the only way to the API lock.
#pragma once

#include <string_view>

#include "export_guard.h"
#include "lib.h"
#include "library_state.h"
#include "receive_thread.h"

namespace velmora {

// An application thread inside an export that works on the API, counted
// for as long as it may run library code: the library's end knows then that
// it must leave its state in place.
class CountedCall {
 public:
  CountedCall() noexcept { library_state().threads.call_began(); }
  ~CountedCall() { library_state().threads.call_ended(); }
  CountedCall(const CountedCall&) = delete;
  CountedCall& operator=(const CountedCall&) = delete;
};

// Runs a noexcept callable when it goes.
template <class F>
class Finally {
 public:
  explicit Finally(F& f) noexcept : f_(f) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F& f_;
};

inline void nothing_after() noexcept {}

// body(ApiLock::WriteGuard&), whatever the state of the API; then, with the
// lock released and the threads it released waited for, after().
template <class Body, class After = decltype(nothing_after)>
T_PDU_ERROR with_api_lock(std::string_view export_name, Body&& body, After&& after = nothing_after) noexcept {
  return guarded_export(export_name, [&]() -> T_PDU_ERROR {
    // Torn down in reverse: the lock, the wait for the released threads,
    // after(), and only then is the thread out of the library.
    CountedCall counted;
    Finally then(after);
    ReleasedThreads released;
    auto api = API.write();
    return body(api);
  });
}

// body(ApiState&) on a constructed API; PDU_ERR_FCT_FAILED for a poisoned
// lock, PDU_ERR_PDUAPI_NOT_CONSTRUCTED when there is no ApiState.
template <class Body>
T_PDU_ERROR with_constructed_api(std::string_view export_name, Body&& body) noexcept {
  return with_api_lock(export_name, [&](ApiLock::WriteGuard& api) -> T_PDU_ERROR {
    if (api.was_poisoned()) return PDU_ERR_FCT_FAILED;
    if (!api->state) return PDU_ERR_PDUAPI_NOT_CONSTRUCTED;
    return body(*api->state);
  });
}

}  // namespace velmora
