// Reading a file whole, and what is in the way of it: a missing file, or
// one that is not a regular file (a FIFO would hold the run up).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace drovane {

bool file_exists(const std::string& path);

// What a file that is not a regular one is, in the system's own words for a
// directory ("Is a directory"); "" for a regular file.
std::string not_regular(mode_t mode);

// The path's file, links followed, when it exists but is not a regular file
// (see not_regular); nullopt otherwise, a missing file included.
std::optional<std::string> special_file(const std::string& path);

// Reads a regular file whole, at most `limit` bytes of it: a larger one, or
// a file of another kind, fails without waiting on it.
bool read_file(const std::string& path, std::string& content, std::string& error, size_t limit);

}  // namespace drovane
