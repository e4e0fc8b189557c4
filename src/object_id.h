// Object ids of the constant definitions, looked up by object type and short
// name (the work behind PDUGetObjectId).
#pragma once

#include <optional>
#include <string_view>

#include "velmora/pdu_api.h"

namespace velmora {

// The id that PDUGetObjectId reports: the known id, or PDU_ID_UNDEF for a
// short name that the object type does not know. Nothing for an object type
// that names no table (pin types and values outside the standard's range),
// which the caller answers with PDU_ERR_INVALID_PARAMETERS. Unknown names of
// some types, and pin types, are logged.
std::optional<UNUM32> object_id(T_PDU_OBJT object_type, std::string_view short_name);

}  // namespace velmora
