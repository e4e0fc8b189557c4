// The error of a failed `write`: the status and message of a FendrelError
// plus the channel's timer value read after the failure.
#pragma once

#include <cstdint>
#include <string>

namespace fendrel {

struct FendrelWriteError {
  int32_t status = 0;
  std::string message;
  // The driver's 32-bit timer value, widened; 0 when it could not be read.
  uint64_t timestamp = 0;

  bool operator==(const FendrelWriteError&) const = default;
};

// `FendrelWriteError { status: -1, message: "...", timestamp: 42 }`
std::string debug_string(const FendrelWriteError& error);

}  // namespace fendrel
