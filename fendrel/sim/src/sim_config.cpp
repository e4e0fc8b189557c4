/*
 * Turns configuration text in an INI-like form into a Config, and also supplies the built-in
 * default setup. parse_config splits the text into lines, drops blank and comment lines, and hands
 * [section] headers and key = value lines to a Parser. It stops at the first failure, with the
 * message prefixed by the line number. The Parser appends one record per section and fills the
 * newest record from the keys that follow. Bus names given by channels and periodic frames are
 * kept aside and become bus indices only in finish, which also creates any bus that was named but
 * never declared and names unnamed channels.
 */
#include "sim_config.h"

#include <cctype>
#include <charconv>
#include <map>

namespace fendrel_sim {

// Numbers from 1, so slot 0 gives "Fendrel Sim CAN 1".
std::string default_channel_name(size_t slot) {
  return "Fendrel Sim CAN " + std::to_string(slot + 1);
}

// Builds one bus "can0" with peer on, one card with fixed identity values, and two channels named
// by slot; every other channel field keeps its ChannelConfig default.
Config default_config() {
  Config config;
  config.buses.push_back({"can0", true});
  config.cards.push_back({0x7330130100017ULL, 10001, 48, 0x00030002, 0x00020001});
  for (size_t i = 0; i < 2; ++i) {
    ChannelConfig channel;
    channel.name = default_channel_name(i);
    config.channels.push_back(channel);
  }
  return config;
}

namespace {

// Characters go through unsigned char because passing a negative char to isspace is undefined.
// Trimming also strips '\r', so CRLF lines parse like LF lines.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<uint64_t> parse_number(std::string_view s, uint64_t max) {
  int base = 10;
  // The prefix is taken only when digits can follow it, so "0x" alone stays decimal and fails on
  // the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // The digits must fill the whole text and stay within max: "0x1F" gives 31, "12a" fails, and
  // "300" fails when max is 255.
  if (ec != std::errc() || end != s.data() + s.size() || value > max) return std::nullopt;
  return value;
}

// Matching ignores case: "Yes", "ON" and "1" are true, "off" and "0" are false, and anything else
// is an error.
std::optional<bool> parse_bool(std::string_view s) {
  std::string v = lower(s);
  if (v == "yes" || v == "on" || v == "true" || v == "1") return true;
  if (v == "no" || v == "off" || v == "false" || v == "0") return false;
  return std::nullopt;
}

// Reads whitespace-separated hex bytes, each with an optional 0x: "0x01 ff 2" gives {1, 255, 2}.
// An empty value gives no bytes and is accepted. More than 64 bytes fails, but only after all of
// them are read.
std::optional<std::vector<uint8_t>> parse_bytes(std::string_view s) {
  std::vector<uint8_t> bytes;
  while (!(s = trim(s)).empty()) {
    size_t end = 0;
    while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
    std::string_view token = s.substr(0, end);
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) token.remove_prefix(2);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), value, 16);
    if (ec != std::errc() || p != token.data() + token.size() || value > 0xFF) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(value));
    s.remove_prefix(end);
  }
  if (bytes.size() > 64) return std::nullopt;
  return bytes;
}

// Builds the configuration section by section; bus names are resolved at
// the end, since a channel may name a bus that a later section declares.
class Parser {
 public:
  bool section(std::string_view name) {
    kind_ = lower(name);
    if (kind_ == "card") {
      config_.cards.emplace_back();
      return true;
    }
    if (kind_ == "channel") {
      if (config_.cards.empty()) return fail("a [channel] needs a [card] before it");
      ChannelConfig channel;
      // The channel belongs to the most recent [card]. Its bus name is kept in channel_buses_ at
      // the same index, as "can0" until a bus key changes it.
      channel.card = static_cast<int>(config_.cards.size()) - 1;
      config_.channels.push_back(channel);
      channel_buses_.push_back("can0");
      return true;
    }
    if (kind_ == "bus") {
      config_.buses.emplace_back();
      return true;
    }
    if (kind_ == "periodic") {
      config_.periodic.emplace_back();
      // periodic_buses_ stays index-aligned with config_.periodic in the same way.
      periodic_buses_.push_back("can0");
      return true;
    }
    return fail("unknown section [" + std::string(name) + "]");
  }

  bool entry(std::string_view key_text, std::string_view value) {
    // Keys are matched without regard to case; values keep their case.
    std::string key = lower(key_text);
    if (kind_ == "card") return card_entry(key, value);
    if (kind_ == "channel") return channel_entry(key, value);
    if (kind_ == "bus") return bus_entry(key, value);
    if (kind_ == "periodic") return periodic_entry(key, value);
    // kind_ is empty before the first section, so a key placed there ends up here.
    return fail("\"" + key + "\" outside a section");
  }

  std::optional<Config> finish(std::string& error) {
    // Checked before names are resolved, since the buses that bus_index creates always carry a
    // name.
    for (size_t i = 0; i < config_.buses.size(); ++i) {
      if (config_.buses[i].name.empty()) {
        error = "a [bus] without a name";
        return std::nullopt;
      }
    }
    for (size_t i = 0; i < config_.channels.size(); ++i) {
      // Bus names become indices only here, after all sections are read. A name that no [bus]
      // declared becomes a new bus with peer off, so with no [bus] sections every channel lands on
      // an auto-created "can0".
      config_.channels[i].bus = bus_index(channel_buses_[i]);
      // The default name uses the channel's position, so the third channel without a name gets
      // "Fendrel Sim CAN 3".
      if (config_.channels[i].name.empty()) config_.channels[i].name = default_channel_name(i);
    }
    for (size_t i = 0; i < config_.periodic.size(); ++i) {
      config_.periodic[i].bus = bus_index(periodic_buses_[i]);
    }
    return config_;
  }

