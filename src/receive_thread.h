// A connected link's receive thread: it turns every event of the link's CAN
// channel into an event item on the link's event queue, where the first
// callback of link, module or API level learns of it. It shares nothing with
// the link but the event channel, and ends when that channel is closed (the
// link went off the bus or was released). A receiver that fell behind skips
// what it missed, says so, and goes on.
//
// Nothing waits for a receive thread while it holds a lock of the API: the
// exports that end threads (disconnect, release) hand them to a
// ReleasedThreads, which waits once the locks are released, so a callback
// that calls any export meanwhile gets its answer. A thread released by its
// own callback cannot wait for itself: it is kept aside and waited for by
// PDUDestruct and at unload.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel_event.h"
#include "platform.h"
#include "velmora/pdu_api.h"

namespace velmora {

class ReceiveThread {
 public:
  // Starts "CAN RX Thread for hMod={} hCll={}" on the receiver, queueing to
  // the link queue of that generation. Throws std::system_error when the
  // platform cannot create the thread; the receiver is then released.
  static ReceiveThread start(fendrel::CanEventReceiver receiver, UNUM32 h_mod, UNUM32 h_cll,
                             std::uint64_t generation);

  ReceiveThread(ReceiveThread&&) noexcept = default;
  ReceiveThread& operator=(ReceiveThread&&) = delete;
  ReceiveThread(const ReceiveThread&) = delete;
  ReceiveThread& operator=(const ReceiveThread&) = delete;
  // Ends the thread as end() does, without reporting a failure.
  ~ReceiveThread();

  // No callback starts on the thread any more (the one running now
  // finishes): a teardown of the link has begun, and waits only for that
  // one. What still comes is queued all the same. resume() undoes it, for a
  // teardown that failed before the link went off the bus.
  void silence() noexcept { control_->silenced.store(true, std::memory_order_release); }
  void resume() noexcept { control_->silenced.store(false, std::memory_order_release); }

  // Lets the thread end, once its event channel is closed, and has it
  // waited for: by the calling thread's ReleasedThreads when there is one
  // (after the export's locks are released), else here. The failure that
  // ended it abnormally, if any, is logged once it has been waited for.
  // Called on the thread itself (by an export that its event callback
  // called), the thread calls no callback any more and ends once that
  // callback has returned and the closed channel is drained; PDUDestruct
  // waits for it.
  void end();

  // Shared with the running thread.
  struct Control {
    // Set once a teardown of the link has begun: no callback starts.
    std::atomic<bool> silenced{false};
    // Written by the thread before it ends, read after join.
    std::optional<std::string> failure;
    // Set by the thread once its last callback has returned.
    std::atomic<bool> ended{false};
    // Keeps the library loaded while the thread runs; given back by the
    // thread that waits for it.
    platform::LibraryHold hold = nullptr;
  };

 private:
  friend class ReleasedThreads;

  void release(bool report_failure) noexcept;

  ReceiveThread(std::thread thread, std::shared_ptr<Control> control)
      : thread_(std::move(thread)), control_(std::move(control)) {}

  std::thread thread_;
  std::shared_ptr<Control> control_;
};

// The receive threads released on this thread while it exists, waited for
// when it goes. An export that ends threads declares one before it takes
// the API lock: the threads end after the locks are released, so a callback
// that calls an export meanwhile finishes, and before the export returns.
class ReleasedThreads {
 public:
  ReleasedThreads() noexcept;
  ReleasedThreads(const ReleasedThreads&) = delete;
  ReleasedThreads& operator=(const ReleasedThreads&) = delete;
  ~ReleasedThreads();

 private:
  friend class ReceiveThread;
  struct Held {
    std::thread thread;
    std::shared_ptr<ReceiveThread::Control> control;
    bool report_failure;
  };
  // Takes the thread over; false when it cannot (no memory left).
  bool adopt(ReceiveThread& thread, bool report_failure) noexcept;

  std::vector<Held> threads_;
  ReleasedThreads* outer_;
};

// True while a receive thread started for these handles may still run a
// callback: a link handle is not handed out again before, so that an old
// callback never reaches a new link.
bool receive_thread_running(UNUM32 h_mod, UNUM32 h_cll) noexcept;

// Waits for the threads that their own callbacks released, but the calling
// thread (a callback that destructs the API); nothing of them runs once it
// returns.
void join_threads_released_by_callbacks() noexcept;

}  // namespace velmora
