/*
 * Checks what a path names and reads regular files whole; read_file opens without blocking,
 * inspects the open descriptor with fstat, refuses special and oversized files, then reads in 64
 * KiB chunks up to the limit.
 */
#include "file_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "file_descriptor.h"
#include "system_error_text.h"

namespace drovane {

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
  // A failed stat, a missing file included, gives nullopt just as a regular file does.
  if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return std::nullopt;
  return not_regular(status.st_mode);
}

bool read_file(const std::string& path, std::string& content, std::string& error, size_t limit) {
  // Not waiting in open() for a FIFO's writer, nor taking a terminal: what
  // it is shows only once it is open.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  // fstat on the open descriptor judges the very file that will be read.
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
    // Asking for one byte past the room shows growth: limit 10, 8 read, room 2, wanted 3; three
    // bytes make 11 and fail with EFBIG.
    const size_t wanted = room < sizeof buffer ? room + 1 : sizeof buffer;
    const ssize_t n = ::read(fd.get(), buffer, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = system_error_text(errno);
      return false;
    }
    // A read of zero bytes is end of file, so content now holds the whole file.
    if (n == 0) return true;
    content.append(buffer, static_cast<size_t>(n));
    // Growth past the limit leaves content empty, with its memory given back.
    if (content.size() > limit) {
      content.clear();
      content.shrink_to_fit();
      error = system_error_text(EFBIG);
      return false;
    }
  }
}

}  // namespace drovane
