/*
 * Checks that text is UTF-8 whose every decoded code point lies in the XML 1.0 character ranges;
 * empty text passes.
 */
#include "xml_text.h"

#include "utf8.h"

namespace drovane {
namespace {

// Surrogates D800 to DFFF, FFFE, FFFF and control codes other than tab, LF and CR fall outside
// every range, so 0x1 or 0xFFFE gives false.
bool is_xml_char(char32_t c) {
  if (c == 0x9 || c == 0xA || c == 0xD) return true;
  if (c >= 0x20 && c <= 0xD7FF) return true;
  if (c >= 0xE000 && c <= 0xFFFD) return true;
  return c >= 0x10000 && c <= 0x10FFFF;
}

}  // namespace

bool is_xml_text(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    pos = velmora::skip_ascii(text, pos, true);
    if (pos == text.size()) break;
    const auto c = velmora::decode_utf8(text, pos);
    if (!c || !is_xml_char(*c)) return false;
  }
  return true;
}

}  // namespace drovane
