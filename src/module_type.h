// The module type, its resource and the bus type the library knows.
#pragma once

#include <span>
#include <string_view>

#include "com_param.h"
#include "protocol.h"

namespace velmora {

struct BusType {
  std::string_view short_name;
  UNUM32 id;
  std::string_view description;
  std::span<const ComParamUse> com_params;
};

struct Resource {
  std::string_view short_name;
  UNUM32 id;
  std::string_view description;
  const BusType& bus_type;
  const Protocol& protocol;
};

struct ModuleType {
  std::string_view short_name;
  UNUM32 id;
  std::string_view description;
  std::span<const Resource* const> resources;
};

extern const BusType BUS_TYPE_ISO_11898_2_DWCAN;
extern const Resource RESOURCE_ISO_RAWCAN_CAN1;
// The resources of MODULE_TYPE_ORLENT_CHANNEL: the one raw CAN resource.
extern const std::span<const Resource* const> ORLENT_CHANNEL_RESOURCES;
// The type of every module: one CAN channel of an attached interface.
extern const ModuleType MODULE_TYPE_ORLENT_CHANNEL;

extern const std::span<const BusType* const> ALL_BUS_TYPES;
extern const std::span<const Resource* const> ALL_RESOURCES;

// Exact, case-sensitive lookups; nullptr when nothing matches.
const BusType* find_bus_type(std::string_view short_name);
const Resource* find_resource(std::string_view short_name);

}  // namespace velmora
