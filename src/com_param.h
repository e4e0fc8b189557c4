// The ComParams and I/O controls the library knows, as constant definitions.
//
// Every definition exists once for the life of the process; other code holds
// plain references or pointers to it, and a pointer identifies the object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "velmora/pdu_api.h"

namespace velmora {

class ParamStore;

struct ComParam {
  std::string_view short_name;
  UNUM32 id;
  T_PDU_PC com_param_class;
  T_PDU_PT param_type;
  // Carried with the definition only; values are never checked against them.
  UNUM32 minimum;
  UNUM32 maximum;
  UNUM32 default_value;
  std::optional<std::string_view> unit;
  std::uint8_t group;
  std::string_view description;

  // Effective value of this ComParam in the store: its explicit value, else
  // the default that the store's bus type or protocol gives it. Nothing when
  // neither of them lists it.
  std::optional<UNUM32> get_value(const ParamStore& store) const;
};

// One entry of a bus type's or protocol's ComParam list. The entry's default
// replaces the ComParam's own default for links on that bus type or protocol.
struct ComParamUse {
  const ComParam* com_param;
  std::optional<UNUM32> default_value;

  UNUM32 effective_default() const { return default_value.value_or(com_param->default_value); }
};

struct IoCtl {
  std::string_view short_name;
  UNUM32 id;
  std::string_view description;
};

extern const ComParam CP_CYCLIC_RESP_TIMEOUT;
extern const ComParam CP_LOOPBACK;
extern const ComParam CP_P2_MAX;
extern const ComParam CP_CAN_FILLER_BYTE;
extern const ComParam CP_CAN_FILLER_BYTE_HANDLING;
extern const ComParam CP_CAN_PHYS_REQ_EXT_ADDR;
extern const ComParam CP_CAN_PHYS_REQ_FORMAT;
extern const ComParam CP_CAN_PHYS_REQ_ID;
extern const ComParam CP_CAN_RESP_UUDT_EXT_ADDR;
extern const ComParam CP_CAN_RESP_UUDT_FORMAT;
extern const ComParam CP_CAN_RESP_UUDT_ID;
extern const ComParam CP_SEND_REMOTE_FRAME;
extern const ComParam CP_CANFD_TX_MAX_DATA_LENGTH;
extern const ComParam CP_BAUDRATE;
extern const ComParam CP_BIT_SAMPLE_POINT;
extern const ComParam CP_LISTEN_ONLY;
extern const ComParam CP_SAMPLES_PER_BIT;
extern const ComParam CP_SYNC_JUMP_WIDTH;
extern const ComParam CP_CANFD_BAUDRATE;
extern const ComParam CP_CANFD_BIT_SAMPLE_POINT;
extern const ComParam CP_CANFD_SYNC_JUMP_WIDTH;

// All 21 ComParams, ordered by id.
extern const std::span<const ComParam* const> ALL_COM_PARAMS;

extern const IoCtl IOCTL_RESET;
extern const IoCtl IOCTL_CLEAR_TX_QUEUE;
extern const IoCtl IOCTL_START_MSG_FILTER;
extern const IoCtl IOCTL_STOP_MSG_FILTER;
extern const IoCtl IOCTL_CLEAR_MSG_FILTER;

// All five I/O controls, ordered by id.
extern const std::span<const IoCtl* const> ALL_IO_CTLS;

// Exact, case-sensitive lookups; nullptr when nothing matches.
const ComParam* find_com_param(std::string_view short_name);
const ComParam* find_com_param(UNUM32 id);
const IoCtl* find_io_ctl(std::string_view short_name);

}  // namespace velmora
