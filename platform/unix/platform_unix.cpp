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

namespace velmora::platform {

LibraryHandle open_library(const std::string& file_name) {
  return dlopen(file_name.c_str(), RTLD_LAZY);
}

void* find_symbol(LibraryHandle library, const char* name) {
  return library ? dlsym(library, name) : nullptr;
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

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  // "e": close-on-exec, so that a child process of the application does not
  // inherit the log file.
  std::string with_cloexec = std::string(mode) + "e";
  return std::fopen(path.c_str(), with_cloexec.c_str());
}

std::FILE* open_log_in_shared_folder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                        0666);
  if (fd < 0) return nullptr;
  struct stat status {};
  int error = 0;
  if (::fstat(fd, &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;  // a FIFO with a reader or a device planted under the name
  } else if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    error = errno;  // writes to a regular file never wait; the flag only had to guard the open
  } else if (std::FILE* file = ::fdopen(fd, "a")) {
    return file;
  } else {
    error = errno;
  }
  ::close(fd);
  errno = error;
  return nullptr;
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
