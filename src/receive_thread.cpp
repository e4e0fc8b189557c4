/*
 * Starts a link's receive thread and decides who waits for it once it is released. start registers
 * the handle pair in the thread registry and takes a library hold before the thread exists, and
 * undoes both if creation throws. The thread body runs the receive loop, keeps any exception's
 * text as the failure, leaves the registry and only then sets ended. release joins on the spot,
 * hands the thread to the calling thread's innermost ReleasedThreads, or, on the receive thread
 * itself, silences it and parks it in the registry. ReleasedThreads nest through a thread-local
 * pointer and join what they adopted when destroyed.
 */
#include "receive_thread.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "library_state.h"
#include "logging.h"
#include "message_format.h"
#include "platform.h"
#include "receive_loop.h"
#include "text.h"
#include "thread_registry.h"

namespace velmora {

namespace {

// The module handle fills the high 32 bits and the link handle the low 32, so each pair has its
// own key: hMod=1, hCll=2 gives 0x0000000100000002.
std::uint64_t thread_key(UNUM32 h_mod, UNUM32 h_cll) { return (std::uint64_t{h_mod} << 32) | h_cll; }

ThreadRegistry& registry() { return library_state().threads; }

void log_failure(const std::optional<std::string>& failure) noexcept {
  if (!failure) return;
  try {
    VLOG_ERROR("Failed to join thread: {}", fendrel::debug_quoted(*failure));
  } catch (...) {
  }
}

}  // namespace

ReceiveThread ReceiveThread::start(fendrel::CanEventReceiver receiver, UNUM32 h_mod, UNUM32 h_cll,
                                   std::uint64_t generation) {
  auto control = std::make_shared<Control>();
  std::string name = format("CAN RX Thread for hMod={} hCll={}", h_mod, h_cll);
  const std::uint64_t key = thread_key(h_mod, h_cll);
  ThreadRegistry& threads = registry();
  // Entered before the thread is created, so receive_thread_running is already true when start
  // returns and stays true until the body's leave.
  threads.enter(key);
  control->hold = platform::hold_this_library();
  try {
    std::thread thread([receiver = std::move(receiver), control, name = std::move(name), h_mod, h_cll, generation,
                        key, &threads]() mutable {
      platform::set_current_thread_name(name.c_str());
      ThreadRegistry::mark_receive_thread();
      try {
        // Moving the receiver into a local inside the try destroys it when that block ends, before
        // leave and ended below, also when receive_loop throws.
        fendrel::CanEventReceiver owned = std::move(receiver);
        receive_loop(owned, h_mod, h_cll, generation, control->silenced);
      } catch (const std::exception& error) {
        control->failure = error.what();
      } catch (...) {
        control->failure = "unknown exception";
      }
      // Its last callback has returned: the link's handles may be handed
      // out again.
      threads.leave(key);
      // The release store pairs with the acquire load in ThreadRegistry::keep, which joins a kept
      // thread only once it sees ended; it comes last, so nothing but returning follows it.
      control->ended.store(true, std::memory_order_release);
    });
    return ReceiveThread(std::move(thread), std::move(control));
  } catch (...) {
    // Undone in reverse order of start's own steps, then the system_error goes on to the caller.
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
  // A moved-from or already released object holds no joinable thread, so a second end() or the
  // destructor after end() does nothing.
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Its callback released it: the thread calls no callback any more and
    // ends once that callback has returned and the channel is drained.
    silence();
    registry().keep({std::move(thread_), control_});
    return;
  }
  // When adopt fails for lack of memory, the thread is joined here instead, under whatever locks
  // the caller holds.
  if (current_released && current_released->adopt(*this, report_failure)) return;
  join_and_release(thread_, *control_);
  // The failure is read only after the join, which orders the thread's write of it before this
  // read.
  if (report_failure) log_failure(control_->failure);
}

bool receive_thread_running(UNUM32 h_mod, UNUM32 h_cll) noexcept {
  return registry().running(thread_key(h_mod, h_cll));
}

void join_threads_released_by_callbacks() noexcept { registry().join_kept(); }

// Pushes this instance on a per-thread stack; outer_ keeps the previous innermost, so block-scoped
// nesting restores it in reverse order.
ReleasedThreads::ReleasedThreads() noexcept : outer_(current_released) { current_released = this; }

ReleasedThreads::~ReleasedThreads() {
  // Unlinked before joining, so release no longer hands threads to an instance that is busy
  // joining its own.
  current_released = outer_;
  for (Held& held : threads_) {
    join_and_release(held.thread, *held.control);
    if (held.report_failure) log_failure(held.control->failure);
  }
}

bool ReleasedThreads::adopt(ReceiveThread& thread, bool report_failure) noexcept {
  try {
    // The entry goes in with an empty thread, so the only step that can throw, growing the vector,
    // comes before the thread is moved out; on failure the caller still owns it.
    threads_.push_back({std::thread(), thread.control_, report_failure});
  } catch (...) {
    return false;
  }
  threads_.back().thread = std::move(thread.thread_);
  return true;
}

}  // namespace velmora
