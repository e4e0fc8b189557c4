/*
 * Builds one command line from the quoted program and arguments, and starts the child without
 * inheriting handles. It then waits up to the bound for the child to end and returns its exit
 * code. On timeout it terminates the child, waits until it is gone and returns nullopt.
 */
#include <windows.h>

#include "child_process.h"

namespace velmora::testing {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  // The first call measures the UTF-16 length, and the second fills a buffer of exactly that size;
  // empty text skips both calls.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

}  // namespace

std::optional<int> run_child(const std::string& program, const std::vector<std::string>& arguments,
                             std::chrono::seconds bound) {
  // Plain words only: no quoting beyond the blanks between them.
  std::wstring command = L"\"" + widen(program) + L"\"";
  for (const std::string& argument : arguments) command += L" \"" + widen(argument) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return -1;
  }
  // The thread handle is not needed and is closed at once; the process handle stays open for the
  // wait and the exit code.
  CloseHandle(process.hThread);
  std::optional<int> result;
  // The bound is converted to milliseconds; for example, 120 s waits 120000 ms.
  const DWORD waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(bound.count() * 1000));
  if (waited == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result = static_cast<int>(code);
  } else {
    // Exit code 99 never reaches the caller, because result stays empty on this path.
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  CloseHandle(process.hProcess);
  return result;
}

}  // namespace velmora::testing
