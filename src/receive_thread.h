// A connected link's receive thread: it turns every event of the link's CAN
// channel into an event item on the link's event queue, where the first
// callback of link, module or API level learns of it. It shares nothing with
// the link but the event channel, and ends when that channel is closed (the
// link went off the bus or was released) or when it has fallen so far
// behind that events were lost.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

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
  // Lets the thread go without waiting for it: it ends by itself once its
  // event channel is closed.
  ~ReceiveThread();

  // Waits for the thread to end. The text of the failure that ended it
  // abnormally, if any.
  std::optional<std::string> join();

 private:
  // Written by the thread before it ends, read after join.
  using Failure = std::optional<std::string>;

  ReceiveThread(std::thread thread, std::shared_ptr<Failure> failure)
      : thread_(std::move(thread)), failure_(std::move(failure)) {}

  std::thread thread_;
  std::shared_ptr<Failure> failure_;
};

}  // namespace velmora
