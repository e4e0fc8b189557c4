#include "c_text.h"

#include <cstdint>
#include <cstring>

#include "dpdu_mdf.h"

namespace velmora {
namespace {

// Length of the sequence that a lead byte announces, 0 for a byte that
// cannot begin one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Decodes the character at text[pos]; advances pos past it. A broken
// sequence gives a code above 255 and advances by one byte.
std::uint32_t next_code(std::string_view text, std::size_t& pos) {
  constexpr std::uint32_t kBroken = 0xFFFD;
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t len = sequence_length(lead);
  if (len == 0 || pos + len > text.size()) {
    ++pos;
    return kBroken;
  }
  std::uint32_t code = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto cont = static_cast<unsigned char>(text[pos + i]);
    if ((cont & 0xC0) != 0x80) {
      ++pos;
      return kBroken;
    }
    code = (code << 6) | (cont & 0x3F);
  }
  pos += len;
  return code;
}

}  // namespace

std::string to_c_text(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const std::uint32_t code = next_code(utf8, pos);
    out.push_back(code >= 1 && code <= 255 ? static_cast<char>(code) : '?');
  }
  return out;
}

}  // namespace velmora
