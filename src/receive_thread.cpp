#include "receive_thread.h"

#include <exception>
#include <utility>
#include <vector>

#include "can_event_item.h"
#include "event_queue.h"
#include "logging.h"
#include "message_format.h"
#include "platform.h"

namespace velmora {

namespace {

using Received = fendrel::Result<fendrel::CanChannelEvent, fendrel::RecvError>;

// Events handed to the event queue at once, at most.
constexpr std::size_t BATCH = 64;

bool is_error(const Received& received, fendrel::RecvErrorKind kind) {
  return !received.ok() && received.error().kind == kind;
}

// Events were overwritten before this thread took them: the receiver goes on
// with the oldest one still held, and the application is told once.
void report_lost(UNUM32 h_mod, UNUM32 h_cll, uint64_t missed) {
  VLOG_WARN("Receive thread for hMod={} hCll={} fell behind the bus: {} events lost", h_mod, h_cll, missed);
  announce_data_lost(h_mod, h_cll);
}

void receive_loop(fendrel::CanEventReceiver& receiver, UNUM32 h_mod, UNUM32 h_cll,
                  const std::atomic<bool>& stop) {
  ItemBlockCache blocks;
  std::vector<EventItemPtr> batch;
  batch.reserve(BATCH);
  for (;;) {
    // The receiver looks for a while before it sleeps, so frames close
    // together are taken without waking this thread each time.
    Received event = receiver.recv();
    // What is already waiting goes to the queue together, under one lock
    // of the store that the application takes items from as long as no
    // callback is due.
    while (event.ok()) {
      batch.push_back(event_item(*event, &blocks));
      if (batch.size() == BATCH) break;
      event = receiver.try_recv();
    }
    queue_events(h_mod, h_cll, batch, &stop);
    batch.clear();
    if (stop.load(std::memory_order_acquire)) return;
    if (event.ok() || is_error(event, fendrel::RecvErrorKind::Empty)) continue;
    if (!is_error(event, fendrel::RecvErrorKind::Lagged)) return;  // closed
    report_lost(h_mod, h_cll, event.error().missed);
    if (stop.load(std::memory_order_acquire)) return;
  }
}

}  // namespace

ReceiveThread ReceiveThread::start(fendrel::CanEventReceiver receiver, UNUM32 h_mod, UNUM32 h_cll) {
  auto control = std::make_shared<Control>();
  std::string name = format("CAN RX Thread for hMod={} hCll={}", h_mod, h_cll);
  std::thread thread([receiver = std::move(receiver), control, name = std::move(name), h_mod, h_cll]() mutable {
    platform::set_current_thread_name(name.c_str());
    try {
      receive_loop(receiver, h_mod, h_cll, control->stop);
    } catch (const std::exception& error) {
      control->failure = error.what();
    } catch (...) {
      control->failure = "unknown exception";
    }
  });
  return ReceiveThread(std::move(thread), std::move(control));
}

ReceiveThread::~ReceiveThread() { join(); }

std::optional<std::string> ReceiveThread::join() {
  if (!thread_.joinable()) return std::nullopt;
  if (thread_.get_id() == std::this_thread::get_id()) {
    control_->stop.store(true, std::memory_order_release);
    thread_.detach();
    return std::nullopt;
  }
  thread_.join();
  return control_->failure;
}

}  // namespace velmora
