#include "root_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "file_replacement.h"
#include "file_writers.h"
#include "paths.h"
#include "system_error_text.h"

namespace drovane {
namespace {

// Not following a link, not waiting on a planted FIFO and not taking a
// terminal: the lock file sits in the root file's folder, which other users
// may be able to write.
constexpr int kOpenFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string lock_path_for(const std::string& target) {
  const std::string folder = folder_of(target);
  return folder + name_that_fits(folder, target.substr(folder.size()), ".lock");
}

// The root file's read and write bits for each class of users that may
// write it, and nothing for the others: who may only read the root file
// could otherwise open the lock file and hold the lock for ever.
mode_t lock_mode_for(mode_t root_mode) {
  mode_t mode = 0;
  if (root_mode & S_IWUSR) mode |= root_mode & (S_IRUSR | S_IWUSR);
  if (root_mode & S_IWGRP) mode |= root_mode & (S_IRGRP | S_IWGRP);
  if (root_mode & S_IWOTH) mode |= root_mode & (S_IROTH | S_IWOTH);
  return mode;
}

// Makes the lock file with the root file's group (and owner, where this
// user may give it) and the mode lock_mode_for gives; a root file still to
// be made counts with the 0666 less the umask it will get. -1 with errno set
// when it cannot be made, EEXIST when another run made it first.
int create_lock_file(const std::string& path, const std::string& target) {
  struct stat root {};
  const bool root_exists = ::stat(target.c_str(), &root) == 0;
  const mode_t mode = lock_mode_for(root_exists ? root.st_mode : kNewFileMode);
  FileDescriptor fd(::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, mode));
  if (fd.get() < 0) return -1;
  if (root_exists) take_owner_of(fd.get(), root);
  // The umask is the installer's; the lock file's mode must not depend on it.
  (void)::fchmod(fd.get(), mode);
  return fd.release();
}

// The root file, open for writing, that a lock is taken for.
struct RootFile {
  FileDescriptor fd;
  struct stat status;
};

std::string not_a_writer(const std::string& path, uid_t owner) {
  return "lock file " + path + " belongs to " + user_name(owner) + ", who may not write the root file";
}

// Why an existing lock file cannot be used: what it is, when it is not a
// regular file, whose it is, when its owner may not write the root file,
// else the system's reason.
std::string cannot_open(const std::string& path, int failure, const std::optional<RootFile>& root) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) return "lock file " + path + " is not a regular file with a single link";
    if (root && !may_write(status.st_uid, root->fd.get(), root->status)) return not_a_writer(path, status.st_uid);
  }
  return "lock file " + path + " cannot be opened for writing: " + system_error_text(failure);
}

// Only a user who may write an existing root file takes part in the lock:
// anyone else's run would make a lock file that the file's writers cannot
// open, and then fail all the same. nullopt with the reason in `error` when
// it cannot be opened for writing.
std::optional<RootFile> open_root(const std::string& target, std::string& error) {
  RootFile root{FileDescriptor(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)), {}};
  if (root.fd.get() < 0 || ::fstat(root.fd.get(), &root.status) != 0) {
    error = system_error_text(errno);
    return std::nullopt;
  }
  return root;
}

// Only a folder that will not take the lock file lets a run go on without
// it.
bool folder_forbids(int error) { return error == EACCES || error == EPERM || error == EROFS || error == ENOENT; }

}  // namespace

RootFileLock::Outcome RootFileLock::acquire(const std::string& root_file, std::string& error,
                                            const std::function<void(const std::string&)>& waiting,
                                            std::chrono::milliseconds wait) {
  const std::optional<std::string> target = resolve_links(root_file, error);
  if (!target) return Outcome::failed;
  // No file can be written under such a name, so there is nothing to guard
  // and no lock file to leave in a folder it does not name.
  struct stat existing {};
  const bool root_exists = ::stat(target->c_str(), &existing) == 0;
  if (target->empty() || target->back() == '/' || (root_exists && S_ISDIR(existing.st_mode))) {
    return Outcome::not_needed;
  }
  // A root file still to be made may be made by anyone who may make the
  // lock file: its owner is then no stranger to it.
  std::optional<RootFile> root;
  if (root_exists && !(root = open_root(*target, error))) return Outcome::failed;
  const std::string path = lock_path_for(*target);
  // An existing lock file is used as it is: its mode, owner and group are
  // whoever made it chose. One that this user cannot open for writing is
  // still the one the others hold, so the run does not go on without it.
  FileDescriptor fd;
  for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
    fd = FileDescriptor(::open(path.c_str(), kOpenFlags));
    if (fd.get() >= 0) break;
    if (errno != ENOENT) {
      error = cannot_open(path, errno, root);
      return Outcome::failed;
    }
    fd = FileDescriptor(create_lock_file(path, *target));
    if (fd.get() >= 0 || errno == EEXIST) continue;  // made, or made by another run first
    const int failure = errno;
    if (folder_forbids(failure)) return Outcome::not_needed;
    error = "cannot make lock file " + path + ": " + system_error_text(failure);
    return Outcome::failed;
  }
  if (fd.get() < 0) {
    error = "cannot make lock file " + path + ": " + system_error_text(EEXIST);
    return Outcome::failed;
  }
  // A hard link planted here could lead to any file of this user's.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
    error = "lock file " + path + " is not a regular file with a single link";
    return Outcome::failed;
  }
  // Not waited on: its owner could hold it for ever, and no writer of the
  // root file could replace it in a folder that keeps others' files.
  if (root && !may_write(status.st_uid, root->fd.get(), root->status)) {
    error = not_a_writer(path, status.st_uid);
    return Outcome::failed;
  }
  // Polled rather than blocking, so the wait has an end; the step is short
  // next to a run, so a freed lock is taken up soon.
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = "cannot lock " + path + ": " + system_error_text(errno);
      return Outcome::failed;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= wait) {
      error = "another run held the lock on " + path + " for longer than " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s";
      return Outcome::timed_out;
    }
    if (!told && waited >= kQuietWait) {
      told = true;
      waiting(path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fd_ = std::move(fd);
  return Outcome::held;
}

}  // namespace drovane
