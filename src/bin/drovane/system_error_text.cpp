/*
 * Turns an error number into the system category's message text.
 */
#include "system_error_text.h"

#include <system_error>

namespace drovane {

std::string system_error_text(int error) { return std::system_category().message(error); }

}  // namespace drovane
