#include "setup_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "command_line.h"
#include "directories.h"
#include "file_descriptor.h"
#include "paths.h"

namespace drovane {
namespace {

constexpr const char* kDefaultLogPath = "/tmp/velmora/drovane.log";

// The installed log file; -1 until setup_logging succeeds. Stays open until
// the process ends.
int g_log_fd = -1;

const char* level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "[%Y-%m-%d][%H:%M:%S]", &local);
  return std::string(text, length);
}

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot take a line does not stop the run
    done += static_cast<size_t>(n);
  }
}

// The default log folder lies in the world-writable /tmp, where another user
// could have planted it, or a link or a FIFO in it, before an installer
// running as root appends to it. Only a real folder of our own (or root's)
// that no one else may write is used, and in it only a regular file reached
// without a symbolic link.
bool default_folder_is_trusted(const std::string& folder, std::string& error) {
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    error = std::system_category().message(errno);
    return false;
  }
  if (!S_ISDIR(status.st_mode) || (status.st_uid != ::geteuid() && status.st_uid != 0)) {
    error = "log folder " + folder + " is not a folder owned by this user";
    return false;
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = "log folder " + folder + " may be written by other users";
    return false;
  }
  return true;
}

// The default log, made 0644 whatever the umask: an installer run with
// umask 000 must not leave a log anyone may add lines to.
int open_default_log(const std::string& path, int flags) {
  constexpr mode_t kMode = 0644;
  const int made = ::open(path.c_str(), flags | O_CREAT | O_EXCL, kMode);
  if (made < 0) return errno == EEXIST ? ::open(path.c_str(), flags) : -1;
  (void)::fchmod(made, kMode);
  return made;
}

// Opened without waiting, so a FIFO with no reader fails at once instead of
// holding the installer forever.
bool open_log(const std::string& path, bool is_default, std::string& error) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  FileDescriptor fd(is_default ? open_default_log(path, kFlags | O_NOFOLLOW)
                               : ::open(path.c_str(), kFlags | O_CREAT, 0666));
  if (fd.get() < 0) {
    error = std::system_category().message(errno);
    return false;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    error = std::system_category().message(errno);
    return false;
  }
  if (is_default && !S_ISREG(status.st_mode)) {
    error = "not a regular file";
    return false;
  }
  // A log the installer named itself may be a pipe or a terminal on
  // purpose; its lines are then written as it takes them.
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags >= 0) (void)::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK);
  g_log_fd = fd.release();
  return true;
}

}  // namespace

bool setup_logging(std::string& log_path, std::string& error) {
  const auto configured = environment("PDU_API_SETUP_LOG");
  log_path = configured.value_or(kDefaultLogPath);
  const auto parent = parent_path(log_path);
  if (parent) {
    // The default folder is made writable by its owner alone whatever the
    // umask, or the check below would refuse it on every later run.
    std::string ignored;
    create_directories(*parent, ignored, configured ? 0777 : 0755);
  }
  if (!configured && !default_folder_is_trusted(*parent, error)) return false;
  return open_log(log_path, !configured, error);
}

void log(Level level, std::string_view message) {
  if (g_log_fd < 0 || level == Level::trace) return;
  std::string line = timestamp();
  line += "[drovane][";
  line += level_name(level);
  line += "] ";
  line += message;
  line += '\n';
  write_all(g_log_fd, line);
}

}  // namespace drovane
