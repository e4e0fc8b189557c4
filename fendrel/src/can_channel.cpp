/*
 * Opens one CAN channel as two driver handles and manages their life: a primary handle for bus
 * parameters and bus on or off, and a read handle that a reader thread owns while the channel is
 * on the bus. open configures both handles under PendingHandle guards, so they stay open only when
 * every step succeeds. bus_on puts both handles on the bus, creates a stop signal and an event
 * broadcast channel, starts the reader and waits until it holds the read handle; bus_off_locked
 * undoes this in reverse order. Where both locks are held, primary is locked before read.
 */
#include "can_channel.h"

#include <future>

#include "log.h"
#include "read_thread.h"

namespace fendrel {

namespace {

constexpr uint32_t IOCTL_TIMER_SCALE = 6;
constexpr uint32_t IOCTL_LOCAL_TXECHO = 32;

constexpr int32_t OPEN_ACCEPT_VIRTUAL = 0x20;
constexpr int32_t OPEN_REQUIRE_INIT = 0x80;
constexpr int32_t OPEN_NO_INIT_SHARED_RX = 0x140;  // no init access, shared reception
constexpr int32_t OPEN_CAN_FD = 0x400;

// Init access and the no-init shared-reception flags exclude each other; CAN FD and virtual
// acceptance are ORed on top. For example, CAN FD with init access and no virtual channels gives
// 0x400 | 0x80 = 0x480.
int32_t open_flags(bool can_fd, bool accept_virtual, bool init_access) {
  return (can_fd ? OPEN_CAN_FD : 0) | (init_access ? OPEN_REQUIRE_INIT : OPEN_NO_INIT_SHARED_RX) |
         (accept_virtual ? OPEN_ACCEPT_VIRTUAL : 0);
}

// A driver handle opened during CanChannel::open, closed again unless the
// channel takes it over.
class PendingHandle {
 public:
  PendingHandle(const FendrelDll& dll, int32_t handle) : dll_(&dll), handle_(handle) {}
  PendingHandle(const PendingHandle&) = delete;
  PendingHandle& operator=(const PendingHandle&) = delete;
  // A null dll_ marks a handle already taken, so a successful open closes nothing here.
  ~PendingHandle() {
    if (dll_) dll_->fdrClose(handle_);  // the result does not matter on this path
  }
  int32_t get() const { return handle_; }
  // Disarms the guard; from here the caller owns the handle.
  int32_t take() {
    dll_ = nullptr;
    return handle_;
  }

