// The simulated driver's configuration: cards, channels, buses and the
// traffic of other nodes, as built by the default, by the control
// interface or from the small text format documented in ../README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel_sim {

struct CardConfig {
  uint64_t ean = 0;
  uint64_t serial = 0;
  uint32_t type = 0;
  uint32_t firmware = 0;
  uint32_t hardware = 0;
};

struct ChannelConfig {
  int card = 0;
  int bus = 0;
  bool fd = true;
  bool is_virtual = false;
  bool plugged = true;
  std::string name;
};

struct BusConfig {
  std::string name;
  bool peer = false;
};

struct PeriodicConfig {
  int bus = 0;
  uint32_t id = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> data;  // at most 64 bytes
  uint32_t period_ms = 100;
  uint32_t count = 0;         // 0: for ever
};

struct Config {
  std::vector<CardConfig> cards;
  std::vector<ChannelConfig> channels;
  std::vector<BusConfig> buses;
  std::vector<PeriodicConfig> periodic;
};

// "Fendrel Sim CAN <slot + 1>": the name of a channel configured without one.
std::string default_channel_name(size_t slot);

Config default_config();

// The configuration that a text describes; nullopt with error set to
// "line N: what" when the text is refused.
std::optional<Config> parse_config(std::string_view text, std::string& error);

}  // namespace fendrel_sim
