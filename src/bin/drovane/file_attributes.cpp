/*
 * Copies extended attributes between two open descriptors and removes an access ACL; every read
 * asks the kernel for the size first, then fetches into a buffer of that size, and starts over on
 * ERANGE.
 */
#include "file_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace drovane {
namespace {

// Not having the right to an attribute, or a file system without them.
bool not_for_this_user(int error) {
  return error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP;
}

// The names, each ended by a NUL; grown while they change under us.
bool attribute_names(int fd, std::vector<char>& names) {
  // The list can grow between the size query and the fetch; ERANGE then means the buffer is short,
  // so the size is asked again.
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return false;
    names.resize(static_cast<size_t>(size));
    if (size == 0) return true;
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

bool attribute_value(int fd, const char* name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<size_t>(size));
    if (size == 0) return true;
    const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

}  // namespace

bool copy_extended_attributes(int from, int to) {
  std::vector<char> names;
  if (!attribute_names(from, names)) return not_for_this_user(errno);
  std::vector<char> value;
  // Names sit back to back, each ended by a NUL: for "ab\0c\0", at goes 0, 3, 5, and the loop
  // ends.
  for (size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    at += std::string_view(name).size() + 1;
    if (!attribute_value(from, name, value)) {
      if (errno == ENODATA || not_for_this_user(errno)) continue;  // gone meanwhile, or not ours to read
      return false;
    }
    // A refused or unsupported set drops that one attribute; any other error stops the copy.
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0 && !not_for_this_user(errno)) return false;
  }
  return true;
}

bool remove_access_acl(int fd) {
  if (::fremovexattr(fd, "system.posix_acl_access") == 0) return true;
  // ENODATA means the file had no ACL to remove.
  return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
}

}  // namespace drovane
