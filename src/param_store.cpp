/*
 * Keeps one link's ComParam values as overrides on top of defaults taken from the bus type's and
 * the protocol's lists. Every lookup searches the bus type's list first, so a ComParam listed in
 * both uses the bus type's entry and default. Setting a value stores it only when it differs from
 * that default. Reading an id that was never set reports the default.
 */
#include "param_store.h"

#include <algorithm>

#include "dpdu_mdf.h"

namespace velmora {

namespace {
template <class Match>
const ComParamUse* find_in_lists(const BusType& bus_type, const Protocol& protocol, Match match) {
  // The first list with a match wins, which decides the default of a ComParam listed twice.
  for (std::span<const ComParamUse> list : {bus_type.com_params, protocol.com_params}) {
    auto it = std::find_if(list.begin(), list.end(), match);
    if (it != list.end()) return &*it;
  }
  return nullptr;
}
}  // namespace

std::optional<UNUM32> ParamStore::explicit_value(UNUM32 id) const {
  auto it = explicit_values_.find(id);
  if (it == explicit_values_.end()) return std::nullopt;
  return it->second;
}

const ComParamUse* ParamStore::find_entry(const ComParam& com_param) const {
  return find_in_lists(*bus_type_, *protocol_, [&](const ComParamUse& use) { return use.com_param == &com_param; });
}

const ComParamUse* ParamStore::find_entry(UNUM32 id) const {
  // Compares by id rather than by pointer, so every entry's com_param must be non-null.
  return find_in_lists(*bus_type_, *protocol_, [&](const ComParamUse& use) { return use.com_param->id == id; });
}

T_PDU_ERROR ParamStore::set_param_by_item(const PDU_PARAM_ITEM& item) {
  if (item.ComParamDataType != PDU_PT_UNUM32) return PDU_ERR_INVALID_PARAMETERS;
  const ComParamUse* entry = find_entry(item.ComParamId);
  if (!entry) return PDU_ERR_INVALID_PARAMETERS;
  if (!item.pComParamData) return PDU_ERR_INVALID_PARAMETERS;
  const UNUM32 value = *static_cast<const UNUM32*>(item.pComParamData);
  const ComParam& com_param = *entry->com_param;
  // A value that already equals what get_value reports for this store leaves the map untouched.
  if (com_param.get_value(*this) == value) return PDU_STATUS_NOERROR;
  // Writing the default back erases the override, which keeps the map free of default-valued
  // entries.
  if (value == entry->effective_default()) {
    explicit_values_.erase(com_param.id);
  } else {
    explicit_values_.insert_or_assign(com_param.id, value);
  }
  return PDU_STATUS_NOERROR;
}

std::optional<ParamItemRecord> ParamStore::get_param_item_by_pid(UNUM32 id) const {
  const ComParamUse* entry = find_entry(id);
  if (!entry) return std::nullopt;
  const ComParam& com_param = *entry->com_param;
  ParamItemRecord item{};
  item.value = explicit_value(id).value_or(entry->effective_default());
  item.record.ItemType = PDU_IT_PARAM;
  item.record.ComParamId = id;
  item.record.ComParamDataType = com_param.param_type;
  item.record.ComParamClass = com_param.com_param_class;
  return item;
}

}  // namespace velmora
