// The outermost frame of every export: nothing thrown inside reaches the
// application. A lock held while the body throws is poisoned by its guard on
// the way out, so later callers see the failure.
#pragma once

#include <exception>
#include <string_view>

#include "logging.h"
#include "velmora/pdu_api.h"

namespace velmora {

template <class Body>
T_PDU_ERROR guarded_export(std::string_view export_name, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& error) {
    try {
      VLOG_ERROR("{} failed: {}", export_name, error.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      VLOG_ERROR("{} failed", export_name);
    } catch (...) {
    }
  }
  return PDU_ERR_FCT_FAILED;
}

}  // namespace velmora
