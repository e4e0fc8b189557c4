// What the driver knows about its channels, readable without opening one.
// Each call binds the driver first if needed and holds FENDREL for its
// driver call.
#pragma once

#include <cstdint>
#include <string>

#include "fendrel_dll.h"

namespace fendrel {

// The number of channels; a negative count from the driver reads as 0.
Result<uint32_t> enum_hardware_ex();

// One numbered item of a channel's data. Item numbers must be below 2^31.
Result<uint32_t> get_channel_data_u32(int32_t channel, uint32_t item);
Result<uint64_t> get_channel_data_u64(int32_t channel, uint32_t item);
// The text up to the first NUL of a 1024-byte buffer, invalid UTF-8 replaced.
Result<std::string> get_channel_data_string(int32_t channel, uint32_t item);

}  // namespace fendrel
