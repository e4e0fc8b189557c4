// The frame of an export that works on the constructed API: nothing thrown
// reaches the application, and the body runs with the API lock held for
// writing for the whole call.
#pragma once

#include <string_view>

#include "export_guard.h"
#include "lib.h"

namespace velmora {

// Returns the code of unlock_api_for_write() unchanged when the API lock is
// poisoned or the API is not constructed; otherwise body(ApiState&).
template <class Body>
T_PDU_ERROR with_constructed_api(std::string_view export_name, Body&& body) noexcept {
  return guarded_export(export_name, [&]() -> T_PDU_ERROR {
    auto api = unlock_api_for_write();
    if (!api) return api.error();
    return body(api.state());
  });
}

}  // namespace velmora
