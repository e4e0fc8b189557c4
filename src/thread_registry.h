// Which threads may still run library code, for the teardown at unload and
// process exit: the receive threads, by their link's handles, the threads
// released by their own callbacks (nobody else waits for those until
// PDUDestruct or the library's end), and the application threads inside an
// export that works on the API (such an export may be waiting for a receive
// thread once its locks are released).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "receive_thread.h"

namespace velmora {

class ThreadRegistry {
 public:
  struct KeptThread {
    std::thread thread;
    std::shared_ptr<ReceiveThread::Control> control;
  };

  ThreadRegistry() = default;
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;
  // Only when nothing else runs library code; a thread still kept then is
  // left to run on.
  ~ThreadRegistry();

  // A receive thread for the key is about to start; throws std::bad_alloc.
  void enter(std::uint64_t key);
  // Called on the receive thread, first thing.
  static void mark_receive_thread() noexcept;
  // Called on the receive thread once its last callback has returned.
  void leave(std::uint64_t key) noexcept;
  bool running(std::uint64_t key) noexcept;

  // Called on the kept thread itself. Threads kept earlier that have ended
  // are joined on the way, so that a process that never destructs does not
  // gather them.
  void keep(KeptThread kept) noexcept;
  // Waits for the kept threads but the calling one.
  void join_kept() noexcept;
  // The calling thread, when it is kept, ends the process from its callback
  // (exit() there): it never comes back to be waited for.
  void let_own_thread_go() noexcept;

  // An application thread entered or left an export that works on the API.
  void call_began() noexcept { calls_.fetch_add(1, std::memory_order_acq_rel); }
  void call_ended() noexcept { calls_.fetch_sub(1, std::memory_order_acq_rel); }

  // True while a thread other than the caller may run library code: a
  // receive thread, or an application thread inside an export.
  bool others_inside() noexcept;

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> running_;
  std::vector<KeptThread> kept_;
  std::atomic<int> calls_{0};
};

// Joins the thread and gives back its hold on the library.
void join_and_release(std::thread& thread, ReceiveThread::Control& control) noexcept;

}  // namespace velmora
