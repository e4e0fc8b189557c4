#include "channel_identity.h"

#include "channel_data.h"
#include "message_format.h"

namespace velmora {
namespace {

// Channel-data items that make up an identity.
constexpr std::uint32_t kItemEan = 11;
constexpr std::uint32_t kItemSerial = 7;
constexpr std::uint32_t kItemSerialU32 = 5;
constexpr std::uint32_t kItemChannelOnCard = 6;

std::optional<ChannelIdentity> read_identity(std::int32_t channel) {
  auto ean = fendrel::get_channel_data_u64(channel, kItemEan);
  if (!ean) return std::nullopt;
  auto serial = fendrel::get_channel_data_u64(channel, kItemSerial);
  if (!serial) return std::nullopt;
  std::uint64_t serial_value = *serial;
  if (serial_value == 0) {
    // Cards that keep only a 32-bit serial report 0 for the long one.
    auto short_serial = fendrel::get_channel_data_u32(channel, kItemSerialU32);
    if (!short_serial) return std::nullopt;
    serial_value = *short_serial;
  }
  // Without it the channel would pass for the card's first channel and take
  // that channel's module; the next walk reads it again.
  auto on_card = fendrel::get_channel_data_u32(channel, kItemChannelOnCard);
  if (!on_card) return std::nullopt;
  return ChannelIdentity{*ean, serial_value, *on_card};
}

}  // namespace

std::string debug_text(const ChannelIdentity& identity) {
  return format("ChannelIdentity { ean: {}, serial: {}, channel_on_card: {} }", identity.ean,
                identity.serial, identity.channel_on_card);
}

std::string ean_text(std::uint64_t ean) {
  return format("{:x}-{:05x}-{:05x}-{:x}", ean >> 44, (ean >> 24) & 0xFFFFF, (ean >> 4) & 0xFFFFF,
                ean & 0xF);
}

std::optional<std::pair<std::uint32_t, ChannelIdentity>> ChannelIdentityIter::next() {
  while (next_channel_ < count_) {
    const std::uint32_t channel = next_channel_++;
    if (auto identity = read_identity(static_cast<std::int32_t>(channel))) {
      return std::pair{channel, *identity};
    }
  }
  return std::nullopt;
}

}  // namespace velmora
