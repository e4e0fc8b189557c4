// A bounded multi-consumer broadcast channel.
//
// Every receiver gets its own copy of every value published after it was
// created. Publishing never waits: the values live in a ring (the capacity
// rounded up to a power of two) and the newest value takes the slot of the
// oldest, also from receivers that have not taken it yet; such a receiver's
// next receive reports how many values it missed and then goes on with the
// oldest one still held. Once the last sender is gone, receivers take what is
// left and then see the channel closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "result.h"

namespace fendrel {

enum class RecvErrorKind : uint8_t {
  Lagged,  // values were overwritten before this receiver took them
  Closed,  // no sender is left and every value has been taken
  Empty,   // nothing to take right now (try_recv only)
  Timeout  // nothing came within the wait (recv_for only)
};

struct RecvError {
  RecvErrorKind kind;
  uint64_t missed = 0;  // for Lagged: how many values were lost

  bool operator==(const RecvError&) const = default;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastShared {
  explicit BroadcastShared(std::size_t capacity) {
    std::size_t size = 1;
    while (size < capacity) size <<= 1;
    ring = std::make_unique<T[]>(size);
    ring_size = size;
  }

  std::mutex mutex;
  std::condition_variable available;
  std::unique_ptr<T[]> ring;
  std::size_t ring_size = 0;
  uint64_t tail = 0;  // position of the next value to publish
  std::size_t senders = 1;
  std::size_t receivers = 1;
  std::size_t waiting = 0;  // receivers blocked in recv

  T& slot(uint64_t position) { return ring[static_cast<std::size_t>(position & (ring_size - 1))]; }
};

}  // namespace detail

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity);

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() { release(); }

  // Publishes a copy of value to every receiver. False, with nothing kept,
  // when no receiver exists.
  bool send(const T& value) {
    bool wake = false;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->receivers == 0) return false;
      shared_->slot(shared_->tail) = value;
      ++shared_->tail;
      wake = shared_->waiting > 0;
    }
    if (wake) shared_->available.notify_all();
    return true;
  }

  // A receiver of the values published from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    return BroadcastReceiver<T>(shared_, shared_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastShared<T>> shared) : shared_(std::move(shared)) {}

  void release() {
    if (!shared_) return;
    bool closed = false;
    {
      std::lock_guard lock(shared_->mutex);
      closed = --shared_->senders == 0;
    }
    if (closed) shared_->available.notify_all();
    shared_.reset();
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : shared_(std::move(other.shared_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // Waits for the next value.
  Result<T, RecvError> recv() {
    std::unique_lock lock(shared_->mutex);
    for (;;) {
      if (auto taken = take(); taken.ok() || taken.error().kind != RecvErrorKind::Empty) return taken;
      ++shared_->waiting;
      shared_->available.wait(lock);
      --shared_->waiting;
    }
  }

  // Waits at most `timeout` for the next value.
  template <class Rep, class Period>
  Result<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(shared_->mutex);
    for (;;) {
      if (auto taken = take(); taken.ok() || taken.error().kind != RecvErrorKind::Empty) return taken;
      ++shared_->waiting;
      auto status = shared_->available.wait_until(lock, deadline);
      --shared_->waiting;
      if (status == std::cv_status::timeout) {
        auto taken = take();
        if (!taken.ok() && taken.error().kind == RecvErrorKind::Empty) return RecvError{RecvErrorKind::Timeout};
        return taken;
      }
    }
  }

  // Takes the next value if there is one, without waiting.
  Result<T, RecvError> try_recv() {
    std::lock_guard lock(shared_->mutex);
    return take();
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> shared, uint64_t next)
      : shared_(std::move(shared)), next_(next) {}

  // Called with the mutex held.
  Result<T, RecvError> take() {
    auto& s = *shared_;
    if (next_ == s.tail) {
      return RecvError{s.senders == 0 ? RecvErrorKind::Closed : RecvErrorKind::Empty};
    }
    uint64_t oldest = s.tail > s.ring_size ? s.tail - s.ring_size : 0;
    if (next_ < oldest) {
      uint64_t missed = oldest - next_;
      next_ = oldest;
      return RecvError{RecvErrorKind::Lagged, missed};
    }
    return Result<T, RecvError>(s.slot(next_++));
  }

  void release() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->receivers;
    }
    shared_.reset();
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
  uint64_t next_ = 0;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::BroadcastShared<T>>(capacity);
  return {BroadcastSender<T>(shared), BroadcastReceiver<T>(shared, 0)};
}

}  // namespace fendrel
