#include "receive_thread.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "event_queue.h"
#include "kept_at_process_end.h"
#include "logging.h"
#include "message_format.h"
#include "platform.h"
#include "receive_loop.h"
#include "text.h"

namespace velmora {

namespace {

std::uint64_t thread_key(UNUM32 h_mod, UNUM32 h_cll) { return (std::uint64_t{h_mod} << 32) | h_cll; }

void join_and_release(std::thread& thread, ReceiveThread::Control& control) noexcept {
  thread.join();
  platform::release_library_hold(std::exchange(control.hold, nullptr));
}

// The receive threads that may still run a callback, by their link's
// handles, and the threads released by their own callbacks, which nobody
// else waits for until PDUDestruct or unload. Made by the first
// PDUConstruct, after the store of event queues, so that it goes before the
// store at unload.
class ThreadRegistry {
 public:
  struct KeptThread {
    std::thread thread;
    std::shared_ptr<ReceiveThread::Control> control;
  };

  // Not run at the end of a Windows process, where the kept threads are
  // gone already and one may have died holding the lock.
  ~ThreadRegistry() { join_kept(); }

  // Throws std::bad_alloc.
  void enter(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    running_.push_back(key);
  }
  void leave(std::uint64_t key) noexcept {
    std::lock_guard lock(mutex_);
    auto found = std::find(running_.begin(), running_.end(), key);
    if (found != running_.end()) running_.erase(found);
  }
  bool running(std::uint64_t key) noexcept {
    std::lock_guard lock(mutex_);
    return std::find(running_.begin(), running_.end(), key) != running_.end();
  }

  // Called on the kept thread itself. Threads kept earlier that have ended
  // are joined on the way, so that a process that never destructs does not
  // gather them.
  void keep(KeptThread kept) noexcept {
    std::lock_guard lock(mutex_);
    // An ended thread takes this lock no more: it is joined under it.
    for (auto k = kept_.begin(); k != kept_.end();) {
      if (!k->control->ended.load(std::memory_order_acquire)) {
        ++k;
        continue;
      }
      join_and_release(k->thread, *k->control);
      k = kept_.erase(k);
    }
    try {
      kept_.push_back(std::move(kept));
    } catch (...) {
      // No memory left to keep it: it runs on unwaited.
      kept.thread.detach();
    }
  }

  void join_kept() noexcept {
    std::vector<KeptThread> taken;
    try {
      std::lock_guard lock(mutex_);
      const std::thread::id self = std::this_thread::get_id();
      auto others = std::partition(kept_.begin(), kept_.end(),
                                   [self](const KeptThread& k) { return k.thread.get_id() == self; });
      taken.reserve(static_cast<std::size_t>(kept_.end() - others));
      std::move(others, kept_.end(), std::back_inserter(taken));
      kept_.erase(others, kept_.end());
    } catch (...) {
      return;  // no memory left: they are left to the next call
    }
    // Outside the lock: a thread that has not ended yet takes it once more.
    for (KeptThread& k : taken) join_and_release(k.thread, *k.control);
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> running_;
  std::vector<KeptThread> kept_;
};

ThreadRegistry& registry() {
  static KeptAtProcessEnd<ThreadRegistry> threads;
  return threads.value;
}

void log_failure(const std::optional<std::string>& failure) noexcept {
  if (!failure) return;
  try {
    VLOG_ERROR("Failed to join thread: {}", fendrel::debug_quoted(*failure));
  } catch (...) {
  }
}

}  // namespace

ReceiveThread ReceiveThread::start(fendrel::CanEventReceiver receiver, UNUM32 h_mod, UNUM32 h_cll) {
  auto control = std::make_shared<Control>();
  std::string name = format("CAN RX Thread for hMod={} hCll={}", h_mod, h_cll);
  // The queue of the link as it is now: one created later for the same
  // handles belongs to another link.
  const uint64_t generation = link_queue_generation(h_mod, h_cll);
  const std::uint64_t key = thread_key(h_mod, h_cll);
  ThreadRegistry& threads = registry();
  threads.enter(key);
  control->hold = platform::hold_this_library();
  try {
    std::thread thread([receiver = std::move(receiver), control, name = std::move(name), h_mod, h_cll, generation,
                        key, &threads]() mutable {
      platform::set_current_thread_name(name.c_str());
      try {
        fendrel::CanEventReceiver owned = std::move(receiver);
        receive_loop(owned, h_mod, h_cll, generation, control->stop);
      } catch (const std::exception& error) {
        control->failure = error.what();
      } catch (...) {
        control->failure = "unknown exception";
      }
      // Its last callback has returned: the link's handles may be handed
      // out again.
      threads.leave(key);
      control->ended.store(true, std::memory_order_release);
    });
    return ReceiveThread(std::move(thread), std::move(control));
  } catch (...) {
    platform::release_library_hold(control->hold);
    threads.leave(key);
    throw;
  }
}

namespace {

// The innermost ReleasedThreads of the calling thread. A plain pointer, so
// that no thread-local object needs destroying.
thread_local ReleasedThreads* current_released = nullptr;

}  // namespace

ReceiveThread::~ReceiveThread() { release(false); }

void ReceiveThread::end() { release(true); }

void ReceiveThread::release(bool report_failure) noexcept {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Its callback released it: the thread delivers nothing more and ends
    // once that callback returns.
    control_->stop.store(true, std::memory_order_release);
    registry().keep({std::move(thread_), control_});
    return;
  }
  if (current_released && current_released->adopt(*this, report_failure)) return;
  join_and_release(thread_, *control_);
  if (report_failure) log_failure(control_->failure);
}

bool receive_thread_running(UNUM32 h_mod, UNUM32 h_cll) noexcept {
  return registry().running(thread_key(h_mod, h_cll));
}

void join_threads_released_by_callbacks() noexcept { registry().join_kept(); }

void prepare_receive_threads() noexcept { registry(); }

ReleasedThreads::ReleasedThreads() noexcept : outer_(current_released) { current_released = this; }

ReleasedThreads::~ReleasedThreads() {
  current_released = outer_;
  for (Held& held : threads_) {
    join_and_release(held.thread, *held.control);
    if (held.report_failure) log_failure(held.control->failure);
  }
}

bool ReleasedThreads::adopt(ReceiveThread& thread, bool report_failure) noexcept {
  try {
    threads_.push_back({std::thread(), thread.control_, report_failure});
  } catch (...) {
    return false;
  }
  threads_.back().thread = std::move(thread.thread_);
  return true;
}

}  // namespace velmora
