// A connected link's receive thread: it turns every event of the link's CAN
// channel into an event item on the link's event queue, where the first
// callback of link, module or API level learns of it. It shares nothing with
// the link but the event channel, and ends when that channel is closed (the
// link went off the bus or was released). A receiver that fell behind skips
// what it missed, says so, and goes on.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel_event.h"
#include "velmora/pdu_api.h"

namespace velmora {

class ReceiveThread {
 public:
  // Starts "CAN RX Thread for hMod={} hCll={}" on the receiver. Throws
  // std::system_error when the platform cannot create the thread; the
  // receiver is then released.
  static ReceiveThread start(fendrel::CanEventReceiver receiver, UNUM32 h_mod, UNUM32 h_cll);

  ReceiveThread(ReceiveThread&&) noexcept = default;
  ReceiveThread& operator=(ReceiveThread&&) = delete;
  ReceiveThread(const ReceiveThread&) = delete;
  ReceiveThread& operator=(const ReceiveThread&) = delete;
  // Ends the thread as join() does: nothing of it runs once the export that
  // released it returns, except on the thread itself. While a
  // ReleasedThreads of this thread exists, the wait is left to it.
  ~ReceiveThread();

  // Waits for the thread to end, once its event channel is closed. Called
  // on the thread itself (by an export that its event callback called), it
  // cannot wait: the thread then ends as soon as that callback returns and
  // delivers nothing more. The text of the failure that ended it
  // abnormally, if any.
  std::optional<std::string> join();

 private:
  // Shared with the running thread.
  struct Control {
    // Set when the thread's own callback released the thread.
    std::atomic<bool> stop{false};
    // Written by the thread before it ends, read after join.
    std::optional<std::string> failure;
  };

  // Ends the thread without waiting when it is the calling thread; true
  // then.
  bool release_if_current() noexcept;

  ReceiveThread(std::thread thread, std::shared_ptr<Control> control)
      : thread_(std::move(thread)), control_(std::move(control)) {}

  std::thread thread_;
  std::shared_ptr<Control> control_;
};

// The receive threads released on this thread while it exists, waited for
// when it goes. An export that releases links declares one before it takes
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
  // Takes the thread over; false when it cannot (no memory left).
  bool adopt(std::thread& thread) noexcept;

  std::vector<std::thread> threads_;
  ReleasedThreads* outer_;
};

}  // namespace velmora
