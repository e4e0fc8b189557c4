#include "utf8.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace drovane {
namespace {

// Decodes the character at `pos` and advances past it; nullopt when the
// bytes there are not a well-formed UTF-8 sequence.
std::optional<char32_t> decode(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length = 0;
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
  for (size_t i = 1; i < length; ++i) {
    const uint8_t next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += length;
  return value;
}

bool is_xml_char(char32_t c) {
  if (c == 0x9 || c == 0xA || c == 0xD) return true;
  if (c >= 0x20 && c <= 0xD7FF) return true;
  if (c >= 0xE000 && c <= 0xFFFD) return true;
  return c >= 0x10000 && c <= 0x10FFFF;
}

// Plain ASCII is nearly all of any root file, and files may be hundreds of
// megabytes: runs of it are passed over eight bytes at a time. With
// `controls_end_run`, a control character below U+0020 ends the run too.
size_t skip_ascii(std::string_view text, size_t pos, bool controls_end_run) {
  constexpr uint64_t kHigh = 0x8080808080808080u;
  constexpr uint64_t kBlank = 0x2020202020202020u;
  while (text.size() - pos >= 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if ((word & kHigh) != 0) break;
    // Sets the high bit of every byte below 0x20 (no byte is above 0x7F).
    if (controls_end_run && ((word - kBlank) & ~word & kHigh) != 0) break;
    pos += 8;
  }
  return pos;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    pos = skip_ascii(text, pos, false);
    if (pos < text.size() && !decode(text, pos)) return false;
  }
  return true;
}

bool is_xml_text(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    pos = skip_ascii(text, pos, true);
    if (pos == text.size()) break;
    const auto c = decode(text, pos);
    if (!c || !is_xml_char(*c)) return false;
  }
  return true;
}

}  // namespace drovane
