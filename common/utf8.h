// UTF-8 text and file-system paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Decodes the character at `pos` and moves past it; nullopt where the bytes
// there are not well-formed UTF-8 (an overlong form, a surrogate, anything
// above U+10FFFF, a sequence cut short).
inline std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  pos += length;
  return value;
}

// Plain ASCII is nearly all of most text, and some of it (a root description
// file) may be hundreds of megabytes: whole words of it are passed over eight
// bytes at a time, and what is left is for decode_utf8. With
// `controls_end_run`, a control character below U+0020 ends the run too.
inline std::size_t skip_ascii(std::string_view text, std::size_t pos, bool controls_end_run = false) {
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  constexpr std::uint64_t kBlank = 0x2020202020202020u;
  while (text.size() - pos >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if ((word & kHigh) != 0) break;
    // Sets the high bit of every byte below 0x20 (no byte is above 0x7F).
    if (controls_end_run && ((word - kBlank) & ~word & kHigh) != 0) break;
    pos += 8;
  }
  return pos;
}

// True when the bytes are well-formed UTF-8 (see decode_utf8).
inline bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    pos = skip_ascii(bytes, pos);
    if (pos < bytes.size() && !decode_utf8(bytes, pos)) return false;
  }
  return true;
}

// A path from UTF-8 text; on Windows this is not the ANSI code page that a
// plain std::string would be read in.
inline std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace velmora
