// The few operating-system services the library needs, behind one small
// interface. unix/ and win/ hold the two implementations; nothing else in
// the tree includes a system header for these.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::platform {

using LibraryHandle = void*;

// Opens a shared library by file name with lazy binding; nullptr when it
// cannot be loaded. On Windows the folders searched are the application's
// folder, System32 and the folders the application added, the Windows
// folder, then each absolute folder on PATH; the working folder never is,
// and no error dialog is shown while the loader runs.
LibraryHandle open_library(const std::string& file_name);
void* find_symbol(LibraryHandle library, const char* name);
void close_library(LibraryHandle library);

// Value of an environment variable as UTF-8; nullopt when it is unset.
std::optional<std::string> get_env(const char* name);

// Value of an environment variable when it is set and valid Unicode;
// nullopt otherwise.
std::optional<std::string> get_env_unicode(const char* name);

// Sets (value not null) or removes (value null) an environment variable of
// this process. Returns false when the system refused.
bool set_env(const char* name, const char* value);

// Broken-down local time of a moment; safe to call from any thread.
std::tm local_time(std::time_t time);

// Opens a file with an fopen mode ("rb", "wb", "ab"); the path may hold any
// characters the system allows. nullptr with errno set on failure. Files
// created get the default permissions (on Linux 0666 before the umask).
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Opens a log file for appending where other users may have planted
// something (the fallback log folder): a symbolic link is not followed,
// only a regular file is taken, and the open never blocks (as it would on
// a FIFO without a reader). nullptr with errno set on failure. On Windows
// the same as open_file(path, "ab").
std::FILE* open_log_in_shared_folder(const std::filesystem::path& path);

// Folder of the library's default log file: on Linux HOME joined with
// ".local/share/velmora", on Windows LOCALAPPDATA joined with "velmora";
// nullopt when that variable is unset or not valid Unicode. Not created here.
std::optional<std::filesystem::path> default_log_directory();

// The log file used when there is no default log folder: "/tmp/velmora.log"
// on Linux, "velmora.log" in the working directory on Windows.
std::filesystem::path fallback_log_path();

// Names the calling thread as far as the platform allows (Linux keeps the
// first 15 bytes).
void set_current_thread_name(const char* name);

// Applies a priority on the cross-platform scale 0..99 to the calling
// thread. Returns false when the system refused; callers may ignore that.
bool set_current_thread_priority(int priority);

// Windows thread priority for a value of the 0..99 scale (exposed for tests;
// meaningful on every platform).
int windows_thread_priority(int priority);

// A reference to the loaded library that holds this code, as loading it
// again takes one: while it is held, unloading the library leaves it
// loaded. The library's threads hold one while they run, so that an
// application that unloads it without PDUDestruct does not pull the code
// from under them (Windows). On Linux unloading waits for the threads
// instead, and nothing is held (nullptr).
using LibraryHold = void*;
LibraryHold hold_this_library() noexcept;
// Gives back a reference from hold_this_library(); never the last one while
// the caller runs library code on behalf of an application, which holds
// its own.
void release_library_hold(LibraryHold hold) noexcept;

// True once the process has begun to end with the library still loaded
// (Windows: the other threads are gone already, perhaps in the middle of
// holding a lock, so nothing may be waited for). Always false on Linux,
// where exit destroys static objects while the other threads still run.
bool process_is_ending() noexcept;

}  // namespace velmora::platform
