// Whether the process has a library of this file name loaded right now.
#pragma once

#ifdef _WIN32
#include <windows.h>
inline bool library_loaded(const char* name) { return GetModuleHandleA(name) != nullptr; }
#else
#include <dlfcn.h>
inline bool library_loaded(const char* name) {
  void* handle = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}
#endif
