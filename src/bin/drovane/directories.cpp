/*
 * Creates a folder by trying mkdir first and, only when that fails with ENOENT, building the
 * missing ancestors through parent_path before one more try.
 */
#include "directories.h"

#include <sys/stat.h>

#include <cerrno>

#include "paths.h"
#include "system_error_text.h"

namespace drovane {
namespace {

bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool create_directories(const std::string& path, std::string& error, mode_t mode) {
  if (path.empty()) return true;
  if (::mkdir(path.c_str(), mode) == 0) return true;
  int failure = errno;
  if (failure == ENOENT) {
    const auto parent = parent_path(path);
    if (parent && !parent->empty() && *parent != path) {
      if (!create_directories(*parent, error, mode)) return false;
      if (::mkdir(path.c_str(), mode) == 0) return true;
      failure = errno;
    }
  }
  // An existing folder, even one another process made meanwhile, counts as success; any other
  // entry there fails with mkdir's reason.
  if (is_directory(path)) return true;
  error = system_error_text(failure);
  return false;
}

}  // namespace drovane
