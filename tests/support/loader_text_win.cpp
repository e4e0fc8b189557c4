/*
 * Asks LoadLibraryExW and GetProcAddress the same questions the library asks. The reason is the
 * system message for GetLastError, prefixed by the file name, or by the full path of the loaded
 * module when a function is lacking. It throws logic_error when the library loads or has the
 * function after all.
 */
#include "loader_text.h"

#include <windows.h>

#include <filesystem>
#include <stdexcept>

#include "temp_home.h"

namespace velmora::testing {

namespace {

std::string system_text(DWORD code) {
  char* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text. That is why the buffer's
  // address is passed through the cast and freed with LocalFree.
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = buffer ? std::string(buffer, length) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // A code without a system message still yields text, for example "Windows error 12345".
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

}  // namespace

std::string loader_text_not_loaded(const std::string& file_name) {
  const std::wstring wide = std::filesystem::path(file_name).wstring();
  if (HMODULE library = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
    FreeLibrary(library);
    throw std::logic_error(file_name + " loads after all");
  }
  return file_name + ": " + system_text(GetLastError());
}

std::string loader_text_lacking(const std::string& file_name, const char* function) {
  const std::wstring wide = std::filesystem::path(file_name).wstring();
  HMODULE library = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!library) throw std::logic_error(file_name + " does not load");
  FARPROC address = GetProcAddress(library, function);
  // The error code is read right after GetProcAddress, before the following calls can overwrite
  // it.
  const DWORD code = GetLastError();
  wchar_t path[MAX_PATH];
  // The module's full path is taken before FreeLibrary, while the handle is still valid.
  DWORD length = GetModuleFileNameW(library, path, MAX_PATH);
  FreeLibrary(library);
  if (address) throw std::logic_error(file_name + " has " + function + " after all");
  return utf8(std::filesystem::path(std::wstring(path, length))) + ": " + system_text(code);
}

}  // namespace velmora::testing
