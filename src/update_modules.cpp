#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "channel_data.h"
#include "event_queue.h"
#include "message_format.h"
#include "module.h"

namespace velmora {
namespace {

// Channel-data items read once for a newly found module.
constexpr std::uint32_t kItemName = 26;
constexpr std::uint32_t kItemFirmware = 9;
constexpr std::uint32_t kItemHardware = 10;
constexpr std::uint32_t kItemCardType = 4;
constexpr UNUM32 kUnknownValue = 0xFFFFFFFF;

using FoundChannel = std::pair<std::uint32_t, ChannelIdentity>;

std::vector<FoundChannel> find_channels() {
  auto count = fendrel::enum_hardware_ex();
  ChannelIdentityIter iter(count ? *count : 0);
  std::vector<FoundChannel> found;
  while (auto next = iter.next()) found.push_back(*next);
  return found;
}

UNUM32 read_u32_or_unknown(std::int32_t channel, std::uint32_t item) {
  auto value = fendrel::get_channel_data_u32(channel, item);
  return value ? *value : kUnknownValue;
}

// Gives each known module its new status and removes from `found` the
// channels that known modules claim. Of several channels with equal
// identities each module takes one.
void match_known_modules(const ModuleList& modules, std::vector<FoundChannel>& found) {
  for (const SharedModule& shared : modules) {
    // A poisoned module is matched all the same: its status is what a
    // refresh decides, whatever happened to its last holder.
    auto module = shared->write();
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const FoundChannel& f) { return f.second == module->identity; });
    if (it == found.end()) {
      module->status = PDU_MODST_NOT_AVAIL;
      continue;
    }
    found.erase(it);
    if (module->status == PDU_MODST_NOT_AVAIL) module->status = PDU_MODST_AVAIL;
  }
}

SharedModule new_module(const FoundChannel& channel, UNUM32 h_mod) {
  const auto number = static_cast<std::int32_t>(channel.first);
  auto shared = std::make_shared<LockedModule>();
  auto module = shared->write();
  auto name = fendrel::get_channel_data_string(number, kItemName);
  module->name = name ? std::move(*name) : format("Unknown channel {}", channel.first);
  module->fw_version = read_u32_or_unknown(number, kItemFirmware);
  module->hw_version = read_u32_or_unknown(number, kItemHardware);
  module->card_type = read_u32_or_unknown(number, kItemCardType);
  module->status = PDU_MODST_AVAIL;
  module->module_type = &MODULE_TYPE_ORLENT_CHANNEL;
  module->identity = channel.second;
  module->h_mod = h_mod;
  return shared;
}

}  // namespace

void update_modules(ModuleList& modules, void* api_tag) {
  // A poisoned enumeration lock guards no data, so there is nothing to
  // distrust: it is used as it is.
  auto enum_lock = FENDREL_HW_ENUM_LOCK.lock();
  std::vector<FoundChannel> found = find_channels();
  match_known_modules(modules, found);
  for (const FoundChannel& channel : found) {
    const auto h_mod = static_cast<UNUM32>(modules.size());
    modules.push_back(new_module(channel, h_mod));
    create_module_queue(h_mod, api_tag);
  }
}

}  // namespace velmora
