// The exports through which an application creates, uses and destroys
// ComLogicalLinks. They check arguments, take the locks (API, module, link,
// in that order) and hand the request to the link.
#include <cstring>
#include <utility>

#include "api_call.h"
#include "dpdu_mdf.h"
#include "event_queue.h"
#include "logging.h"
#include "module.h"
#include "module_type.h"
#include "protocol.h"
#include "raw_can_link.h"
#include "receive_thread.h"

namespace velmora {

namespace {

// What the log shows for a link lock that a failed holder left behind.
constexpr std::string_view POISONED_LOCK_DEBUG = "PoisonError { .. }";

// Runs op(link) with the API, module and link locks held for writing; the
// locks are released in reverse order when it returns.
template <class Op>
T_PDU_ERROR with_link(std::string_view export_name, UNUM32 h_mod, UNUM32 h_cll, Op&& op) noexcept {
  return with_constructed_api(export_name, [&](ApiState& state) -> T_PDU_ERROR {
    LockedModule* locked_module = module_at(state.modules, h_mod);
    if (!locked_module) return PDU_ERR_INVALID_HANDLE;
    auto module = locked_module->write();
    if (module.was_poisoned()) return PDU_ERR_FCT_FAILED;
    auto found = module->links.find(h_cll);
    if (found == module->links.end()) {
      VLOG_DEBUG("Invalid logical link handle: {}", h_cll);
      return PDU_ERR_INVALID_HANDLE;
    }
    SharedLink shared_link = found->second;
    auto link = shared_link->write();
    if (link.was_poisoned()) {
      VLOG_ERROR("Failed to acquire lock: {}", POISONED_LOCK_DEBUG);
      return PDU_ERR_FCT_FAILED;
    }
    return op(**link);
  });
}

// The protocol a resource record names; ISO_15765_2 is known but has no
// resource, so the check below refuses it.
const Protocol* selected_protocol(UNUM32 protocol_id) {
  if (protocol_id == PROTOCOL_ISO_11898_RAW.id) return &PROTOCOL_ISO_11898_RAW;
  if (protocol_id == PROTOCOL_ISO_15765_2.id) return &PROTOCOL_ISO_15765_2;
  return nullptr;
}

// Only the raw CAN resource can carry a link. With a resource record, its
// bus type and protocol decide and the resource id is not read.
bool accepted_resource(const PDU_RSC_DATA* rsc_data, UNUM32 resource_id) {
  const Resource& raw_can = RESOURCE_ISO_RAWCAN_CAN1;
  if (!rsc_data) return resource_id == raw_can.id;
  const Protocol* protocol = selected_protocol(rsc_data->ProtocolId);
  if (!protocol || rsc_data->BusTypeId != BUS_TYPE_ISO_11898_2_DWCAN.id) return false;
  return protocol == &raw_can.protocol && rsc_data->BusTypeId == raw_can.bus_type.id;
}

// The smallest handle that no link of the module uses and no receive thread
// of a released link still runs under: an old callback that acts on its
// handles must never reach a new link.
UNUM32 free_link_handle(UNUM32 h_mod, const LinkMap& links) {
  UNUM32 handle = 0;
  while (links.contains(handle) || receive_thread_running(h_mod, handle)) ++handle;
  return handle;
}

T_PDU_ERROR create_link(ApiState& state, UNUM32 h_mod, const PDU_RSC_DATA* rsc_data, UNUM32 resource_id,
                        void* cll_tag, UNUM32* h_cll_out) {
  LockedModule* locked_module = module_at(state.modules, h_mod);
  if (!locked_module) return PDU_ERR_INVALID_HANDLE;
  std::optional<CALLBACKFNC> callback = module_queue_callback(h_mod);
  if (!callback) return PDU_ERR_INVALID_HANDLE;
  // Before the module's lock, the order module discovery takes them in. It
  // guards no data, so a poisoned one is used as it is.
  auto enumeration = FENDREL_HW_ENUM_LOCK.lock();
  auto module = locked_module->write();
  if (module.was_poisoned()) return PDU_ERR_FCT_FAILED;
  if (!accepted_resource(rsc_data, resource_id)) return PDU_ERR_INVALID_PARAMETERS;

  const UNUM32 h_cll = free_link_handle(h_mod, module->links);
  auto created = RawCanLogicalLink::create(module->identity, module->h_mod, h_cll);
  if (auto* error = std::get_if<T_PDU_ERROR>(&created)) return *error;
  std::unique_ptr<RawCanLogicalLink> link = std::move(std::get<0>(created));
  link->use_queue(create_link_queue(h_mod, h_cll, *callback, cll_tag, state.api_tag));
  module->links.emplace(h_cll, make_shared_link(std::move(link)));
  *h_cll_out = h_cll;
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR destroy_link(ApiState& state, UNUM32 h_mod, UNUM32 h_cll) {
  LockedModule* locked_module = module_at(state.modules, h_mod);
  if (!locked_module) return PDU_ERR_INVALID_HANDLE;
  auto module = locked_module->write();
  if (module.was_poisoned()) return PDU_ERR_FCT_FAILED;
  auto found = module->links.find(h_cll);
  if (found == module->links.end()) return PDU_ERR_INVALID_HANDLE;
  // The map holds the only reference: the link, and with it its channel,
  // is released here.
  module->links.erase(found);
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR hand_out_param_item(ParamItemRecord record, PDU_PARAM_ITEM** out) {
  ItemArena arena;
  auto item = new_item<PDU_PARAM_ITEM>(PDU_IT_PARAM, ItemPlan().add<UNUM32>(), &arena);
  item->ComParamId = record.record.ComParamId;
  item->ComParamDataType = record.record.ComParamDataType;
  item->ComParamClass = record.record.ComParamClass;
  auto* value = arena.take<UNUM32>();
  *value = record.value;
  item->pComParamData = value;
  *out = item.release();
  return PDU_STATUS_NOERROR;
}

}  // namespace

}  // namespace velmora

using namespace velmora;

extern "C" {

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUCreateComLogicalLink(UNUM32 hMod, PDU_RSC_DATA* pRscData,
                                                                UNUM32 resourceId, void* pCllTag, UNUM32* phCLL,
                                                                PDU_FLAG_DATA* pCllCreateFlag) {
  if (!phCLL || !pCllCreateFlag) return PDU_ERR_INVALID_PARAMETERS;
  return with_constructed_api("PDUCreateComLogicalLink", [&](ApiState& state) {
    return create_link(state, hMod, pRscData, resourceId, pCllTag, phCLL);
  });
}

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUDestroyComLogicalLink(UNUM32 hMod, UNUM32 hCLL) {
  return with_constructed_api("PDUDestroyComLogicalLink",
                              [&](ApiState& state) { return destroy_link(state, hMod, hCLL); });
}

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUConnect(UNUM32 hMod, UNUM32 hCLL) {
  return with_link("PDUConnect", hMod, hCLL, [](LogicalLink& link) { return link.connect(); });
}

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUDisconnect(UNUM32 hMod, UNUM32 hCLL) {
  return with_link("PDUDisconnect", hMod, hCLL, [](LogicalLink& link) { return link.disconnect(); });
}

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetComParam(UNUM32 hMod, UNUM32 hCLL, UNUM32 ParamId,
                                                       PDU_PARAM_ITEM** pParamItem) {
  if (!pParamItem) return PDU_ERR_INVALID_PARAMETERS;
  return with_link("PDUGetComParam", hMod, hCLL, [&](LogicalLink& link) -> T_PDU_ERROR {
    std::optional<ParamItemRecord> record = link.get_com_param(ParamId);
    if (!record) {
      VLOG_ERROR("PDUGetComParam failed for called with hMod: {}, hCLL: {}, ParamId: {}", hMod, hCLL, ParamId);
      return PDU_ERR_INVALID_PARAMETERS;
    }
    return hand_out_param_item(std::move(*record), pParamItem);
  });
}

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUSetComParam(UNUM32 hMod, UNUM32 hCLL, PDU_PARAM_ITEM* pParamItem) {
  if (!pParamItem) return PDU_ERR_INVALID_PARAMETERS;
  const PDU_PARAM_ITEM item = *pParamItem;
  return with_link("PDUSetComParam", hMod, hCLL, [&](LogicalLink& link) { return link.set_com_param(item); });
}

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUStartComPrimitive(UNUM32 hMod, UNUM32 hCLL, T_PDU_COPT CoPType,
                                                             UNUM32 CoPDataSize, UNUM8* pCoPData,
                                                             PDU_COP_CTRL_DATA* pCopCtrlData, void* pCoPTag,
                                                             UNUM32* phCoP) {
  if (!phCoP) return PDU_ERR_INVALID_PARAMETERS;
  std::span<const UNUM8> data;
  if (pCoPData && CoPDataSize) data = {pCoPData, CoPDataSize};
  return with_link("PDUStartComPrimitive", hMod, hCLL, [&](LogicalLink& link) -> T_PDU_ERROR {
    ComPrimitiveStart start = link.start_com_primitive(CoPType, data, pCopCtrlData, pCoPTag);
    if (!start.ok()) return start.error;
    *phCoP = start.h_cop;
    return PDU_STATUS_NOERROR;
  });
}

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUIoCtl(UNUM32 hMod, UNUM32 hCLL, UNUM32 IoCtlCommandId,
                                                 PDU_DATA_ITEM* pInputData, PDU_DATA_ITEM** pOutputData) {
  return with_link("PDUIoCtl", hMod, hCLL,
                   [&](LogicalLink& link) { return link.ioctl(IoCtlCommandId, pInputData, pOutputData); });
}

}  // extern "C"
