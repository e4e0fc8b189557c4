/*
 * Maps CAN bit rates and sample points to the driver's predefined rate identifiers. Each lookup is
 * a linear search over a fixed table that needs an exact match, and the CAN FD arbitration lookup
 * reuses the data-phase table at 80 %.
 */
#include "bus_rates.h"

#include <array>

namespace velmora {

namespace {

struct ClassicRate {
  UNUM32 baudrate;
  int32_t id;
};

// 62000 and 83000 are the driver's own values, not 62500 and 83333.
constexpr std::array<ClassicRate, 9> CLASSIC_RATES{{
    {1000000, -1},
    {500000, -2},
    {250000, -3},
    {125000, -4},
    {100000, -5},
    {62000, -6},
    {50000, -7},
    {83000, -8},
    {10000, -9},
}};

struct FdRate {
  UNUM32 sample_point;
  UNUM32 rate;
  int32_t id;
};

// The table is not in identifier order: -1004 is 8 Mbit/s at 60 %.
constexpr std::array<FdRate, 8> FD_RATES{{
    {80, 500000, -1000},
    {80, 1000000, -1001},
    {80, 2000000, -1002},
    {80, 4000000, -1003},
    {80, 8000000, -1005},
    {70, 8000000, -1006},
    {60, 2000000, -1007},
    {60, 8000000, -1004},
}};

// The arbitration phase runs at the classic sample point of 80 %.
constexpr UNUM32 ARBITRATION_SAMPLE_POINT = 80;

}  // namespace

std::optional<int32_t> classic_rate_id(UNUM32 baudrate) {
  for (const ClassicRate& rate : CLASSIC_RATES) {
    // A rate only close to a listed one, such as 83333, has no identifier.
    if (rate.baudrate == baudrate) return rate.id;
  }
  return std::nullopt;
}

bool is_fd_sample_point(UNUM32 sample_point) {
  return sample_point == 60 || sample_point == 70 || sample_point == 80;
}

std::optional<int32_t> fd_data_rate_id(UNUM32 sample_point, UNUM32 rate) {
  for (const FdRate& entry : FD_RATES) {
    if (entry.sample_point == sample_point && entry.rate == rate) return entry.id;
  }
  return std::nullopt;
}

std::optional<int32_t> fd_arbitration_rate_id(UNUM32 baudrate) {
  // 500000 gives -1000 and 1000000 gives -1001; 250000 gives nothing here although it has a
  // classic identifier.
  if (baudrate != 500000 && baudrate != 1000000) return std::nullopt;
  return fd_data_rate_id(ARBITRATION_SAMPLE_POINT, baudrate);
}

}  // namespace velmora
