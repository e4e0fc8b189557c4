// How a CAN channel is recognised across enumerations: by what the channel
// reports about itself, not by its driver channel number, which changes when
// channels before it come and go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace velmora {

struct ChannelIdentity {
  std::uint64_t ean = 0;
  std::uint64_t serial = 0;
  std::uint32_t channel_on_card = 0;

  bool operator==(const ChannelIdentity&) const = default;
};

// "ChannelIdentity { ean: 7, serial: 12, channel_on_card: 0 }"
std::string debug_text(const ChannelIdentity& identity);

// The EAN as "{:x}-{:05x}-{:05x}-{:x}": an EAN-13 held one decimal digit per
// 4 bits prints as 2-5-5-1 digits.
std::string ean_text(std::uint64_t ean);

// Walks the driver channel numbers 0 .. count-1 and yields each channel whose
// identity can be read, with the number at which it was read. A channel
// whose identity cannot be read is skipped; the numbers of the channels after
// it stay as the driver gives them. The caller holds FENDREL_HW_ENUM_LOCK.
class ChannelIdentityIter {
 public:
  explicit ChannelIdentityIter(std::uint32_t count) : count_(count) {}

  std::optional<std::pair<std::uint32_t, ChannelIdentity>> next();

 private:
  std::uint32_t next_channel_ = 0;
  std::uint32_t count_;
};

}  // namespace velmora
