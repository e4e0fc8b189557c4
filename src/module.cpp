#include "module.h"

#include "library_state.h"
#include "message_format.h"

namespace velmora {

PoisonMutex<std::monostate>& FENDREL_HW_ENUM_LOCK = library_state().hw_enum_lock;

LockedModule* module_at(const ModuleList& modules, UNUM32 h_mod) noexcept {
  return h_mod < modules.size() ? modules[h_mod].get() : nullptr;
}

void release_modules(ModuleList& modules) {
  for (SharedModule& shared : modules) {
    if (!shared) continue;  // a list left half-changed by a failure
    {
      auto module = shared->write();
      while (!module->links.empty()) module->links.erase(module->links.begin());
    }
    shared.reset();
  }
  modules.clear();
}

std::string vendor_module_name(const PduModule& module) {
  // Channels on a card are counted from 1 for people, from 0 by the driver.
  const std::uint64_t channel_on_card = std::uint64_t{module.identity.channel_on_card} + 1;
  return format("name='{}' serial='{}' channel on card='{}' ean='{}'", module.name,
                module.identity.serial, channel_on_card, ean_text(module.identity.ean));
}

}  // namespace velmora
