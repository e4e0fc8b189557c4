// What the system's loader itself says when a library cannot be loaded or
// lacks a function, asked the same way the library asks it, for tests that
// check that the library passes the loader's reason on.
#pragma once

#include <string>

namespace velmora::testing {

// The loader's reason for not loading a library of this file name from
// where this process looks (the file is not found there).
std::string loader_text_not_loaded(const std::string& file_name);

// The loader's reason for a library of this file name, which loads, not
// having `function`. Loads the library for the question and lets it go.
std::string loader_text_lacking(const std::string& file_name, const char* function);

}  // namespace velmora::testing