  const std::string& error() const { return error_; }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

 private:
  // Searches by exact, case-sensitive name. A miss appends a bus and returns its new index.
  int bus_index(const std::string& name) {
    for (size_t i = 0; i < config_.buses.size(); ++i) {
      if (config_.buses[i].name == name) return static_cast<int>(i);
    }
    config_.buses.push_back({name, false});
    return static_cast<int>(config_.buses.size()) - 1;
  }

  template <class T>
  bool number(std::string_view value, T& out, const std::string& key) {
    // For an unsigned T, static_cast<T>(-1) is T's maximum, so a value that would not fit is
    // rejected instead of truncated; 4294967296 fails for uint32_t.
    auto n = parse_number(value, static_cast<uint64_t>(static_cast<T>(-1)));
    if (!n) return fail("\"" + key + "\" needs a number, got \"" + std::string(value) + "\"");
    out = static_cast<T>(*n);
    return true;
  }

  bool flag(std::string_view value, bool& out, const std::string& key) {
    auto b = parse_bool(value);
    if (!b) return fail("\"" + key + "\" needs yes or no, got \"" + std::string(value) + "\"");
    out = *b;
    return true;
  }

  bool card_entry(const std::string& key, std::string_view value) {
    CardConfig& card = config_.cards.back();
    if (key == "ean") return number(value, card.ean, key);
    if (key == "serial") return number(value, card.serial, key);
    if (key == "type") return number(value, card.type, key);
    if (key == "firmware") return number(value, card.firmware, key);
    if (key == "hardware") return number(value, card.hardware, key);
    return fail("unknown key \"" + key + "\" in [card]");
  }

  bool channel_entry(const std::string& key, std::string_view value) {
    ChannelConfig& channel = config_.channels.back();
    if (key == "name") {
      channel.name = std::string(value);
      return true;
    }
    if (key == "bus") {
      if (value.empty()) return fail("\"bus\" needs a name");
      channel_buses_.back() = std::string(value);
      return true;
    }
    if (key == "fd") return flag(value, channel.fd, key);
    if (key == "virtual") return flag(value, channel.is_virtual, key);
    if (key == "plugged") return flag(value, channel.plugged, key);
    return fail("unknown key \"" + key + "\" in [channel]");
  }

  bool bus_entry(const std::string& key, std::string_view value) {
    BusConfig& bus = config_.buses.back();
    if (key == "name") {
      if (value.empty()) return fail("\"name\" needs a value");
      // i + 1 < size leaves out the bus being filled, so only earlier sections count as
      // duplicates.
      for (size_t i = 0; i + 1 < config_.buses.size(); ++i) {
        if (config_.buses[i].name == value) return fail("bus \"" + std::string(value) + "\" declared twice");
      }
      bus.name = std::string(value);
      return true;
    }
    if (key == "peer") return flag(value, bus.peer, key);
    return fail("unknown key \"" + key + "\" in [bus]");
  }

  bool periodic_entry(const std::string& key, std::string_view value) {
    PeriodicConfig& p = config_.periodic.back();
    if (key == "bus") {
      if (value.empty()) return fail("\"bus\" needs a name");
      periodic_buses_.back() = std::string(value);
      return true;
    }
    if (key == "id") return number(value, p.id, key);
    if (key == "flags") return number(value, p.flags, key);
    if (key == "count") return number(value, p.count, key);
    if (key == "period_ms") {
      if (!number(value, p.period_ms, key)) return false;
      // The || yields true for a positive period and otherwise the false that fail returns, so a
      // period of 0 is refused.
      return p.period_ms > 0 || fail("\"period_ms\" must be at least 1");
    }
    if (key == "data") {
      auto bytes = parse_bytes(value);
      if (!bytes) return fail("\"data\" needs up to 64 hex bytes, got \"" + std::string(value) + "\"");
      p.data = *bytes;
      return true;
    }
    return fail("unknown key \"" + key + "\" in [periodic]");
  }

  Config config_;
  std::string kind_;
  std::string error_;
  std::vector<std::string> channel_buses_;
  std::vector<std::string> periodic_buses_;
};

}  // namespace

std::optional<Config> parse_config(std::string_view text, std::string& error) {
  Parser parser;
  // Every line is counted, blank and comment lines included, so the number in an error matches the
  // line in the file, starting at 1.
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // For a last line without '\n', find gives npos, substr takes the rest, and the whole text is
    // consumed, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    bool ok;
    if (line.front() == '[') {
      // "[]" reaches section with an empty name and fails as an unknown section; "[" alone fails
      // here because its last character is not ']'.
      ok = line.back() == ']' ? parser.section(trim(line.substr(1, line.size() - 2)))
                              : parser.fail("a section line must end with ']'");
    } else {
      // The line is split at the first '=', so a value may itself contain '='.
      size_t eq = line.find('=');
      ok = eq == std::string_view::npos ? parser.fail("expected \"key = value\"")
                                        : parser.entry(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    if (!ok) {
      error = "line " + std::to_string(line_number) + ": " + parser.error();
      return std::nullopt;
    }
  }
  return parser.finish(error);
}

}  // namespace fendrel_sim
