// Telling the log, when the application starts, why the CAN driver library
// cannot be used. Without that, a missing or incomplete driver shows only
// as an empty module list.
#pragma once

namespace velmora {

// Binds the CAN driver now when the logger takes errors, and logs an error
// with the loader's reason when that fails: the file names tried and why
// each did not load, or the function the driver lacks. A binding made here
// stays, as one made by the first call that needs the driver would; a
// failed one is tried again by that call. Without a logger nothing is tried:
// the binding waits for the first call that needs the driver. Never throws:
// construction goes on whatever happens here.
void log_unusable_driver() noexcept;

}  // namespace velmora
