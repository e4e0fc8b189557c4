#include "temporary_file_guard.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drovane {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGXFSZ};

// Read by the handler, so only plain storage: the path is copied in before
// the guard is armed.
char g_path[PATH_MAX + 1];
volatile sig_atomic_t g_armed = 0;

void remove_and_die(int signal_number) {
  const int saved = errno;
  if (g_armed) ::unlink(g_path);
  // The signal is held back while its handler runs; once the handler
  // returns it ends the process with the default action, so the installer
  // sees the status it would have seen without us.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  errno = saved;
}

void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signal_number : kSignals) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_and_die;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

class HeldSignals {
 public:
  HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal_number : kSignals) sigaddset(&held, signal_number);
    ::sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~HeldSignals() {
    const int saved = errno;
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

int TemporaryFileGuard::create(std::string& pattern) {
  install_handlers();
  const HeldSignals held;
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fd;
  path_ = pattern;
  if (pattern.size() > PATH_MAX) return fd;  // no such file can have been made
  std::memcpy(g_path, pattern.c_str(), pattern.size() + 1);
  g_armed = 1;
  return fd;
}

TemporaryFileGuard::~TemporaryFileGuard() {
  const HeldSignals held;
  g_armed = 0;
}

int TemporaryFileGuard::commit(const std::string& target) {
  const HeldSignals held;
  const int result = ::rename(path_.c_str(), target.c_str());
  const int saved = errno;
  if (result == 0) g_armed = 0;
  errno = saved;
  return result;
}

}  // namespace drovane
