// The exports that deal with MVCI modules as a whole: list them and their
// resources, connect and disconnect them, describe them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "api_call.h"
#include "c_text.h"
#include "dpdu_mdf.h"
#include "logging.h"
#include "module.h"
#include "receive_thread.h"

namespace velmora {
namespace {

// PDU_HANDLE_UNDEF as hMod means every module to module_connect and for_each_readable; the other
// functions look it up like any other handle.
constexpr UNUM32 kAllModules = PDU_HANDLE_UNDEF;

// Version record constants: major number in the top byte, dates as BCD
// year, month, day.
constexpr UNUM32 kPart1StandardVersion = 0x03000000;
constexpr UNUM32 kPart2StandardVersion = 0x02000000;
// Used for both the hardware and the firmware date, since PduModule carries neither.
constexpr UNUM32 kUnknownDate = 0x19700101;
constexpr UNUM32 kApiSwVersion = 0x01000000;
constexpr UNUM32 kApiSwDate = 0x20260130;
constexpr std::string_view kVendorName = "Orlent AB";
constexpr std::string_view kApiSwName = "velmora";

// The module at a handle, or null when the handle names none.
T_PDU_ERROR connect_module(LockedModule& locked) {
  // Moves an available module to ready, and a ready one stays ready, so connecting twice succeeds.
  // Any other status is logged and reported as a PC-to-VCI failure. A poisoned lock gives
  // PDU_ERR_FCT_FAILED and leaves the status alone.
  auto module = locked.write();
  if (module.was_poisoned()) return PDU_ERR_FCT_FAILED;
  switch (module->status) {
    case PDU_MODST_READY:
      return PDU_STATUS_NOERROR;
    case PDU_MODST_AVAIL:
      module->status = PDU_MODST_READY;
      return PDU_STATUS_NOERROR;
    default:
      VLOG_ERROR("Failed to connect module {}: {}", module->name,
                 debug_error(PDU_ERR_COMM_PC_TO_VCI_FAILED));
      return PDU_ERR_COMM_PC_TO_VCI_FAILED;
  }
}

T_PDU_ERROR module_connect(ApiState& state, UNUM32 h_mod) {
  // The list is refreshed first, so a channel that has just appeared or returned can be connected.
  // An empty list after the refresh means no handle can be valid.
  update_modules(state.modules, state.api_tag);
  if (state.modules.empty()) return PDU_ERR_INVALID_HANDLE;
  if (h_mod != kAllModules) {
    LockedModule* module = module_at(state.modules, h_mod);
    if (!module) return PDU_ERR_INVALID_HANDLE;
    return connect_module(*module);
  }
  // Modules connected before a failing one stay connected; later ones are
  // not looked at.
  for (const SharedModule& module : state.modules) {
    if (T_PDU_ERROR error = connect_module(*module)) return error;
  }
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR module_disconnect(ApiState& state, UNUM32 h_mod) {
  // There is no refresh here, so the handle is checked against the list as it last stood.
  LockedModule* locked = module_at(state.modules, h_mod);
  if (!locked) return PDU_ERR_INVALID_HANDLE;
  auto module = locked->write();
  if (module.was_poisoned()) return PDU_ERR_FCT_FAILED;
  // Each link is locked for writing under the module's write lock, in ascending link handle order.
  // A poisoned link stops the loop with PDU_ERR_FCT_FAILED: the links before it are already off
  // the bus and the module's status is unchanged.
  for (auto& [h_cll, shared_link] : module->links) {
    auto link = shared_link->write();
    if (link.was_poisoned()) return PDU_ERR_FCT_FAILED;
    // The links stay; a link that fails to go off the bus changes nothing
    // in the module's outcome.
    if (*link) (void)(*link)->disconnect();
  }
  // The status is looked at only after the links, so even a module that is merely available has
  // its links disconnected before the sharing violation is returned. A module in any other status
  // succeeds and keeps that status.
  switch (module->status) {
    case PDU_MODST_AVAIL:
      return PDU_ERR_SHARING_VIOLATION;
    case PDU_MODST_READY:
      module->status = PDU_MODST_AVAIL;
      return PDU_STATUS_NOERROR;
    default:
      return PDU_STATUS_NOERROR;
  }
}

// Calls visit(module) under the read lock of each chosen module (every one
// for kAllModules), in handle order; a poisoned module is left out with a
// debug line.
template <class Visit>
void for_each_readable(const ModuleList& modules, UNUM32 h_mod, Visit&& visit) {
  // A handle beyond the list matches no position, so visit is never called and the caller gets no
  // entries.
  for (std::size_t position = 0; position < modules.size(); ++position) {
    if (h_mod != kAllModules && position != h_mod) continue;
    auto module = modules[position]->read();
    if (module.was_poisoned()) {
      VLOG_DEBUG("Error: Failed to lock module for reading");
      continue;
    }
    visit(*module);
  }
}

// What the item needs of one module, copied out under the module's read lock, so the item can be
// built after every lock is released.
struct ModuleEntry {
  UNUM32 module_type_id;
  UNUM32 h_mod;
  std::string vendor_name;
  T_PDU_STATUS status;
};

ItemPtr<PDU_MODULE_ITEM> make_module_item(const std::vector<ModuleEntry>& entries) {
  // The converted names are kept so that the sizes in the plan and the copies below use the same
  // bytes.
  std::vector<std::string> names;
  ItemPlan plan;
  plan.add<PDU_MODULE_DATA>(entries.size());
  for (const ModuleEntry& entry : entries) {
    names.push_back(to_c_text(entry.vendor_name));
    // Blocks are planned in the order they are taken below: the data array first, then for each
    // module its name with its NUL and one byte for the empty additional-info text. Names of 40
    // and 12 bytes add 41, 1, 13 and 1 CHAR8s.
    plan.add<CHAR8>(names.back().size() + 1).add<CHAR8>(1);
  }
  ItemArena arena;
  auto item = new_item<PDU_MODULE_ITEM>(PDU_IT_MODULE_ID, plan, &arena);
  item->pModuleData = arena.take<PDU_MODULE_DATA>(entries.size());
  item->NumEntries = static_cast<UNUM32>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PDU_MODULE_DATA& data = item->pModuleData[i];
    data.ModuleTypeId = entries[i].module_type_id;
    data.hMod = entries[i].h_mod;
    data.ModuleStatus = entries[i].status;
    data.pVendorModuleName = arena.copy_c_text(names[i]);
    data.pVendorAdditionalInfo = arena.copy_c_text("");
  }
  return item;
}

T_PDU_ERROR get_module_ids(ApiState& state, PDU_MODULE_ITEM** list) {
  update_modules(state.modules, state.api_tag);
  std::vector<ModuleEntry> entries;
  for_each_readable(state.modules, kAllModules, [&](const PduModule& module) {
    entries.push_back({module.module_type->id, module.h_mod, vendor_module_name(module), module.status});
  });
  *list = make_module_item(entries).release();
  return PDU_STATUS_NOERROR;
}

struct ResourceEntry {
  UNUM32 h_mod;
  std::vector<UNUM32> ids;
};

// Both the protocol and the bus type must match. For the one module type defined, bus type id 4000
// with the raw CAN protocol's id yields {2101}, and any other pair yields no ids.
std::vector<UNUM32> matching_resources(const ModuleType& type, UNUM32 bus_type_id, UNUM32 protocol_id) {
  std::vector<UNUM32> ids;
  for (const Resource* resource : type.resources) {
    if (resource->protocol.id == protocol_id && resource->bus_type.id == bus_type_id) {
      ids.push_back(resource->id);
    }
  }
  return ids;
}

ItemPtr<PDU_RSC_ID_ITEM> make_resource_item(const std::vector<ResourceEntry>& entries) {
  ItemPlan plan;
  plan.add<PDU_RSC_ID_ITEM_DATA>(entries.size());
  // Each module gets its UNUM32 block, even an empty one, so a module with no matching resource
  // still appears, with NumIds 0.
  for (const ResourceEntry& entry : entries) plan.add<UNUM32>(entry.ids.size());
  ItemArena arena;
  auto item = new_item<PDU_RSC_ID_ITEM>(PDU_IT_RSC_ID, plan, &arena);
  item->pResourceIdDataArray = arena.take<PDU_RSC_ID_ITEM_DATA>(entries.size());
  item->NumModules = static_cast<UNUM32>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PDU_RSC_ID_ITEM_DATA& data = item->pResourceIdDataArray[i];
    data.hMod = entries[i].h_mod;
    data.pResourceIdArray = arena.take<UNUM32>(entries[i].ids.size());
    data.NumIds = static_cast<UNUM32>(entries[i].ids.size());
    std::copy(entries[i].ids.begin(), entries[i].ids.end(), data.pResourceIdArray);
  }
  return item;
}

T_PDU_ERROR get_resource_ids(ApiState& state, UNUM32 h_mod, const PDU_RSC_DATA& wanted,
                             PDU_RSC_ID_ITEM** list) {
  update_modules(state.modules, state.api_tag);
  std::vector<ResourceEntry> entries;
  // Unlike get_module_ids, the entries cover only the chosen module. An unknown h_mod gives an
  // item with NumModules 0 and still no error.
  for_each_readable(state.modules, h_mod, [&](const PduModule& module) {
    entries.push_back({module.h_mod, matching_resources(*module.module_type, wanted.BusTypeId, wanted.ProtocolId)});
  });
  *list = make_resource_item(entries).release();
  return PDU_STATUS_NOERROR;
}

// Writes the text and its NUL, cut to fit; the caller's bytes behind the NUL
// stay as they were.
template <std::size_t N>
void put_c_text(CHAR8 (&field)[N], std::string_view bytes) {
  // Copies at most N-1 bytes: with N of 4, "abcdef" becomes "abc" followed by a NUL.
  const std::size_t length = std::min(bytes.size(), N - 1);
  std::memcpy(field, bytes.data(), length);
  field[length] = '\0';
}

void fill_version(const PduModule& module, PDU_VERSION_DATA& version) {
  // The module's name serves as both the hardware and the firmware name.
  const std::string name = to_c_text(module.name);
  version.MVCI_Part1StandardVersion = kPart1StandardVersion;
  version.MVCI_Part2StandardVersion = kPart2StandardVersion;
  version.HwSerialNumber = static_cast<UNUM32>(module.identity.serial);
  put_c_text(version.HwName, name);
  version.HwVersion = module.hw_version;
  version.HwDate = kUnknownDate;
  version.HwInterface = module.card_type;
  put_c_text(version.FwName, name);
  version.FwVersion = module.fw_version;
  version.FwDate = kUnknownDate;
  put_c_text(version.VendorName, kVendorName);
  put_c_text(version.PDUApiSwName, kApiSwName);
  version.PDUApiSwVersion = kApiSwVersion;
  version.PDUApiSwDate = kApiSwDate;
}

T_PDU_ERROR get_version(ApiState& state, UNUM32 h_mod, PDU_VERSION_DATA* version) {
  LockedModule* locked = module_at(state.modules, h_mod);
  if (!locked) return PDU_ERR_INVALID_HANDLE;
  auto module = locked->write();
  // A poisoned lock reports PDU_ERR_FCT_FAILED before any field of the caller's record is written.
  if (module.was_poisoned()) return PDU_ERR_FCT_FAILED;
  fill_version(*module, *version);
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR get_timestamp(ApiState& state, UNUM32 h_mod, UNUM32* timestamp) {
  LockedModule* locked = module_at(state.modules, h_mod);
  if (!locked) return PDU_ERR_INVALID_HANDLE;
  auto module = locked->write();
  // Checking the handle and the lock makes an unknown or poisoned module fail as in get_version,
  // though a success always answers 0.
  if (module.was_poisoned()) return PDU_ERR_FCT_FAILED;
  // Modules keep no clock of their own.
  *timestamp = 0;
  return PDU_STATUS_NOERROR;
}

}  // namespace
}  // namespace velmora

