#include "receive_thread.h"

#include <exception>
#include <utility>
#include <vector>

#include "can_event_item.h"
#include "event_queue.h"
#include "message_format.h"
#include "platform.h"

namespace velmora {

namespace {

using Received = fendrel::Result<fendrel::CanChannelEvent, fendrel::RecvError>;

// Events handed to the event queue at once, at most.
constexpr std::size_t BATCH = 64;

bool is_empty(const Received& received) {
  return !received.ok() && received.error().kind == fendrel::RecvErrorKind::Empty;
}

void receive_loop(fendrel::CanEventReceiver& receiver, UNUM32 h_mod, UNUM32 h_cll) {
  ItemBlockCache blocks;
  std::vector<EventItemPtr> batch;
  batch.reserve(BATCH);
  for (;;) {
    // The receiver looks for a while before it sleeps, so frames close
    // together are taken without waking this thread each time.
    Received event = receiver.recv();
    // What is already waiting goes to the queue together, under one lock
    // of the store that the application takes items from.
    while (event.ok()) {
      batch.push_back(event_item(*event, &blocks));
      if (batch.size() == BATCH) break;
      event = receiver.try_recv();
    }
    queue_events(h_mod, h_cll, batch);
    batch.clear();
    // Closed, or lagged: the events it missed are gone and are not
    // reported; a new connect starts a new thread.
    if (!event.ok() && !is_empty(event)) return;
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
