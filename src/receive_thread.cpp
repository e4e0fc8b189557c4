#include "receive_thread.h"

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "can_event_item.h"
#include "event_queue.h"
#include "item_block_pool.h"
#include "logging.h"
#include "message_format.h"
#include "platform.h"

namespace velmora {

namespace {

// Events handed to the event queue at once, at most.
constexpr std::size_t BATCH = 64;

// Events were overwritten before this thread took them: the receiver goes on
// with the oldest one still held, and the application is told once.
void report_lost(UNUM32 h_mod, UNUM32 h_cll, uint64_t generation, uint64_t missed) {
  VLOG_WARN("Receive thread for hMod={} hCll={} fell behind the bus: {} events lost", h_mod, h_cll, missed);
  announce_data_lost(h_mod, h_cll, generation);
}

void receive_loop(fendrel::CanEventReceiver& receiver, UNUM32 h_mod, UNUM32 h_cll, uint64_t generation,
                  const std::atomic<bool>& stop) {
  ItemBlockCache blocks(pool_shard_of(h_mod, h_cll));
  // The receiver decodes straight into these: no event is built or copied
  // on the way to its item.
  std::array<fendrel::CanChannelEvent, BATCH> events;
  std::vector<EventItemPtr> batch;
  batch.reserve(BATCH);
  for (;;) {
    // The receiver looks for a while before it sleeps, so frames close
    // together are taken without waking this thread each time. What is
    // already waiting comes along and goes to the link's queue together,
    // under one hold of the queue's lock as long as no callback is due.
    const fendrel::RecvBatch taken = receiver.recv_batch(events);
    for (std::size_t i = 0; i < taken.count; ++i) batch.push_back(event_item(events[i], &blocks));
    queue_events(h_mod, h_cll, batch, &stop, generation);
    batch.clear();
    if (stop.load(std::memory_order_acquire)) return;
    if (!taken.stopped || taken.stopped->kind == fendrel::RecvErrorKind::Empty) continue;
    if (taken.stopped->kind != fendrel::RecvErrorKind::Lagged) return;  // closed
    report_lost(h_mod, h_cll, generation, taken.stopped->missed);
    if (stop.load(std::memory_order_acquire)) return;
  }
}

}  // namespace

ReceiveThread ReceiveThread::start(fendrel::CanEventReceiver receiver, UNUM32 h_mod, UNUM32 h_cll) {
  auto control = std::make_shared<Control>();
  std::string name = format("CAN RX Thread for hMod={} hCll={}", h_mod, h_cll);
  // The queue of the link as it is now: one created later for the same
  // handles belongs to another link.
  const uint64_t generation = link_queue_generation(h_mod, h_cll);
  std::thread thread([receiver = std::move(receiver), control, name = std::move(name), h_mod, h_cll,
                      generation]() mutable {
    platform::set_current_thread_name(name.c_str());
    try {
      receive_loop(receiver, h_mod, h_cll, generation, control->stop);
    } catch (const std::exception& error) {
      control->failure = error.what();
    } catch (...) {
      control->failure = "unknown exception";
    }
  });
  return ReceiveThread(std::move(thread), std::move(control));
}

namespace {

// The innermost ReleasedThreads of the calling thread. A plain pointer, so
// that no thread-local object needs destroying.
thread_local ReleasedThreads* current_released = nullptr;

}  // namespace

ReceiveThread::~ReceiveThread() {
  if (!thread_.joinable() || release_if_current()) return;
  if (current_released && current_released->adopt(thread_)) return;
  thread_.join();
}

bool ReceiveThread::release_if_current() noexcept {
  if (thread_.get_id() != std::this_thread::get_id()) return false;
  // Its callback released it: the thread delivers nothing more and ends
  // once that callback returns.
  control_->stop.store(true, std::memory_order_release);
  thread_.detach();
  return true;
}

std::optional<std::string> ReceiveThread::join() {
  if (!thread_.joinable() || release_if_current()) return std::nullopt;
  thread_.join();
  return control_->failure;
}

ReleasedThreads::ReleasedThreads() noexcept : outer_(current_released) { current_released = this; }

ReleasedThreads::~ReleasedThreads() {
  current_released = outer_;
  for (std::thread& thread : threads_) thread.join();
}

bool ReleasedThreads::adopt(std::thread& thread) noexcept {
  try {
    threads_.push_back(std::move(thread));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velmora
