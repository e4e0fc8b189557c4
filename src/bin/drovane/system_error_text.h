// The system's own words for an error number, as runs report them.
#pragma once

#include <string>

namespace drovane {

std::string system_error_text(int error);

}  // namespace drovane
