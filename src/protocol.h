// The protocols the library knows.
#pragma once

#include <span>
#include <string_view>

#include "com_param.h"

namespace velmora {

struct Protocol {
  std::string_view short_name;
  UNUM32 id;
  std::string_view description;
  std::span<const ComParamUse> com_params;
};

// Raw CAN frames: the protocol of the one resource, and so of every link.
extern const Protocol PROTOCOL_ISO_11898_RAW;
// Known by its object id only; no resource offers it, so no link can use it.
extern const Protocol PROTOCOL_ISO_15765_2;

extern const std::span<const Protocol* const> ALL_PROTOCOLS;

// Exact, case-sensitive lookup; nullptr when nothing matches.
const Protocol* find_protocol(std::string_view short_name);

}  // namespace velmora
