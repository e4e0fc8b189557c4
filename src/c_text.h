// Texts handed to D-PDU applications as 8-bit C strings.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Turns UTF-8 text into the bytes of a C string: each character with a code
// from 1 to 255 becomes that byte, every other one (NUL, anything above 255,
// a broken sequence) becomes '?', so the result never ends early. The
// returned string holds no NUL; its c_str() is the C text.
std::string to_c_text(std::string_view utf8);

}  // namespace velmora
