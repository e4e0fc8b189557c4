#include "receive_thread.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "can_event_item.h"
#include "event_queue.h"
#include "message_format.h"
#include "platform.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;
using Received = fendrel::Result<fendrel::CanChannelEvent, fendrel::RecvError>;

// How long the thread keeps looking for the next event before it sleeps.
// While frames come closer together than this, the reader thread never has
// to wake it (a system call per frame), and the next frame is handled
// without a wake-up delay; on a quiet bus it costs this much CPU per burst.
constexpr auto POLL_BEFORE_SLEEP = std::chrono::microseconds(20);

// Events handed to the event queue at once, at most.
constexpr std::size_t BATCH = 64;

bool is_empty(const Received& received) {
  return !received.ok() && received.error().kind == fendrel::RecvErrorKind::Empty;
}

Received next_event(fendrel::CanEventReceiver& receiver) {
  Received received = receiver.try_recv();
  if (!is_empty(received)) return received;
  const auto until = Clock::now() + POLL_BEFORE_SLEEP;
  do {
    std::this_thread::yield();
    received = receiver.try_recv();
    if (!is_empty(received)) return received;
  } while (Clock::now() < until);
  return receiver.recv();
}

void receive_loop(fendrel::CanEventReceiver& receiver, UNUM32 h_mod, UNUM32 h_cll) {
  ItemBlockCache blocks;
  std::vector<EventItemPtr> batch;
  batch.reserve(BATCH);
  for (;;) {
    Received event = next_event(receiver);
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
