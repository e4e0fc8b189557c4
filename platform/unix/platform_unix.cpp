#include "../platform.h"

#include "utf8.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace velmora::platform {

namespace {

// The loader's text for its last failure on this thread, if it kept one.
std::string loader_error(std::string fallback) {
  const char* text = dlerror();
  return text ? std::string(text) : std::move(fallback);
}

}  // namespace

LibraryHandle open_library(const std::string& file_name, std::string* error) {
  LibraryHandle library = dlopen(file_name.c_str(), RTLD_LAZY);
  if (!library && error) *error = loader_error(file_name + ": cannot be loaded");
  return library;
}

void* find_symbol(LibraryHandle library, const char* name, std::string* error) {
  if (!library) return nullptr;
  // Clears an earlier failure, so that what is read below is this look-up's.
  dlerror();
  void* address = dlsym(library, name);
  // A name found with a null address leaves dlerror() empty.
  if (!address && error) *error = loader_error(std::string(name) + ": the address is null");
  return address;
}

void close_library(LibraryHandle library) {
  if (library) dlclose(library);
}

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_env_unicode(const char* name) {
  auto value = get_env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool set_env(const char* name, const char* value) {
  return (value ? setenv(name, value, 1) : unsetenv(name)) == 0;
}

std::tm local_time(std::time_t time) {
  std::tm result{};
  localtime_r(&time, &result);
  return result;
}

namespace {

int open_flags(FileMode mode) {
  switch (mode) {
    case FileMode::Read: return O_RDONLY;
    case FileMode::Append: return O_WRONLY | O_APPEND | O_CREAT;
    case FileMode::Overwrite: return O_WRONLY | O_TRUNC | O_CREAT;
  }
  return O_RDONLY;
}

const char* stream_mode(FileMode mode) {
  switch (mode) {
    case FileMode::Read: return "r";
    case FileMode::Append: return "a";
    case FileMode::Overwrite: return "w";
  }
  return "r";
}

OpenedFile refused(int error) { return {nullptr, std::generic_category().message(error)}; }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

OpenedFile open_regular_file(const std::filesystem::path& path, FileMode mode, FinalLink link) {
  // O_NONBLOCK only guards the open (a FIFO would wait there for its other
  // end); O_NOCTTY keeps a terminal from becoming the controlling one.
  int flags = open_flags(mode) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
  Descriptor fd(::open(path.c_str(), flags, 0666));
  if (fd.get() < 0) return refused(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return refused(errno);
  // Checked on what was opened, so nothing can be swapped in after the check.
  if (!S_ISREG(status.st_mode)) return {nullptr, "not a regular file"};
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) return refused(errno);
  std::FILE* file = ::fdopen(fd.get(), stream_mode(mode));
  if (!file) return refused(errno);
  fd.release();
  return {FilePtr(file), {}};
}

std::optional<std::filesystem::path> default_log_directory() {
  auto home = get_env_unicode("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".local/share/velmora";
}

std::filesystem::path fallback_log_path() { return "/tmp/velmora.log"; }

void set_current_thread_name(const char* name) {
  char truncated[16] = {};
  std::strncpy(truncated, name, sizeof truncated - 1);
  pthread_setname_np(pthread_self(), truncated);
}

namespace {

// Under the time-sharing policies the scale maps onto nice values:
// 99 is -20, 0 is 19.
int nice_for(int priority) {
  return static_cast<int>(std::trunc((1.0 - priority / 99.0) * 39.0)) - 20;
}

}  // namespace

bool set_current_thread_priority(int priority) {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return false;
  switch (policy) {
    case SCHED_OTHER:
    case SCHED_BATCH: {
      param.sched_priority = 0;
      if (pthread_setschedparam(pthread_self(), policy, &param) != 0) return false;
      int nice = nice_for(priority);
      if (nice < -20 || nice > 19) return false;
      auto tid = static_cast<id_t>(syscall(SYS_gettid));
      return setpriority(PRIO_PROCESS, tid, nice) == 0;
    }
    case SCHED_FIFO:
    case SCHED_RR: {
      if (priority < sched_get_priority_min(policy) || priority > sched_get_priority_max(policy)) return false;
      param.sched_priority = priority;
      return pthread_setschedparam(pthread_self(), policy, &param) == 0;
    }
    default:
      return false;  // idle and deadline policies take no priority
  }
}

}  // namespace velmora::platform
