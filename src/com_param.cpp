/*
 * Defines the library's fixed set of ComParam and I/O control definitions as constant objects,
 * exposes each set as a read-only span over a private pointer table, and finds definitions by
 * short name or id. Lookups scan the tables linearly and return pointers to the same objects, so
 * pointer comparison identifies a definition. ComParam::get_value joins a definition to a
 * ParamStore: an explicit value wins, then the default from the store's ComParam list.
 */
#include "com_param.h"

#include <algorithm>
#include <array>

#include "definition_lookup.h"
#include "param_store.h"

namespace velmora {

namespace {
// Upper bound for ComParams whose range is the whole unsigned 32-bit type, such as
// CP_CyclicRespTimeout and CP_CanRespUUDTId.
constexpr UNUM32 UNUM32_MAX = 0xFFFFFFFF;
// An empty unit, for ComParams whose values carry none; a definition with a unit holds its text
// instead, such as "1bps".
constexpr std::optional<std::string_view> NO_UNIT;
}  // namespace

// Fields in order: short name, id, class, type, minimum, maximum, default, unit, group,
// description. com_param.h declares it extern const, so this constexpr definition keeps external
// linkage rather than the internal linkage a namespace-scope const would otherwise get, and every
// translation unit shares this one object.
constexpr ComParam CP_CYCLIC_RESP_TIMEOUT{
    "CP_CyclicRespTimeout", 5006, PDU_PC_TIMING, PDU_PT_UNUM32, 0, UNUM32_MAX, 0, "0.001ms", 3,
    "This ComParam is used for ComPrimitives that have a NumRecvCycles set to IS-CYCLIC (-1, infinite). "
    "The timer is enabled after the first positive response is received from an ECU. If CP_CyclicRespTimeout "
    "= 0, there is no receive timing enabled for the infinite receive ComPrimitive."};
constexpr ComParam CP_LOOPBACK{
    "CP_Loopback", 5008, PDU_PC_COM, PDU_PT_UNUM32, 0, 1, 0, NO_UNIT, 3,
    "Echo Transmitted messages in the receive queue, including periodic messages. Loopback messages shall only "
    "be sent after successful transmission of a message. Loopback frames are not subject to message filtering."};
constexpr ComParam CP_P2_MAX{
    "CP_P2Max", 5010, PDU_PC_TIMING, PDU_PT_UNUM32, 0, 125000000, 0, "0.001ms", 3,
    "Timeout in receiving an expected frame after a successful transmit is complete. Also used for multiple ECU "
    "responses."};
constexpr ComParam CP_CAN_FILLER_BYTE{
    "CP_CanFillerByte", 6007, PDU_PC_COM, PDU_PT_UNUM32, 0, 255, 0, NO_UNIT, 2,
    "Padding data byte to be used to pad all USDT type transmits frames (SF, FC, and last CF)."};
constexpr ComParam CP_CAN_FILLER_BYTE_HANDLING{
    "CP_CanFillerByteHandling", 6008, PDU_PC_COM, PDU_PT_UNUM32, 0, 1, 0, NO_UNIT, 2,
    "Enable Padding forcing the DLC of a CAN frame to always be 8."};
constexpr ComParam CP_CAN_PHYS_REQ_EXT_ADDR{
    "CP_CanPhysReqExtAddr", 6014, PDU_PC_UNIQUE_ID, PDU_PT_UNUM32, 0, 255, 0, NO_UNIT, 2,
    "Address extension for enhanced diagnostics. The first byte of the requested CAN frame data contains the "
    "N_AE/N_TA byte followed by the correct number of PCI bytes. This ComParam is used for all transmitted CAN "
    "Frames that have the CAN Address Extension bit set in the CanIdFormat."};
constexpr ComParam CP_CAN_PHYS_REQ_FORMAT{
    "CP_CanPhysReqFormat", 6015, PDU_PC_UNIQUE_ID, PDU_PT_UNUM32, 0, 63, 0, NO_UNIT, 2,
    "CAN Format used for a physical address transmit."};
constexpr ComParam CP_CAN_PHYS_REQ_ID{
    "CP_CanPhysReqId", 6016, PDU_PC_UNIQUE_ID, PDU_PT_UNUM32, 0, 0x1FFFFFFF, 0, NO_UNIT, 2,
    "CAN ID used for a physical address transmit."};
constexpr ComParam CP_CAN_RESP_UUDT_EXT_ADDR{
    "CP_CanRespUUDTExtAddr", 6020, PDU_PC_UNIQUE_ID, PDU_PT_UNUM32, 0, 255, 0, NO_UNIT, 2,
    "Extended Address used for UUDT response if the CAN Format indicates address extension."};
constexpr ComParam CP_CAN_RESP_UUDT_FORMAT{
    "CP_CanRespUUDTFormat", 6021, PDU_PC_UNIQUE_ID, PDU_PT_UNUM32, 0, 15, 0, NO_UNIT, 2,
    "Received CAN Format for CAN ID without segmentation (Segment Type Bit must = 0)."};
constexpr ComParam CP_CAN_RESP_UUDT_ID{
    "CP_CanRespUUDTId", 6022, PDU_PC_UNIQUE_ID, PDU_PT_UNUM32, 0, UNUM32_MAX, 0, NO_UNIT, 2,
    "Received UUDT CAN ID from an ECU."};
constexpr ComParam CP_SEND_REMOTE_FRAME{
    "CP_SendRemoteFrame", 6028, PDU_PC_COM, PDU_PT_UNUM32, 0, 1, 0, NO_UNIT, 2,
    "This ComParam is used for CAN remote frame handling. (No data bytes are transmitted. Just the CAN ID. The "
    "first byte of the PDU Data must contain the Data Length Code)."};
constexpr ComParam CP_CANFD_TX_MAX_DATA_LENGTH{
    "CP_CANFDTxMaxDataLength", 6031, PDU_PC_COM, PDU_PT_UNUM32, 0, 15, 0, NO_UNIT, 2,
    "Value of ISO15765-2 TX_DL parameter. Also used to identify whether Classic CAN or CANFD to be used for the "
    "transmission. TX_DL = 8 : Classic CAN mode or CANFD mode, TX_DL > 8 : CANFD mode. Note: If filler bytes are "
    "needed in case of TX_DL > 8, the value defined in CP_CanFillerByte shall be used, regardless of the value in "
    "CP_CanFillerByteHandling."};
// The only definition here whose own default is not zero: with no explicit value and a list entry
// without a default, get_value yields 500000.
constexpr ComParam CP_BAUDRATE{
    "CP_Baudrate", 7000, PDU_PC_BUSTYPE, PDU_PT_UNUM32, 1000, 10000000, 500000, "1bps", 1,
    "Baudrate for CAN communication"};
constexpr ComParam CP_BIT_SAMPLE_POINT{
    "CP_BitSamplePoint", 7001, PDU_PC_BUSTYPE, PDU_PT_UNUM32, 0, 100, 0, "1percent", 1,
    "This sets the desired bit sample point as a percentage of the bit time."};
constexpr ComParam CP_LISTEN_ONLY{
    "CP_ListenOnly", 7003, PDU_PC_BUSTYPE, PDU_PT_UNUM32, 0, 1, 0, NO_UNIT, 1,
    "Enable a Listen Only mode on the Com Logical Link. This will cause the link to no longer acknowledge "
    "received frames on the CAN Network."};
constexpr ComParam CP_SAMPLES_PER_BIT{
    "CP_SamplesPerBit", 7004, PDU_PC_BUSTYPE, PDU_PT_UNUM32, 0, 1, 0, NO_UNIT, 1,
    "Number of samples per bit."};
constexpr ComParam CP_SYNC_JUMP_WIDTH{
    "CP_SyncJumpWidth", 7005, PDU_PC_BUSTYPE, PDU_PT_UNUM32, 0, 100, 0, "1percent", 1,
    "This sets the desired synchronization jump width as a percentage of the bit time."};
constexpr ComParam CP_CANFD_BAUDRATE{
    "CP_CANFDBaudrate", 7007, PDU_PC_BUSTYPE, PDU_PT_UNUM32, 0, UNUM32_MAX, 0, "1bps", 1,
    "Baudrate to be used during the hight bitrate phase of the CAN FD frame transmission/reception. A value of "
    "'0' indicates that CP_Baudrate value will also be used for the high bitrate of CAN FD. Note: value of "
    "ComParam CP_CANFDTxMaxDataLength controls whether CANFD is used for TX or not."};
constexpr ComParam CP_CANFD_BIT_SAMPLE_POINT{
    "CP_CANFDBitSamplePoint", 7008, PDU_PC_BUSTYPE, PDU_PT_UNUM32, 0, 100, 0, "1percent", 1,
    "This sets the desired bit sample point as a percentage of the bit time to be used during the high bitrate "
    "phase of the CAN FD frame transmission/reception."};
constexpr ComParam CP_CANFD_SYNC_JUMP_WIDTH{
    "CP_CANFDSyncJumpWidth", 7009, PDU_PC_BUSTYPE, PDU_PT_UNUM32, 0, 100, 0, "1percent", 1,
    "This sets the desired synchronization jump width as a percentage of the bit time to be used during the "
    "high bitrate phase of the CAN FD frame transmission/reception."};

namespace {
// The element count must equal the number of initializers. A larger count leaves trailing null
// pointers, which find_com_param and find_by_short_name would dereference. Entries follow
// ascending id, 5006 to 7009, as com_param.h promises for ALL_COM_PARAMS.
constexpr std::array<const ComParam*, 21> COM_PARAM_TABLE{
    &CP_CYCLIC_RESP_TIMEOUT, &CP_LOOPBACK,          &CP_P2_MAX,
    &CP_CAN_FILLER_BYTE,     &CP_CAN_FILLER_BYTE_HANDLING,
    &CP_CAN_PHYS_REQ_EXT_ADDR, &CP_CAN_PHYS_REQ_FORMAT, &CP_CAN_PHYS_REQ_ID,
    &CP_CAN_RESP_UUDT_EXT_ADDR, &CP_CAN_RESP_UUDT_FORMAT, &CP_CAN_RESP_UUDT_ID,
    &CP_SEND_REMOTE_FRAME,   &CP_CANFD_TX_MAX_DATA_LENGTH,
    &CP_BAUDRATE,            &CP_BIT_SAMPLE_POINT,  &CP_LISTEN_ONLY,
    &CP_SAMPLES_PER_BIT,     &CP_SYNC_JUMP_WIDTH,   &CP_CANFD_BAUDRATE,
    &CP_CANFD_BIT_SAMPLE_POINT, &CP_CANFD_SYNC_JUMP_WIDTH,
};
}  // namespace

// The table stays private to this file, and other files reach it only through this span, whose
// const pointer elements cannot be reseated.
constexpr std::span<const ComParam* const> ALL_COM_PARAMS{COM_PARAM_TABLE};

// Fields in order: short name, id, description; the ids ascend in the same order as the table
// below.
constexpr IoCtl IOCTL_RESET{"PDU_IOCTL_RESET", 1, "Reset specific MVCI Protocol Module."};
constexpr IoCtl IOCTL_CLEAR_TX_QUEUE{"PDU_IOCTL_CLEAR_TX_QUEUE", 2,
                                     "Clear the transmit queue of specific ComLogicalLink."};
constexpr IoCtl IOCTL_START_MSG_FILTER{"PDU_IOCTL_START_MSG_FILTER", 11,
                                       "Starts filtering of incoming messages for the specified ComLogicalLink"};
constexpr IoCtl IOCTL_STOP_MSG_FILTER{"PDU_IOCTL_STOP_MSG_FILTER", 12,
                                      "Stops filtering of incoming messages for the specified ComLogicalLink"};
constexpr IoCtl IOCTL_CLEAR_MSG_FILTER{"PDU_IOCTL_CLEAR_MSG_FILTER", 13,
                                       "Clears the message filter for the specified ComLogicalLink"};

namespace {
// As with the ComParam table, the count 5 must match the initializers, or null entries appear.
constexpr std::array<const IoCtl*, 5> IO_CTL_TABLE{
    &IOCTL_RESET, &IOCTL_CLEAR_TX_QUEUE, &IOCTL_START_MSG_FILTER, &IOCTL_STOP_MSG_FILTER, &IOCTL_CLEAR_MSG_FILTER,
};
}  // namespace

constexpr std::span<const IoCtl* const> ALL_IO_CTLS{IO_CTL_TABLE};

// Returns the first definition whose short name equals the argument exactly: "cp_baudrate" finds
// nothing, while "CP_Baudrate" finds CP_BAUDRATE.
const ComParam* find_com_param(std::string_view short_name) { return find_by_short_name(ALL_COM_PARAMS, short_name); }

// Linear scan by id. The ids in the table are distinct, so at most one matches, and an id between
// two defined ones, such as 5007, gives nullptr.
const ComParam* find_com_param(UNUM32 id) {
  auto it = std::find_if(ALL_COM_PARAMS.begin(), ALL_COM_PARAMS.end(), [&](const ComParam* d) { return d->id == id; });
  return it == ALL_COM_PARAMS.end() ? nullptr : *it;
}

const IoCtl* find_io_ctl(std::string_view short_name) { return find_by_short_name(ALL_IO_CTLS, short_name); }

// Worked example for CP_BAUDRATE: an explicit 250000 in the store is returned as is. Otherwise, a
// list entry with default 125000 yields 125000, and an entry without a default yields the
// definition's 500000. With no entry at all the result is empty, even though the definition has
// its own default.
std::optional<UNUM32> ComParam::get_value(const ParamStore& store) const {
  // The explicit value is consulted before the list, so it is returned even when the store's bus
  // type or protocol does not list this ComParam.
  if (auto explicit_value = store.explicit_value(id)) return explicit_value;
  const ComParamUse* entry = store.find_entry(*this);
  if (!entry) return std::nullopt;
  return entry->effective_default();
}

}  // namespace velmora
