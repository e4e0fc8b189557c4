// The few operating-system services the library needs, behind one small
// interface. unix/ and win/ hold the two implementations; nothing else in
// the tree includes a system header for these.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform {

using LibraryHandle = void*;

// Opens a shared library by file name with lazy binding; nullptr when it
// cannot be loaded. On Windows the folders searched are the application's
// folder, System32 and the folders the application added, the Windows
// folder, then each absolute folder on PATH; the working folder never is,
// and no error dialog is shown while the loader runs.
// On failure `error`, when given, receives the loader's reason, naming the
// file: dlerror() on Linux; on Windows the system's text for the error of
// the folder where the file was found but could not be loaded, else for
// the file not being found.
LibraryHandle open_library(const std::string& file_name, std::string* error = nullptr);
// The address of an exported name; nullptr when there is none, and then
// `error`, when given, receives the loader's reason, naming the library's
// file.
void* find_symbol(LibraryHandle library, const char* name, std::string* error = nullptr);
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

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

enum class FileMode {
  Read,       // an existing file, from its start
  Append,     // created when missing, written at its end
  Overwrite,  // created when missing, emptied when it exists
};

// Whether a symbolic link in the last part of the path is followed.
enum class FinalLink { Follow, Refuse };

// A file opened by open_regular_file, or the system's error text (never
// empty) telling why it was not.
struct OpenedFile {
  FilePtr file;
  std::string error;
};

// Opens a regular file (the path may hold any characters the system
// allows). The open itself never waits, as it would on a FIFO without a
// writer or a reader, and whatever is not a regular file once opened is
// refused: a folder, FIFO, device, socket, named pipe or console. Reads and
// writes on what is returned therefore never wait for another process. Not
// inherited by child processes; files created get the default permissions
// (on Linux 0666 before the umask). FinalLink::Refuse is for folders where
// other users may plant links; Windows follows links either way.
OpenedFile open_regular_file(const std::filesystem::path& path, FileMode mode,
                             FinalLink link = FinalLink::Follow);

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
