#include "file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "file_attributes.h"
#include "file_descriptor.h"
#include "paths.h"
#include "system_error_text.h"
#include "temporary_file_guard.h"
#include "temporary_files.h"

namespace drovane {
namespace {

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
