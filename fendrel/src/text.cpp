/*
 * Turns byte buffers from the driver into valid UTF-8 text, and text into a quoted form for log
 * lines. Both public functions walk the bytes with utf8_sequence, which either accepts a whole
 * sequence or reports how many bytes one U+FFFD should replace. debug_quoted then uses decode to
 * escape quotes, backslashes and control characters.
 */
#include "text.h"

#include <cstdint>
#include <cstring>

namespace fendrel {

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

// Length of the valid sequence starting at s[0], or 0 when it is invalid;
// `consumed` gets the length of the maximal invalid subpart then.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t& consumed) {
  unsigned char b = s[0];
  consumed = 1;
  if (b < 0x80) return 1;
  std::size_t length = 0;
  // The second byte's range is narrowed after E0 and F0 to exclude overlong forms, after ED to
  // exclude surrogates, and after F4 to stay at or below U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    // Lone continuation bytes, C0, C1 and F5 to FF never start a sequence, so `consumed` stays 1.
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= n) return 0;
    unsigned char c = s[i];
    bool fits = (i == 1) ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!fits) return 0;
    // `consumed` counts only the bytes that fit so far. For E2 82 41 it ends at 2, so one
    // replacement covers E2 82 and 41 is read again as its own character.
    consumed = i + 1;
  }
  return length;
}

// Expects a length of 1 to 4 already checked by utf8_sequence.
uint32_t decode(const unsigned char* s, std::size_t length) {
  switch (length) {
    case 1: return s[0];
    case 2: return (s[0] & 0x1Fu) << 6 | (s[1] & 0x3Fu);
    case 3: return (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
    default: return (s[0] & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
  }
}

void append_hex_escape(std::string& out, uint32_t code_point) {
  static const char digits[] = "0123456789abcdef";
  char hex[8];
  int n = 0;
  do {
    hex[n++] = digits[code_point & 0xF];
    code_point >>= 4;
  } while (code_point);
  out += "\\u{";
  while (n) out += hex[--n];
  out += '}';
}

}  // namespace

std::string text_from_buffer(const char* buffer, std::size_t size) {
  const void* nul = std::memchr(buffer, 0, size);
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : size;
  const auto* s = reinterpret_cast<const unsigned char*>(buffer);
  std::string text;
  text.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t consumed = 0;
    std::size_t length = utf8_sequence(s + i, n - i, consumed);
    if (length) {
      text.append(buffer + i, length);
      i += length;
    } else {
      text += REPLACEMENT;
      i += consumed;
    }
  }
  return text;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t consumed = 0;
    std::size_t length = utf8_sequence(s + i, text.size() - i, consumed);
    if (!length) {  // not UTF-8: show the replacement, as the text would read
      out += REPLACEMENT;
      i += consumed;
      continue;
    }
    uint32_t c = decode(s + i, length);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        // C0 controls, DEL and C1 controls are escaped.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          append_hex_escape(out, c);
        } else {
          out.append(text.data() + i, length);
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace fendrel
