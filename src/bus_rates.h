// The CAN driver's predefined rate identifiers for the bit-rate ComParams of
// a link. Only the listed combinations exist; anything else has no
// identifier and is refused when the link connects.
#pragma once

#include <cstdint>
#include <optional>

#include "velmora/pdu_api.h"

namespace velmora {

// Classic identifier (-1..-9) for "CP_Baudrate" in bit/s.
std::optional<int32_t> classic_rate_id(UNUM32 baudrate);

// True for the sample points (percent) that have CAN FD rates at all.
bool is_fd_sample_point(UNUM32 sample_point);

// CAN FD identifier (-1000..-1007) for a data-phase rate at a sample point.
std::optional<int32_t> fd_data_rate_id(UNUM32 sample_point, UNUM32 rate);

// CAN FD identifier for the arbitration phase of a CAN FD connection:
// "CP_Baudrate" 500000 and 1000000, both at 80 %. The driver takes only CAN
// FD identifiers for that phase, so other rates cannot be used with CAN FD.
std::optional<int32_t> fd_arbitration_rate_id(UNUM32 baudrate);

}  // namespace velmora
