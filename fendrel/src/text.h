// Text as it comes from the driver and as it goes into log lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fendrel {

// The bytes before the first NUL (at most `size`), as UTF-8; every maximal
// invalid subpart becomes one U+FFFD.
std::string text_from_buffer(const char* buffer, std::size_t size);

// The text in double quotes, with quotes and backslashes escaped and control
// characters written as \t \r \n \0 or \u{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace fendrel
