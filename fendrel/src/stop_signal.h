// A one-shot stop signal. The receiving side only polls it; raising it and
// releasing the sending side both read as "stop".
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace fendrel {

class StopSender;
class StopReceiver;
std::pair<StopSender, StopReceiver> stop_signal();

class StopSender {
 public:
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) = delete;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { raise(); }

  void raise() noexcept {
    if (flag_) flag_->store(true, std::memory_order_release);
  }

 private:
  friend std::pair<StopSender, StopReceiver> stop_signal();
  explicit StopSender(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

class StopReceiver {
 public:
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&&) = delete;
  StopReceiver(const StopReceiver&) = delete;
  StopReceiver& operator=(const StopReceiver&) = delete;

  // True once the signal was raised or its sender is gone. Never waits.
  bool stop_requested() const noexcept { return !flag_ || flag_->load(std::memory_order_acquire); }

 private:
  friend std::pair<StopSender, StopReceiver> stop_signal();
  explicit StopReceiver(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

inline std::pair<StopSender, StopReceiver> stop_signal() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return {StopSender(flag), StopReceiver(flag)};
}

}  // namespace fendrel
