#include "thread_registry.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform.h"

namespace velmora {

namespace {

// A plain flag, so that no thread-local object needs destroying.
thread_local bool on_receive_thread = false;

}  // namespace

void join_and_release(std::thread& thread, ReceiveThread::Control& control) noexcept {
  thread.join();
  platform::release_library_hold(std::exchange(control.hold, nullptr));
}

ThreadRegistry::~ThreadRegistry() {
  // Joinable threads would end the process from their destructors.
  for (KeptThread& k : kept_) {
    if (k.thread.joinable()) k.thread.detach();
  }
}

void ThreadRegistry::enter(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  running_.push_back(key);
}

void ThreadRegistry::mark_receive_thread() noexcept { on_receive_thread = true; }

void ThreadRegistry::leave(std::uint64_t key) noexcept {
  std::lock_guard lock(mutex_);
  auto found = std::find(running_.begin(), running_.end(), key);
  if (found != running_.end()) running_.erase(found);
}

bool ThreadRegistry::running(std::uint64_t key) noexcept {
  std::lock_guard lock(mutex_);
  return std::find(running_.begin(), running_.end(), key) != running_.end();
}

void ThreadRegistry::keep(KeptThread kept) noexcept {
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

void ThreadRegistry::join_kept() noexcept {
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

void ThreadRegistry::let_own_thread_go() noexcept {
  std::lock_guard lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  for (auto k = kept_.begin(); k != kept_.end(); ++k) {
    if (k->thread.get_id() != self) continue;
    k->thread.detach();
    kept_.erase(k);
    return;
  }
}

bool ThreadRegistry::others_inside() noexcept {
  if (calls_.load(std::memory_order_acquire) != 0) return true;
  std::lock_guard lock(mutex_);
  // A receive thread that ends the process from its callback has not left.
  const std::size_t own = on_receive_thread ? 1 : 0;
  return running_.size() > own;
}

}  // namespace velmora
