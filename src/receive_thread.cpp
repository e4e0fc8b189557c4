#include "receive_thread.h"

#include <exception>
#include <utility>
#include <vector>

#include "event_queue.h"
#include "logging.h"
#include "message_format.h"
#include "platform.h"
#include "receive_loop.h"

namespace velmora {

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
