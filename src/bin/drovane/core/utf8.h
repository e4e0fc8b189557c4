#pragma once

#include <string_view>

namespace drovane {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// True when the text is valid UTF-8 and every character may appear in an
// XML 1.0 document (even as a character reference).
bool is_xml_text(std::string_view text);

}  // namespace drovane
