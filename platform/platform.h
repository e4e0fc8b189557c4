// The few operating-system services the library needs, behind one small
// interface. unix/ and win/ hold the two implementations; nothing else in
// the tree includes a system header for these.
#pragma once

#include <optional>
#include <string>

namespace velmora::platform {

using LibraryHandle = void*;

// Opens a shared library by file name with lazy binding; nullptr when it
// cannot be loaded. On Windows the current working directory is never
// searched and no error dialog is shown while the loader runs.
LibraryHandle open_library(const std::string& file_name);
void* find_symbol(LibraryHandle library, const char* name);
void close_library(LibraryHandle library);

// Value of an environment variable as UTF-8; nullopt when it is unset.
std::optional<std::string> get_env(const char* name);

// Names the calling thread as far as the platform allows (Linux keeps the
// first 15 bytes).
void set_current_thread_name(const char* name);

// Applies a priority on the cross-platform scale 0..99 to the calling
// thread. Returns false when the system refused; callers may ignore that.
bool set_current_thread_priority(int priority);

// Windows thread priority for a value of the 0..99 scale (exposed for tests;
// meaningful on every platform).
int windows_thread_priority(int priority);

}  // namespace velmora::platform
