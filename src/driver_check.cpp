#include "driver_check.h"

#include <string>

#include "fendrel_dll.h"
#include "logging.h"

namespace velmora {

void log_unusable_driver() noexcept {
  if (!logging::enabled(logging::Level::Error)) return;
  try {
    std::string why;
    if (fendrel::initialize_library(&why)) return;
    VLOG_ERROR("The CAN driver library cannot be used, so no modules are found: {}", why);
  } catch (...) {
    // Only the log line is lost; the next call that needs the driver tries
    // the binding again.
  }
}

}  // namespace velmora