 private:
  const FendrelDll* dll_;
  int32_t handle_;
};

}  // namespace

Result<CanChannel> CanChannel::open(int32_t channel, bool can_fd, bool accept_virtual, bool no_init_access,
                                    bool no_standard_ids, bool no_extended_ids, uint32_t timer_scale) {
  // The process-wide binding stays locked for the whole open.
  if (Result<void> bound = initialize_library(); !bound) return std::move(bound).error();
  auto binding = FENDREL().lock();
  const FendrelDll& dll = **binding;

  // A negative result is a driver status, not a handle.
  int32_t primary_handle = dll.fdrOpenChannel(channel, open_flags(can_fd, accept_virtual, !no_init_access));
  if (primary_handle < 0) return dll.error_for(primary_handle);
  PendingHandle primary(dll, primary_handle);
  // Each early return runs the guards' destructors, closing every handle opened so far.
  if (auto r = dll.set_io_ctl_u32(primary.get(), IOCTL_TIMER_SCALE, timer_scale); !r) return std::move(r).error();
  if (auto r = dll.set_io_ctl_u32(primary.get(), IOCTL_LOCAL_TXECHO, 0); !r) return std::move(r).error();

  // The read handle never asks for init access.
  int32_t read_handle = dll.fdrOpenChannel(channel, open_flags(can_fd, accept_virtual, false));
  if (read_handle < 0) return dll.error_for(read_handle);
  PendingHandle read(dll, read_handle);  // closed before `primary` on failure
  if (auto r = dll.set_io_ctl_u32(read.get(), IOCTL_TIMER_SCALE, timer_scale); !r) return std::move(r).error();
  if (auto r = dll.set_io_ctl_u32(read.get(), IOCTL_LOCAL_TXECHO, 0); !r) return std::move(r).error();

  // The shared copy serves every later call except set_local_tx_echo. It is made before either
  // take, so a throw here still closes both handles.
  auto copy = std::make_shared<const FendrelDll>(dll.copy());
  int32_t read_taken = read.take();
  return CanChannel(std::move(copy), primary.take(), read_taken, no_standard_ids, no_extended_ids);
}

CanChannel::CanChannel(std::shared_ptr<const FendrelDll> dll, int32_t primary_handle, int32_t read_handle,
                       bool no_standard_ids, bool no_extended_ids)
    : dll_(std::move(dll)),
      primary_(std::make_unique<velmora::PoisonMutex<Primary>>(std::in_place, Primary{primary_handle, {}, {}, {}})),
      read_handle_(std::make_shared<velmora::PoisonMutex<int32_t>>(std::in_place, read_handle)),
      no_standard_ids_(no_standard_ids),
      no_extended_ids_(no_extended_ids) {}

// A moved-from channel keeps a null primary_, which the destructor checks before doing anything.
CanChannel::CanChannel(CanChannel&& other) noexcept
    : dll_(std::move(other.dll_)),
      primary_(std::move(other.primary_)),
      read_handle_(std::move(other.read_handle_)),
      no_standard_ids_(other.no_standard_ids_),
      no_extended_ids_(other.no_extended_ids_) {}

CanChannel::~CanChannel() {
  if (!primary_) return;  // moved from
  try {
    // Going off the bus first stops and joins the reader, so no thread still uses the read handle
    // when it is closed.
    if (Result<void> off = bus_off(); !off) {
      log(LogLevel::Error,
          [&] { return "Failed to take CanChannel off-bus during drop: " + debug_string(off.error()); });
    }
    // Both locks in the usual order (primary, then read), though nobody else
    // can reach the channel any more; the read handle is closed first.
    auto primary = primary_->lock();
    auto read = read_handle_->lock();
    if (int32_t status = dll_->fdrClose(*read); status != 0) {
      log(LogLevel::Error, [&] {
        return "Failed to close read handle during drop: " + debug_string(dll_->error_for(status));
      });
    }
    if (int32_t status = dll_->fdrClose(primary->handle); status != 0) {
      log(LogLevel::Error, [&] {
        return "Failed to close primary handle during drop: " + debug_string(dll_->error_for(status));
      });
    }
  } catch (...) {
    // A destructor reports nothing; only a failing log sink can get here.
  }
}

Result<void> CanChannel::set_bus_params(int32_t rate) {
  auto primary = primary_->lock();
  // Only identifiers -9 to -1 reach the driver.
  if (rate < -9 || rate > -1) return FendrelError{STATUS_INVALID_ARGUMENT, "Invalid bitrate!"};
  int32_t status = dll_->fdrSetBusParams(primary->handle, rate, 0, 0, 0, 0, 0);
  // A status saying the parameters are already set counts as success.
  if (status != 0 && status != STATUS_ALREADY_SET) return dll_->error_for(status);
  return {};
}

Result<void> CanChannel::set_bus_params_fd(int32_t arbitration, int32_t data) {
  auto primary = primary_->lock();
  return dll_->set_bus_params_fd(primary->handle, arbitration, data);
}

Result<void> CanChannel::set_local_tx_echo(bool on) {
  // While the reader runs it holds this lock, so try_lock fails; a poisoned lock is refused as
  // well.
  auto read = read_handle_->try_lock();
  if (!read || read->was_poisoned()) {
    return FendrelError{STATUS_STATE_CONFLICT, "Can't change setting while read thread is running"};
  }
  // This one call goes through the process-wide binding.
  auto binding = FENDREL().lock();
  return (*binding)->set_io_ctl_u32(**read, IOCTL_LOCAL_TXECHO, on ? 1 : 0);
}

Result<CanEventReceiver> CanChannel::bus_on() {
  auto primary = primary_->lock();
  // Already on the bus: the new receiver sees only events published from now on.
  if (primary->read_thread) {
    if (primary->event_sender) return primary->event_sender->subscribe();
    return FendrelError{STATUS_STATE_CONFLICT, "No event channel exists, try go bus off and bus on again"};
  }
  if (int32_t status = dll_->fdrBusOn(primary->handle); status != 0) return dll_->error_for(status);

  // The reader fulfils this promise once it holds the read handle.
  std::promise<void> holding_read_handle;
  std::future<void> reader_ready = holding_read_handle.get_future();
  // The receiver is kept outside the block so the read lock is released before the wait below; the
  // reader needs that lock to fulfil the promise.
  std::optional<CanEventReceiver> receiver;
  {
    auto read = read_handle_->lock();
    if (int32_t status = dll_->fdrBusOn(*read); status != 0) return dll_->error_for(status);

    auto [stop_sender, stop_receiver] = stop_signal();
    auto [event_sender, first_receiver] = broadcast_channel<CanChannelEvent>(EVENT_CHANNEL_CAPACITY);
    // The reader gets the shared read-handle mutex and its own copy of the event sender.
    Result<std::thread> thread = start_read_thread(ReaderContext{dll_, read_handle_, event_sender,
                                                                 std::move(stop_receiver), no_standard_ids_,
                                                                 no_extended_ids_, std::move(holding_read_handle)});
    if (!thread) {
      // Leave the channel as it was before: off the bus on both handles.
      dll_->fdrBusOff(*read);
      dll_->fdrBusOff(primary->handle);
      return std::move(thread).error();
    }
    // The three parts are stored only after the thread started, so they are present together or
    // not at all.
    primary->read_thread.emplace(std::move(thread).value());
    primary->event_sender.emplace(std::move(event_sender));
    primary->stop_sender.emplace(std::move(stop_sender));
    receiver.emplace(std::move(first_receiver));
  }
  // Return only once the reader holds the read handle, so that from here on
  // the channel is on the bus for set_local_tx_echo too. A reader that ended
  // before taking it (it cannot fail otherwise) breaks the promise and the
  // wait ends all the same.
  reader_ready.wait();
  return std::move(*receiver);
}

Result<void> CanChannel::bus_off() {
  auto primary = primary_->lock();
  return bus_off_locked(*primary);
}

Result<void> CanChannel::bus_off_locked(Primary& primary) {
  // The stop is raised before the join so the reader can end; the sender is dropped so receivers
  // can see the channel close once the reader's copy goes too.
  if (primary.stop_sender) {
    primary.stop_sender->raise();
    primary.stop_sender.reset();
  }
  primary.event_sender.reset();
  if (primary.read_thread) {
    // The read lock is taken only after the join, because the running reader holds it.
    if (primary.read_thread->joinable()) primary.read_thread->join();
    primary.read_thread.reset();
  }
  auto read = read_handle_->lock();
  if (int32_t status = dll_->fdrBusOff(*read); status != 0) return dll_->error_for(status);
  if (int32_t status = dll_->fdrBusOff(primary.handle); status != 0) return dll_->error_for(status);
  return {};
}

uint64_t CanChannel::read_timer(int32_t handle) const {
  uint32_t time = 0;
  // A failed read returns 0, the same value as a timer that reads 0.
  if (dll_->qzReadTimer(handle, &time) != 0) return 0;
  return time;
}

}  // namespace fendrel
