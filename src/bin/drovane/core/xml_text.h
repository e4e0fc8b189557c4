// Which text an XML 1.0 document can hold.
#pragma once

#include <string_view>

namespace drovane {

// True when the text is valid UTF-8 and every character may appear in an
// XML 1.0 document (even as a character reference).
bool is_xml_text(std::string_view text);

}  // namespace drovane