using namespace velmora;

extern "C" {

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUModuleConnect(UNUM32 hMod) {
  // No argument check is needed, because every hMod value, kAllModules included, is resolved
  // inside module_connect.
  return with_constructed_api("PDUModuleConnect", [&](ApiState& state) { return module_connect(state, hMod); });
}

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUModuleDisconnect(UNUM32 hMod) {
  return with_constructed_api("PDUModuleDisconnect", [&](ApiState& state) { return module_disconnect(state, hMod); });
}

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetModuleIds(PDU_MODULE_ITEM** pModuleIdList) {
  // A null out-pointer is rejected before the API's state is touched.
  if (!pModuleIdList) return PDU_ERR_INVALID_PARAMETERS;
  return with_constructed_api("PDUGetModuleIds", [&](ApiState& state) { return get_module_ids(state, pModuleIdList); });
}

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetResourceIds(UNUM32 hMod, PDU_RSC_DATA* pResourceIdData,
                                                          PDU_RSC_ID_ITEM** pResourceIdList) {
  // Both pointers are checked here, because get_resource_ids reads the request and writes the list
  // without checks of its own.
  if (!pResourceIdData || !pResourceIdList) return PDU_ERR_INVALID_PARAMETERS;
  return with_constructed_api("PDUGetResourceIds", 
      [&](ApiState& state) { return get_resource_ids(state, hMod, *pResourceIdData, pResourceIdList); });
}

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetVersion(UNUM32 hMod, PDU_VERSION_DATA* pVersionData) {
  // Checked here, because fill_version writes through the pointer unconditionally.
  if (!pVersionData) return PDU_ERR_INVALID_PARAMETERS;
  return with_constructed_api("PDUGetVersion", [&](ApiState& state) { return get_version(state, hMod, pVersionData); });
}

PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetTimestamp(UNUM32 hMod, UNUM32* pTimestamp) {
  if (!pTimestamp) return PDU_ERR_INVALID_PARAMETERS;
  return with_constructed_api("PDUGetTimestamp", [&](ApiState& state) { return get_timestamp(state, hMod, pTimestamp); });
}

}  // extern "C"
