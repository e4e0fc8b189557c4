// A mutex for locks that are held for a few instructions at a time.
//
// Taking and releasing a free lock is one atomic instruction each, inline,
// with no call into the thread library. A thread that finds it taken tries
// again a few times before it sleeps: sleeping costs it a wake-up, and the
// holder a system call to wake it, both far longer than the wait. The holder
// makes that call only when someone sleeps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmora {

class BriefMutex {
 public:
  void lock() {
    if (!try_lock()) lock_contended();
  }
  bool try_lock() {
    std::uint32_t expected = FREE;
    return state_.compare_exchange_strong(expected, HELD, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(FREE, std::memory_order_release) == HELD_WITH_SLEEPERS) wake_one();
  }

 private:
  static constexpr std::uint32_t FREE = 0;
  static constexpr std::uint32_t HELD = 1;
  static constexpr std::uint32_t HELD_WITH_SLEEPERS = 2;
  static constexpr int SPIN_ATTEMPTS = 40;
  static constexpr int SPIN_PAUSES = 16;

  [[gnu::noinline]] void lock_contended() {
    for (int attempt = 0; attempt < SPIN_ATTEMPTS; ++attempt) {
      for (int i = 0; i < SPIN_PAUSES; ++i) __builtin_ia32_pause();
      if (state_.load(std::memory_order_relaxed) == FREE && try_lock()) return;
    }
    // Whoever takes it from here on says that someone may sleep, so that its
    // release wakes one sleeper; a sleeper woken needlessly tries again. The
    // sleepers' mutex is held from the look at the state to the wait, so a
    // release in between cannot wake before the sleeper waits.
    std::unique_lock sleeping(sleepers_);
    while (state_.exchange(HELD_WITH_SLEEPERS, std::memory_order_acquire) != FREE) woken_.wait(sleeping);
  }

  [[gnu::noinline]] void wake_one() {
    std::lock_guard sleeping(sleepers_);
    woken_.notify_one();
  }

  std::atomic<std::uint32_t> state_{FREE};
  // Only for threads that sleep, and for the release that wakes them.
  std::mutex sleepers_;
  std::condition_variable woken_;
};

}  // namespace velmora
