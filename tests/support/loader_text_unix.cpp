/*
 * Asks dlopen and dlsym the same questions the library asks and returns dlerror's text. It throws
 * logic_error when the library or the function turns out to be present after all.
 */
#include "loader_text.h"

#include <dlfcn.h>

#include <stdexcept>

namespace velmora::testing {

std::string loader_text_not_loaded(const std::string& file_name) {
  if (void* library = dlopen(file_name.c_str(), RTLD_LAZY)) {
    dlclose(library);
    throw std::logic_error(file_name + " loads after all");
  }
  return dlerror();
}

std::string loader_text_lacking(const std::string& file_name, const char* function) {
  void* library = dlopen(file_name.c_str(), RTLD_LAZY);
  if (!library) throw std::logic_error(file_name + " does not load: " + dlerror());
  // Clears any stale error, so the dlerror after dlsym reports only this lookup.
  dlerror();
  void* address = dlsym(library, function);
  const char* text = dlerror();
  std::string reason = text ? text : "";
  dlclose(library);
  if (address || reason.empty()) throw std::logic_error(file_name + " has " + function + " after all");
  return reason;
}

}  // namespace velmora::testing
