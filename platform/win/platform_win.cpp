#include "../platform.h"

#include <windows.h>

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

}  // namespace

LibraryHandle open_library(const std::string& file_name) {
  // No critical-error dialog while the loader looks for the file, and the
  // working directory is not among the searched folders, so a DLL planted
  // there is never picked up.
  // The error mode is the calling thread's own, so other threads of the
  // host application are not affected while the loader runs.
  DWORD previous = 0;
  bool changed = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != 0;
  HMODULE module = LoadLibraryExW(widen(file_name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (changed) SetThreadErrorMode(previous, nullptr);
  return reinterpret_cast<LibraryHandle>(module);
}

void* find_symbol(LibraryHandle library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(LibraryHandle library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}

std::optional<std::string> get_env(const char* name) {
  std::wstring wide_name = widen(name);
  DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buffer(needed);
  DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), needed);
  return narrow(buffer.data(), length);
}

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
