#include "root_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace drovane {
namespace {

std::string lock_path_for(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  return folder + name_that_fits(folder, target.substr(folder.size()), ".lock");
}

// Not following a link and not waiting on a planted FIFO: the lock file
// sits in the root file's folder, which other users may be able to write.
FileDescriptor open_lock_file(const std::string& path) {
  constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.c_str(), O_RDWR | kFlags, 0666);
  // A lock file made by a more privileged run can still be locked for
  // reading; flock does not care how it was opened.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | kFlags, 0666);
  return FileDescriptor(fd);
}

// Only a folder that will not take the lock file lets a run go on without
// it. A lock file that is there but cannot be opened is the one other runs
// hold, so going on without it would not be safe.
bool folder_forbids(int error, const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return false;
  return error == EACCES || error == EPERM || error == EROFS || error == ENOENT;
}

// Every user who may change the root file must be able to open the lock
// file, whatever the umask of the run that made it.
void let_others_read(int fd, const struct stat& status) {
  constexpr mode_t kReadable = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
  if (status.st_uid == ::geteuid() && (status.st_mode & kReadable) != kReadable) {
    (void)::fchmod(fd, (status.st_mode & 07777) | kReadable);
  }
}

}  // namespace

RootFileLock::Outcome RootFileLock::acquire(const std::string& root_file, std::string& error,
                                            std::chrono::milliseconds wait) {
  const std::optional<std::string> target = resolve_links(root_file, error);
  if (!target) return Outcome::failed;
  // No file can be written under such a name, so there is nothing to guard
  // and no lock file to leave in a folder it does not name.
  struct stat existing {};
  if (target->empty() || target->back() == '/' || (::stat(target->c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))) {
    return Outcome::not_needed;
  }
  const std::string path = lock_path_for(*target);
  FileDescriptor fd = open_lock_file(path);
  if (fd.get() < 0) {
    const int failure = errno;
    if (folder_forbids(failure, path)) return Outcome::not_needed;
    error = "cannot open lock file " + path + ": " + system_error_text(failure);
    return Outcome::failed;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    error = "lock file " + path + " is not a regular file";
    return Outcome::failed;
  }
  let_others_read(fd.get(), status);
  // Polled rather than blocking, so the wait has an end; the step is short
  // next to a run, so a freed lock is taken up soon.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = "cannot lock " + path + ": " + system_error_text(errno);
      return Outcome::failed;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "another run held the lock on " + path + " for longer than " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s";
      return Outcome::timed_out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fd_ = std::move(fd);
  return Outcome::held;
}

}  // namespace drovane
