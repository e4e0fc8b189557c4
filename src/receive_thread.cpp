#include "receive_thread.h"

#include <exception>
#include <utility>

#include "can_event_item.h"
#include "event_queue.h"
#include "message_format.h"
#include "platform.h"

namespace velmora {

namespace {

void receive_loop(fendrel::CanEventReceiver& receiver, UNUM32 h_mod, UNUM32 h_cll) {
  for (;;) {
    auto event = receiver.recv();
    // Closed, or lagged: the events it missed are gone and are not
    // reported; a new connect starts a new thread.
    if (!event.ok()) return;
    queue_event(h_mod, h_cll, event_item(*event));
  }
}

}  // namespace

ReceiveThread ReceiveThread::start(fendrel::CanEventReceiver receiver, UNUM32 h_mod, UNUM32 h_cll) {
  auto failure = std::make_shared<Failure>();
  std::string name = format("CAN RX Thread for hMod={} hCll={}", h_mod, h_cll);
  std::thread thread([receiver = std::move(receiver), failure, name = std::move(name), h_mod, h_cll]() mutable {
    platform::set_current_thread_name(name.c_str());
    try {
      receive_loop(receiver, h_mod, h_cll);
    } catch (const std::exception& error) {
      *failure = error.what();
    } catch (...) {
      *failure = "unknown exception";
    }
  });
  return ReceiveThread(std::move(thread), std::move(failure));
}

ReceiveThread::~ReceiveThread() {
  if (thread_.joinable()) thread_.detach();
}

std::optional<std::string> ReceiveThread::join() {
  if (thread_.joinable()) thread_.join();
  return *failure_;
}

}  // namespace velmora
