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

// An application thread inside an export that works on the API: counted,
// so that the library's end knows it may still run library code, with the
// threads it released waited for on the way out (the count drops after).
class ApiCall {
 public:
  ApiCall() = default;
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;

 private:
  struct Counted {
    Counted() noexcept { library_state().threads.call_began(); }
    ~Counted() { library_state().threads.call_ended(); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
  };
  Counted counted_;
  ReleasedThreads released_;
};

// body(ApiLock::WriteGuard&), whatever the state of the API.
template <class Body>
T_PDU_ERROR with_api_lock(std::string_view export_name, Body&& body) noexcept {
  return guarded_export(export_name, [&]() -> T_PDU_ERROR {
    // Before the lock: it goes after the lock is released.
    ApiCall call;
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
