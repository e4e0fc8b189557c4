/*
 * Defines the constant protocol table and its short-name lookup. Each protocol pairs its short
 * name and id with the ComParam uses that a ParamStore searches after the bus type's list.
 * ISO_15765_2 lists none of its own.
 */
#include "protocol.h"

#include <array>

#include "definition_lookup.h"

namespace velmora {

namespace {
// Each entry pairs a ComParam with its default under this protocol, for example CP_CAN_PHYS_REQ_ID
// at 0x7E0.
constexpr ComParamUse ISO_11898_RAW_COM_PARAMS[] = {
    {&CP_CYCLIC_RESP_TIMEOUT, 0},
    {&CP_LOOPBACK, 0},
    {&CP_P2_MAX, 50000},
    {&CP_CAN_FILLER_BYTE, 0},
    {&CP_CAN_FILLER_BYTE_HANDLING, 0},
    {&CP_CAN_PHYS_REQ_EXT_ADDR, 0},
    {&CP_CAN_PHYS_REQ_FORMAT, 5},
    {&CP_CAN_PHYS_REQ_ID, 0x7E0},
    {&CP_CAN_RESP_UUDT_EXT_ADDR, 0},
    {&CP_CAN_RESP_UUDT_FORMAT, 0},
    {&CP_CAN_RESP_UUDT_ID, 0xFFFFFFFF},
    {&CP_CANFD_TX_MAX_DATA_LENGTH, 0},
    {&CP_SEND_REMOTE_FRAME, 0},
};
}  // namespace

constexpr Protocol PROTOCOL_ISO_11898_RAW{"ISO_11898_RAW", 3001, "RAW CAN according to ISO 11898",
                                          ISO_11898_RAW_COM_PARAMS};
constexpr Protocol PROTOCOL_ISO_15765_2{"ISO_15765_2", 1, "ISO 15765-2 Transport Protocol", {}};

namespace {
// find_protocol reaches only the protocols in this array, so a new protocol needs an entry here
// and a larger array size.
constexpr std::array<const Protocol*, 2> PROTOCOL_TABLE{&PROTOCOL_ISO_11898_RAW, &PROTOCOL_ISO_15765_2};
}  // namespace

constexpr std::span<const Protocol* const> ALL_PROTOCOLS{PROTOCOL_TABLE};

const Protocol* find_protocol(std::string_view short_name) { return find_by_short_name(ALL_PROTOCOLS, short_name); }

}  // namespace velmora
