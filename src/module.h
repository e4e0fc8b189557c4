// MVCI modules: one per CAN channel whose identity can be read.
//
// The module list only ever grows while the API is constructed: a module's
// handle is its position in the list, so a handle is never reused and keeps
// naming the same channel identity. A module whose channel disappears stays
// in the list as not available and takes its handle back when the channel
// returns, at whatever driver channel number.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "channel_identity.h"
#include "logical_link.h"
#include "module_type.h"
#include "poison_lock.h"
#include "velmora/pdu_api.h"

namespace velmora {

struct PduModule {
  T_PDU_STATUS status = PDU_MODST_AVAIL;
  // Read from the channel once, when the module is created; a module found
  // again keeps them.
  std::string name;
  UNUM32 hw_version = 0xFFFFFFFF;
  UNUM32 card_type = 0xFFFFFFFF;
  UNUM32 fw_version = 0xFFFFFFFF;
  const ModuleType* module_type = &MODULE_TYPE_ORLENT_CHANNEL;
  ChannelIdentity identity;
  LinkMap links;
  UNUM32 h_mod = 0;
};

using LockedModule = PoisonRwLock<PduModule>;
using SharedModule = std::shared_ptr<LockedModule>;
// Position = module handle.
using ModuleList = std::vector<SharedModule>;

// Held around every sequence of channel enumeration, channel-data reads and
// channel opening, so that module discovery and link creation never see the
// channels half-way through one another's reads. Taken only under the API
// lock, before the channel layer's own lock. Guards no data.
extern PoisonMutex<std::monostate>& FENDREL_HW_ENUM_LOCK;

// The module under the handle; null when the handle names none.
LockedModule* module_at(const ModuleList& modules, UNUM32 h_mod) noexcept;

// Refreshes the module list from the channel layer: known channels are
// matched by identity, vanished ones marked not available, new ones appended
// with a module-level event queue that starts with the API level's callback
// of this moment. Failures of the channel layer count as no channels; nothing
// is reported. The caller holds the API lock for writing.
void update_modules(ModuleList& modules, void* api_tag);

// Releases every module in handle order, each with its links in ascending
// link handle order (a link's release closes its channel), and empties the
// list.
void release_modules(ModuleList& modules);

// "name='{}' serial='{}' channel on card='{}' ean='{}'" as applications see
// a module in the module list.
std::string vendor_module_name(const PduModule& module);

}  // namespace velmora
