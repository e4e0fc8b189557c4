// Ends the test process when something does not come back: a deadlock
// would otherwise hold the whole test run until its timeout. The bound only
// tells a hang from a slow machine (qemu, Wine, a busy host); it times
// nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::testing {

class HangWatch {
 public:
  HangWatch(std::string what, std::chrono::seconds bound)
      : watcher_([this, what = std::move(what), bound] {
          std::unique_lock lock(mutex_);
          if (done_changed_.wait_for(lock, bound, [this] { return done_; })) return;
          std::fprintf(stderr, "HANG: %s did not return\n", what.c_str());
          std::fflush(stderr);
          std::_Exit(3);
        }) {}
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;
  ~HangWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    watcher_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace velmora::testing
