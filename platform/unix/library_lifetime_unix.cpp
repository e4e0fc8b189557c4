// dlclose and exit run the library's static destructors while its threads
// can still run and end: nothing needs holding.
#include "../platform.h"

namespace velmora::platform {

LibraryHold hold_this_library() noexcept { return nullptr; }

void release_library_hold(LibraryHold) noexcept {}

bool process_is_ending() noexcept { return false; }

}  // namespace velmora::platform
