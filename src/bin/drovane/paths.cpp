/*
 * Path helpers for the root file and the files made beside it. They split off a path's folder or
 * parent, follow a chain of symbolic links to the file it names, and build a file name within the
 * folder's length limit. resolve_links uses folder_of to rebase relative links.
 */
#include "paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "system_error_text.h"

namespace drovane {
namespace {

std::optional<std::string> read_link(const std::string& path) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    // readlink adds no terminator and truncates silently, so a result that fills the buffer may be
    // cut, and the buffer is doubled; a 256-byte target is read again with 512.
    if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

// Cuts a name to at most `length` bytes without splitting a UTF-8 sequence.
std::string cut_name(const std::string& name, size_t length) {
  if (name.size() <= length) return name;
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  return name.substr(0, length);
}

// The folder's own limit on a name, or the usual 255 where it gives none.
size_t longest_name(const std::string& folder) {
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

}  // namespace

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::optional<std::string> parent_path(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty() || trimmed == "/") return std::nullopt;
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return std::string();
  std::string parent = trimmed.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) return std::string("/");
  return parent;
}

std::optional<std::string> resolve_links(const std::string& path, std::string& error) {
  std::string current = path;
  for (int hops = 0; hops <= 40; ++hops) {  // the kernel's own bound on a chain
    struct stat status {};
    // A dangling link (lstat fails) or any other non-link ends the walk at the current name.
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
    const std::optional<std::string> link = read_link(current);
    if (!link) return current;
    current = !link->empty() && link->front() == '/' ? *link : folder_of(current) + *link;
  }
  error = system_error_text(ELOOP);
  return std::nullopt;
}

std::string name_that_fits(const std::string& folder, const std::string& name, const std::string& suffix) {
  const size_t limit = longest_name(folder);
  if (name.size() + suffix.size() <= limit) return name + suffix;
  // Two long names that share their beginning still get names of their own.
  uint32_t hash = 2166136261u;
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  char tag[16];
  std::snprintf(tag, sizeof tag, "~%08x", hash);
  // The tag is "~" and eight hex digits, 9 bytes; with a limit of 255 and ".lock" the name is cut
  // to 241 bytes, giving 255 in all.
  const size_t room = limit > suffix.size() + 9 ? limit - suffix.size() - 9 : 0;
  return cut_name(name, room) + tag + suffix;
}

}  // namespace drovane
