/*
 * Defines as constants the one bus type, raw CAN resource and module type the library knows, and
 * the lookup spans over them. The module type's resource list, ORLENT_CHANNEL_RESOURCES and
 * ALL_RESOURCES all view the same one-entry table, so a resource added there joins all three.
 * find_bus_type and find_resource search these spans by short name.
 */
#include "module_type.h"

#include <array>

#include "definition_lookup.h"

namespace velmora {

namespace {
// The starting value of each ComParam of the bus type, one entry per ComParam.
constexpr ComParamUse ISO_11898_2_DWCAN_COM_PARAMS[] = {
    {&CP_BAUDRATE, 500000},
    {&CP_BIT_SAMPLE_POINT, 80},
    {&CP_LISTEN_ONLY, 0},
    {&CP_SAMPLES_PER_BIT, 0},
    {&CP_SYNC_JUMP_WIDTH, 15},
    {&CP_CANFD_BAUDRATE, 0},
    {&CP_CANFD_BIT_SAMPLE_POINT, 80},
    {&CP_CANFD_SYNC_JUMP_WIDTH, 15},
};
}  // namespace

constexpr BusType BUS_TYPE_ISO_11898_2_DWCAN{"ISO_11898_2_DWCAN", 4000, "CAN according to ISO 11898",
                                             ISO_11898_2_DWCAN_COM_PARAMS};

constexpr Resource RESOURCE_ISO_RAWCAN_CAN1{"ISO_RAWCAN_CAN1", 2101, "RAW CAN Channel on CAN bustype ISO 11898",
                                            BUS_TYPE_ISO_11898_2_DWCAN, PROTOCOL_ISO_11898_RAW};

namespace {
constexpr std::array<const Resource*, 1> RESOURCE_TABLE{&RESOURCE_ISO_RAWCAN_CAN1};
constexpr std::array<const BusType*, 1> BUS_TYPE_TABLE{&BUS_TYPE_ISO_11898_2_DWCAN};
}  // namespace

constexpr std::span<const Resource* const> ORLENT_CHANNEL_RESOURCES{RESOURCE_TABLE};
constexpr ModuleType MODULE_TYPE_ORLENT_CHANNEL{"OrlentChannel", 1, "Orlent CAN Channel", RESOURCE_TABLE};

constexpr std::span<const BusType* const> ALL_BUS_TYPES{BUS_TYPE_TABLE};
constexpr std::span<const Resource* const> ALL_RESOURCES{RESOURCE_TABLE};

const BusType* find_bus_type(std::string_view short_name) { return find_by_short_name(ALL_BUS_TYPES, short_name); }
const Resource* find_resource(std::string_view short_name) { return find_by_short_name(ALL_RESOURCES, short_name); }

}  // namespace velmora
