#include "../platform.h"

#include "utf8.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::platform {

namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string narrow(const wchar_t* wide, size_t length) {
  if (length == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

// The system's text for an error code, without the line end it comes with.
std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = buffer ? narrow(buffer, length) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

// The variable's UTF-16 value; nullopt when it is unset.
std::optional<std::wstring> get_env_wide(const char* name) {
  std::wstring wide_name = widen(name);
  DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::vector<wchar_t> buffer(needed);
  DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), needed);
  return std::wstring(buffer.data(), length);
}

// The absolute folders of a PATH value, in order. Relative entries ("."
// among them) name the working folder or folders below it, where whoever
// can write there could plant a DLL.
std::vector<std::filesystem::path> absolute_folders(const std::wstring& path) {
  std::vector<std::filesystem::path> folders;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring entry = path.substr(start, end - start);
    start = end + 1;
    if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
    std::filesystem::path folder(entry);
    if (!entry.empty() && folder.is_absolute()) folders.push_back(std::move(folder));
  }
  return folders;
}

// Where the loader looks after the folders of LOAD_LIBRARY_SEARCH_DEFAULT_DIRS:
// the Windows folder, then every absolute folder on PATH.
std::vector<std::filesystem::path> further_library_folders() {
  std::vector<std::filesystem::path> folders;
  wchar_t windows[MAX_PATH];
  UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
  if (length > 0 && length < MAX_PATH) folders.emplace_back(std::wstring(windows, length));
  if (std::optional<std::wstring> path = get_env_wide("PATH")) {
    for (std::filesystem::path& folder : absolute_folders(*path)) folders.push_back(std::move(folder));
  }
  return folders;
}

// On failure `error` holds the code of the attempt that says most: a file
// found in a folder but not loadable (built for another architecture, say)
// rather than its absence from the others.
HMODULE load_library(const std::wstring& file_name, DWORD& error) {
  // The application's folder, System32 and folders the application added.
  HMODULE module = LoadLibraryExW(file_name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module) return module;
  error = GetLastError();
  // Driver installers commonly put their folder on PATH, which the flag
  // above leaves out. A DLL found there may load its own DLLs beside it.
  for (const std::filesystem::path& folder : further_library_folders()) {
    std::filesystem::path candidate = folder / file_name;
    module = LoadLibraryExW(candidate.c_str(), nullptr,
                            LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module) return module;
    const DWORD code = GetLastError();
    if (error == ERROR_MOD_NOT_FOUND && code != ERROR_MOD_NOT_FOUND) error = code;
  }
  return nullptr;
}

std::string module_file_name(HMODULE module) {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return length > 0 && length < MAX_PATH ? narrow(path, length) : std::string("the library");
}

}  // namespace

LibraryHandle open_library(const std::string& file_name, std::string* error) {
  // No critical-error dialog while the loader looks for the file, and the
  // working directory is never searched, so a DLL planted there is never
  // picked up.
  // The error mode is the calling thread's own, so other threads of the
  // host application are not affected while the loader runs.
  DWORD previous = 0;
  bool changed = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != 0;
  DWORD code = ERROR_SUCCESS;
  HMODULE module = load_library(widen(file_name), code);
  if (changed) SetThreadErrorMode(previous, nullptr);
  if (!module && error) *error = file_name + ": " + error_text(code);
  return reinterpret_cast<LibraryHandle>(module);
}

void* find_symbol(LibraryHandle library, const char* name, std::string* error) {
  if (!library) return nullptr;
  const auto module = static_cast<HMODULE>(library);
  void* address = reinterpret_cast<void*>(GetProcAddress(module, name));
  if (!address && error) {
    const DWORD code = GetLastError();
    *error = module_file_name(module) + ": " + error_text(code);
  }
  return address;
}

void close_library(LibraryHandle library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}

std::optional<std::string> get_env(const char* name) {
  auto wide = get_env_wide(name);
  if (!wide) return std::nullopt;
  return narrow(wide->data(), wide->size());
}

std::optional<std::string> get_env_unicode(const char* name) {
  auto wide = get_env_wide(name);
  if (!wide) return std::nullopt;
  if (wide->empty()) return std::string();
  // Unpaired surrogates are not Unicode: refuse them instead of replacing.
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide->data(), static_cast<int>(wide->size()),
                              nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  return narrow(wide->data(), wide->size());
}

bool set_env(const char* name, const char* value) {
  return SetEnvironmentVariableW(widen(name).c_str(), value ? widen(value).c_str() : nullptr) != 0 &&
         _wputenv_s(widen(name).c_str(), value ? widen(value).c_str() : L"") == 0;
}

std::tm local_time(std::time_t time) {
  std::tm result{};
  localtime_s(&result, &time);
  return result;
}

namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

struct WindowsMode {
  DWORD access;
  DWORD disposition;
  int crt_flags;
  const char* stream_mode;
};

WindowsMode windows_mode(FileMode mode) {
  switch (mode) {
    case FileMode::Read: return {GENERIC_READ, OPEN_EXISTING, _O_RDONLY, "rb"};
    case FileMode::Append: return {GENERIC_WRITE, OPEN_ALWAYS, _O_WRONLY | _O_APPEND, "ab"};
    case FileMode::Overwrite: return {GENERIC_WRITE, CREATE_ALWAYS, _O_WRONLY, "wb"};
  }
  return {GENERIC_READ, OPEN_EXISTING, _O_RDONLY, "rb"};
}

}  // namespace

OpenedFile open_regular_file(const std::filesystem::path& path, FileMode mode, FinalLink) {
  const WindowsMode how = windows_mode(mode);
  // CreateFileW does not wait for the other end of a pipe (a busy pipe is an
  // error) nor for a device. No security attributes: the handle is not
  // inherited.
  Handle handle(CreateFileW(path.c_str(), how.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, how.disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return {nullptr, error_text(GetLastError())};
  // "NUL", "CON", a named pipe or another device: writes there may wait for
  // ever on whoever is at the other end.
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) return {nullptr, "not a regular file"};
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), how.crt_flags);
  if (fd == -1) return {nullptr, std::generic_category().message(errno)};
  handle.release();
  std::FILE* file = _fdopen(fd, how.stream_mode);
  if (!file) {
    const int error = errno;
    _close(fd);
    return {nullptr, std::generic_category().message(error)};
  }
  return {FilePtr(file), {}};
}

std::optional<std::filesystem::path> default_log_directory() {
  auto local = get_env_unicode("LOCALAPPDATA");
  if (!local) return std::nullopt;
  return path_from_utf8(*local) / "velmora";
}

std::filesystem::path fallback_log_path() { return "velmora.log"; }

void set_current_thread_name(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up so the
  // library still loads on older systems.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set) set(GetCurrentThread(), widen(name).c_str());
}

bool set_current_thread_priority(int priority) {
  return SetThreadPriority(GetCurrentThread(), windows_thread_priority(priority)) != 0;
}

}  // namespace velmora::platform
