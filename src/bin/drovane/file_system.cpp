#include "file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace drovane {
namespace {

std::string system_error_text(int error) { return std::system_category().message(error); }

bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Closes on every path out, so a failed step never leaks the descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Where the content really goes: the file a symbolic link points to, so
// that the link itself stays in place.
std::string write_target(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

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

bool create_directories(const std::string& path, std::string& error) {
  if (path.empty()) return true;
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  int failure = errno;
  if (failure == ENOENT) {
    const auto parent = parent_path(path);
    if (parent && !parent->empty() && *parent != path) {
      if (!create_directories(*parent, error)) return false;
      if (::mkdir(path.c_str(), 0777) == 0) return true;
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

bool read_file(const std::string& path, std::string& content, std::string& error) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = system_error_text(errno);
    return false;
  }
  content.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = system_error_text(errno);
      return false;
    }
    if (n == 0) return true;
    content.append(buffer, static_cast<size_t>(n));
  }
}

bool replace_file(const std::string& path, const std::string& content, std::string& error) {
  const std::string target = write_target(path);
  if (target.empty() || target.back() == '/') {
    error = system_error_text(target.empty() ? ENOENT : EISDIR);
    return false;
  }
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  const mode_t mode = exists ? (existing.st_mode & 07777) : (0666 & ~current_umask());

  std::string temporary = folder + (slash == std::string::npos ? "/." : ".") + name + ".XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    error = system_error_text(errno);
    return false;
  }
  const auto fail = [&](int failure) {
    ::unlink(temporary.c_str());
    error = system_error_text(failure);
    return false;
  };
  if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
    // Only a privileged run can hand the file back to its owner; otherwise
    // the new file is ours, as a file we had created would be.
    (void)::fchown(fd.get(), existing.st_uid, existing.st_gid);
  }
  if (!write_all(fd.get(), content)) return fail(errno);
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);

  // The rename itself reaches the disk with the folder's entry.
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) (void)::fsync(directory.get());
  return true;
}

}  // namespace drovane
