// Keeps the library loaded while its threads run, and tells when the
// process is ending: a DLL's static objects are destroyed at
// DLL_PROCESS_DETACH, under the loader lock, and at process exit the other
// threads are already gone, maybe in the middle of holding a lock.
#include "../platform.h"

#include <windows.h>

#include <atomic>

namespace velmora::platform {

namespace {

std::atomic<bool> process_ending{false};

}  // namespace

LibraryHold hold_this_library() noexcept {
  HMODULE module = nullptr;
  // Counts a reference to the module that holds this code, as LoadLibrary
  // would.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&hold_this_library), &module)) {
    return nullptr;
  }
  return module;
}

void release_library_hold(LibraryHold hold) noexcept {
  if (hold) FreeLibrary(static_cast<HMODULE>(hold));
}

bool process_is_ending() noexcept { return process_ending.load(std::memory_order_acquire); }

}  // namespace velmora::platform

// Runs before the library's static objects are destroyed (the C runtime
// destroys them after DllMain returns). A non-null reserved pointer at
// detach means that the process is ending rather than that FreeLibrary
// unloads the library.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved) {
    velmora::platform::process_ending.store(true, std::memory_order_release);
  }
  return TRUE;
}
