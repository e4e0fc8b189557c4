/*
 * Maps an object type and a short name to the id of a constant definition and exports that mapping
 * as PDUGetObjectId. The export rejects null pointers, then object_id switches on the type, looks
 * the name up in that type's table and turns a missing definition into PDU_ID_UNDEF. Only pin
 * types and types outside the switch give no id, which the export answers with
 * PDU_ERR_INVALID_PARAMETERS. Unknown bus type and resource names are logged at debug level and
 * unknown ComParam names as errors, after the name is converted to UTF-8.
 */
#include "object_id.h"

#include <string>

#include "com_param.h"
#include "export_guard.h"
#include "logging.h"
#include "module_type.h"
#include "protocol.h"

namespace velmora {

namespace {

// Short names arrive as single-byte characters of ISO 8859-1; log lines are
// UTF-8, so bytes from 0x80 up become two-byte sequences.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string text;
  // The input size is only a lower bound, since each byte of 0x80 or above takes two output bytes.
  text.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      text.push_back(c);
      continue;
    }
    // For example, byte 0xE9 becomes 0xC3 (0xC0 | 3) followed by 0xA9 (0x80 | 0x29).
    text.push_back(static_cast<char>(0xC0 | (b >> 6)));
    text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return text;
}

// Serves every definition type that has an id field, so a short name that matches nothing still
// yields an id, not an error.
template <class T>
UNUM32 id_or_undef(const T* definition) {
  return definition ? definition->id : PDU_ID_UNDEF;
}

}  // namespace

std::optional<UNUM32> object_id(T_PDU_OBJT object_type, std::string_view short_name) {
  switch (object_type) {
    case PDU_OBJT_PROTOCOL:
      return id_or_undef(find_protocol(short_name));
    case PDU_OBJT_BUSTYPE: {
      const BusType* bus_type = find_bus_type(short_name);
      if (!bus_type) VLOG_DEBUG("Unknown PDU object bus type short name {}", latin1_to_utf8(short_name));
      return id_or_undef(bus_type);
    }
    case PDU_OBJT_IO_CTRL:
      return id_or_undef(find_io_ctl(short_name));
    case PDU_OBJT_COMPARAM: {
      const ComParam* com_param = find_com_param(short_name);
      if (!com_param) VLOG_ERROR("Unknown PDU object communication parameter short name {}", latin1_to_utf8(short_name));
      return id_or_undef(com_param);
    }
    case PDU_OBJT_PINTYPE:
      VLOG_ERROR("Invalid PDU object type");
      return std::nullopt;
    case PDU_OBJT_RESOURCE: {
      const Resource* resource = find_resource(short_name);
      if (!resource) VLOG_DEBUG("Unknown PDU object resource short name {}", latin1_to_utf8(short_name));
      return id_or_undef(resource);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace velmora

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetObjectId(T_PDU_OBJT pduObjectType, CHAR8* pShortname,
                                                                  UNUM32* pPduObjectId) {
  return velmora::guarded_export("PDUGetObjectId", [&]() -> T_PDU_ERROR {
    if (!pShortname || !pPduObjectId) return PDU_ERR_INVALID_PARAMETERS;
    // The short name is read up to its terminating zero byte, so it must be zero-terminated.
    const std::optional<UNUM32> id = velmora::object_id(pduObjectType, pShortname);
    // On failure the output id is left unwritten.
    if (!id) return PDU_ERR_INVALID_PARAMETERS;
    *pPduObjectId = *id;
    return PDU_STATUS_NOERROR;
  });
}
