// The ComParam values of one ComLogicalLink.
//
// A store knows its link's protocol and bus type, which decide the ComParams
// that exist and their defaults, and keeps only the values that the
// application set away from those defaults. It has no lock of its own: the
// link keeps each of its stores behind a mutex.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>

#include "com_param.h"
#include "module_type.h"
#include "protocol.h"
#include "velmora/pdu_api.h"

namespace velmora {

// A ComParam as an item shows it: the record's fields (pComParamData left
// null) and the value, which the item handed to the application carries in
// a block of its own.
struct ParamItemRecord {
  PDU_PARAM_ITEM record;
  UNUM32 value;
};

class ParamStore {
 public:
  ParamStore(const Protocol& protocol, const BusType& bus_type) : protocol_(&protocol), bus_type_(&bus_type) {}

  const Protocol& protocol() const { return *protocol_; }
  const BusType& bus_type() const { return *bus_type_; }
  const std::unordered_map<UNUM32, UNUM32>& explicit_values() const { return explicit_values_; }

  // The value set explicitly for a ComParam id, if any.
  std::optional<UNUM32> explicit_value(UNUM32 id) const;

  // The entry that lists a ComParam, bus type's list first, then the
  // protocol's; nullptr when neither lists it.
  const ComParamUse* find_entry(const ComParam& com_param) const;
  const ComParamUse* find_entry(UNUM32 id) const;

  // Sets a ComParam from an application's item: only its ComParamId,
  // ComParamDataType and the value pComParamData points to are read.
  // PDU_ERR_INVALID_PARAMETERS, with the store unchanged, for a data type
  // other than PDU_PT_UNUM32, an id this store does not list or a null value
  // pointer. Values are not range-checked: connect refuses what the channel
  // cannot use.
  T_PDU_ERROR set_param_by_item(const PDU_PARAM_ITEM& item);

  // The item reporting a ComParam's effective value; nothing when this store
  // does not list the id.
  std::optional<ParamItemRecord> get_param_item_by_pid(UNUM32 id) const;

 private:
  const Protocol* protocol_;
  const BusType* bus_type_;
  // Never holds a value equal to that ComParam's default in this store.
  std::unordered_map<UNUM32, UNUM32> explicit_values_;
};

}  // namespace velmora
