#include "file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "file_attributes.h"
#include "temporary_file_guard.h"
#include "temporary_files.h"

namespace drovane {
namespace {

bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> read_link(const std::string& path) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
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

// An existing file may be replaced only by a user who may write it. The
// descriptor, which also gives the attributes the new file keeps.
FileDescriptor open_for_writing(const std::string& target, std::string& error) {
  FileDescriptor probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (probe.get() < 0) error = system_error_text(errno);
  return probe;
}

}  // namespace

void take_owner_of(int fd, const struct stat& model) {
  // What the file got is not always this user's: a setgid folder gives its
  // own group.
  struct stat made {};
  if (::fstat(fd, &made) == 0 && made.st_uid == model.st_uid && made.st_gid == model.st_gid) return;
  if (::fchown(fd, model.st_uid, model.st_gid) == 0) return;
  (void)::fchown(fd, static_cast<uid_t>(-1), model.st_gid);
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::string system_error_text(int error) { return std::system_category().message(error); }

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
  if (is_directory(path)) return true;
  error = system_error_text(failure);
  return false;
}

bool file_exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::string not_regular(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return system_error_text(EISDIR);
  if (S_ISFIFO(mode)) return "Is a FIFO";
  if (S_ISCHR(mode)) return "Is a character device";
  if (S_ISBLK(mode)) return "Is a block device";
  if (S_ISSOCK(mode)) return "Is a socket";
  return "Is not a regular file";
}

std::optional<std::string> special_file(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return std::nullopt;
  return not_regular(status.st_mode);
}

bool read_file(const std::string& path, std::string& content, std::string& error, size_t limit) {
  // Not waiting in open() for a FIFO's writer, nor taking a terminal: what
  // it is shows only once it is open.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
    error = system_error_text(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = not_regular(status.st_mode);
    return false;
  }
  if (static_cast<uint64_t>(status.st_size) > limit) {
    error = system_error_text(EFBIG);
    return false;
  }
  content.clear();
  content.reserve(std::min(static_cast<size_t>(status.st_size), limit));
  // A file that grows while it is read still ends at the limit.
  char buffer[65536];
  for (;;) {
    const size_t room = limit - content.size();
    const size_t wanted = room < sizeof buffer ? room + 1 : sizeof buffer;
    const ssize_t n = ::read(fd.get(), buffer, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = system_error_text(errno);
      return false;
    }
    if (n == 0) return true;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > limit) {
      content.clear();
      content.shrink_to_fit();
      error = system_error_text(EFBIG);
      return false;
    }
  }
}

std::optional<std::string> resolve_links(const std::string& path, std::string& error) {
  std::string current = path;
  for (int hops = 0; hops <= 40; ++hops) {  // the kernel's own bound on a chain
    struct stat status {};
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
  const size_t room = limit > suffix.size() + 9 ? limit - suffix.size() - 9 : 0;
  return cut_name(name, room) + tag + suffix;
}

bool replace_file(const std::string& path, const std::string& content, std::string& error) {
  const std::optional<std::string> resolved = resolve_links(path, error);
  if (!resolved) return false;
  const std::string& target = *resolved;
  if (target.empty() || target.back() == '/') {
    error = system_error_text(target.empty() ? ENOENT : EISDIR);
    return false;
  }
  const std::string folder = folder_of(target);

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  FileDescriptor old_file;
  if (exists) {
    old_file = open_for_writing(target, error);
    if (old_file.get() < 0) return false;
    if (::fstat(old_file.get(), &existing) != 0) {
      error = system_error_text(errno);
      return false;
    }
  }
  const mode_t mode = exists ? (existing.st_mode & 07777) : kNewFileMode;

  std::string temporary = temporary_file_pattern(target);
  TemporaryFileGuard guard;
  FileDescriptor fd(guard.create(temporary));
  if (fd.get() < 0) {
    error = system_error_text(errno);
    return false;
  }
  const auto fail = [&](int failure) {
    ::unlink(temporary.c_str());
    error = system_error_text(failure);
    return false;
  };
  // A default ACL of the folder reaches every file made in it; the new file
  // carries the old one's ACL, or none.
  if (!remove_access_acl(fd.get())) return fail(errno);
  if (exists) take_owner_of(fd.get(), existing);
  if (!write_all(fd.get(), content)) return fail(errno);
  // The mode last: setting an ACL sets the mode bits too, to the same
  // values as the old file's.
  if (exists && !copy_extended_attributes(old_file.get(), fd.get())) return fail(errno);
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (guard.commit(target) != 0) return fail(errno);

  // The rename itself reaches the disk with the folder's entry.
  FileDescriptor directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) (void)::fsync(directory.get());
  return true;
}

}  // namespace drovane
