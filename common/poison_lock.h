// Locks that remember a failed holder.
//
// A guard whose scope is left by an exception, or whose holder calls
// poison(), marks its lock poisoned; every later holder sees the flag and
// decides what to do (most exports answer PDU_ERR_FCT_FAILED, a few use the
// data as it is). The lock itself keeps working either way.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "brief_mutex.h"

namespace velmora {

class PoisonFlag {
 public:
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void poison() noexcept { poisoned_.store(true, std::memory_order_release); }
  void clear() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> poisoned_{false};
};

// Holds a lock of type Lock (std::unique_lock or std::shared_lock) on a
// PoisonFlag-carrying owner and gives access to the guarded value.
template <class T, class Lock>
class PoisonGuard {
 public:
  PoisonGuard(Lock lock, T& value, PoisonFlag& flag)
      : lock_(std::move(lock)), value_(&value), flag_(&flag),
        was_poisoned_(flag.is_poisoned()), exceptions_(std::uncaught_exceptions()) {}
  PoisonGuard(PoisonGuard&& other) noexcept
      : lock_(std::move(other.lock_)), value_(other.value_), flag_(other.flag_),
        was_poisoned_(other.was_poisoned_), exceptions_(other.exceptions_) {
    other.flag_ = nullptr;
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  PoisonGuard& operator=(PoisonGuard&&) = delete;

  ~PoisonGuard() {
    if (flag_ && std::uncaught_exceptions() > exceptions_) flag_->poison();
  }

  // True when an earlier holder failed while holding the lock.
  bool was_poisoned() const noexcept { return was_poisoned_; }
  // Marks the lock poisoned for every later holder.
  void poison() noexcept {
    if (flag_) flag_->poison();
  }

  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }
  T* get() const noexcept { return value_; }

 private:
  Lock lock_;
  T* value_;
  PoisonFlag* flag_;
  bool was_poisoned_;
  int exceptions_;
};

// A mutex that owns the value it guards.
template <class T>
class PoisonMutex {
 public:
  using Guard = PoisonGuard<T, std::unique_lock<BriefMutex>>;

  PoisonMutex() = default;
  template <class... Args>
  explicit PoisonMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Holders keep the lock for a short while (see BriefMutex).
  Guard lock() { return Guard(std::unique_lock(mutex_), value_, flag_); }
  // Empty when another holder has the lock right now.
  std::optional<Guard> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return std::optional<Guard>(std::in_place, std::move(lock), value_, flag_);
  }

  bool is_poisoned() const noexcept { return flag_.is_poisoned(); }
  void poison() noexcept { flag_.poison(); }
  void clear_poison() noexcept { flag_.clear(); }

 private:
  BriefMutex mutex_;
  PoisonFlag flag_;
  T value_{};
};

// A reader-writer lock that owns the value it guards.
template <class T>
class PoisonRwLock {
 public:
  using WriteGuard = PoisonGuard<T, std::unique_lock<std::shared_mutex>>;
  using ReadGuard = PoisonGuard<T, std::shared_lock<std::shared_mutex>>;

  WriteGuard write() { return WriteGuard(std::unique_lock(mutex_), value_, flag_); }
  ReadGuard read() { return ReadGuard(std::shared_lock(mutex_), value_, flag_); }

  bool is_poisoned() const noexcept { return flag_.is_poisoned(); }
  void poison() noexcept { flag_.poison(); }
  void clear_poison() noexcept { flag_.clear(); }

 private:
  std::shared_mutex mutex_;
  PoisonFlag flag_;
  T value_{};
};

}  // namespace velmora
