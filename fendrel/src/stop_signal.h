// A one-shot stop signal. Raising it and releasing the sending side both read
// as "stop". The receiving side polls it, or sleeps on it for a while and is
// woken early by the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace fendrel {

class StopSender;
class StopReceiver;
std::pair<StopSender, StopReceiver> stop_signal();

namespace detail {
struct StopState {
  std::atomic<bool> raised{false};
  std::mutex mutex;
  std::condition_variable changed;

  void raise() noexcept {
    raised.store(true, std::memory_order_release);
    // Under the mutex, so a sleeper between its check and its wait is
    // already waiting.
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }
};
}  // namespace detail

class StopSender {
 public:
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) = delete;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { raise(); }

  void raise() noexcept {
    if (state_) state_->raise();
  }

 private:
  friend std::pair<StopSender, StopReceiver> stop_signal();
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopReceiver {
 public:
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&&) = delete;
  StopReceiver(const StopReceiver&) = delete;
  StopReceiver& operator=(const StopReceiver&) = delete;

  // True once the signal was raised or its sender is gone. Never waits.
  bool stop_requested() const noexcept { return !state_ || state_->raised.load(std::memory_order_acquire); }

  // Sleeps until the deadline or the stop, whichever comes first; true when
  // stopped.
  template <class Clock, class Duration>
  bool sleep_until(std::chrono::time_point<Clock, Duration> deadline) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_until(lock, deadline, [&] { return state_->raised.load(std::memory_order_acquire); });
  }

 private:
  friend std::pair<StopSender, StopReceiver> stop_signal();
  explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

inline std::pair<StopSender, StopReceiver> stop_signal() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace fendrel
