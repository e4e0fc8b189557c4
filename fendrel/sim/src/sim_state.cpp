/*
 * Implements the simulated driver's state behind one process-wide Sim object: configured slots,
 * open handles with their receive and transmit queues, armed faults, a call record and a periodic
 * sender thread. Methods that touch shared state lock mutex_, while helpers such as find, deliver,
 * put_on_bus and the *_locked functions run with it already held. A channel number is a position
 * in plugged_ and a slot index a position in slots_, so unplugging or replugging shifts later
 * channel numbers. Written frames fan out through deliver_to_bus to on-bus handles of other slots
 * on the same bus; readers block on each handle's cv and control waiters on control_cv_.
 */
#include "sim_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform.h"

namespace fendrel_sim {

namespace {

// Indexed by the numeric value of Fn: function_name reads entry fn and function_by_name returns
// Fn(i) for entry i, so the order here follows the Fn enumerators and the count equals
// kFunctionCount.
constexpr const char* kFunctionNames[kFunctionCount] = {
    "fdrInitializeLibrary", "fdrUnloadLibrary", "fdrGetErrorText", "fdrGetVersionEx",
    "fdrGetNumberOfChannels", "fdrEnumHardwareEx", "fdrGetChannelData", "fdrOpenChannel",
    "fdrClose", "fdrIoCtl", "fdrSetBusOutputControl", "fdrGetBusOutputControl",
    "fdrSetBusParams", "fdrSetBusParamsFd", "fdrSetBusParamsTq", "fdrSetBusParamsFdTq",
    "fdrGetBusParamsTq", "fdrGetBusParamsFdTq", "fdrBusOn", "fdrBusOff", "fdrReadStatus",
    "fdrReadErrorCounters", "fdrWrite", "fdrWriteSync", "fdrWriteWait", "fdrRead",
    "fdrReadWait", "qzReadTimer"};

// Per-handle queue limits: a full receive queue drops each new frame and counts an overrun in
// deliver, and a full transmit queue makes an off-bus write fail with FDR_ERR_TXBUFOFL.
constexpr size_t kRxCapacity = 4096;
constexpr size_t kTxCapacity = 256;
// Every open flag that open accepts; any other bit makes open return FDR_ERR_PARAM.
constexpr int kKnownOpenFlags = FDR_OPEN_EXCLUSIVE | FDR_OPEN_ACCEPT_VIRTUAL | FDR_OPEN_SHARED_RX |
                                FDR_OPEN_REQUIRE_INIT | FDR_OPEN_NO_INIT | FDR_OPEN_CAN_FD;

// Built-in texts that error_text falls back to when set_error_text has stored no override; a
// status missing from both makes error_text fail with FDR_ERR_PARAM.
const std::map<int32_t, const char*>& default_texts() {
  static const std::map<int32_t, const char*> texts = {
      {FDR_OK, "No error"},
      {FDR_ERR_PARAM, "Error in parameter"},
      {FDR_ERR_NOMSG, "No messages available"},
      {FDR_ERR_NOTFOUND, "Specified channel not found"},
      {FDR_ERR_NOMEM, "Out of memory"},
      {FDR_ERR_TIMEOUT, "Timeout occurred"},
      {FDR_ERR_NOT_INITIALIZED, "Library not initialized"},
      {FDR_ERR_INVHANDLE, "Handle is invalid"},
      {FDR_ERR_TXBUFOFL, "Transmit buffer overflow"},
      {FDR_ERR_NOT_SUPPORTED, "Not supported by this channel"},
      {FDR_ERR_NO_ACCESS, "Init access is held by another handle"},
      {FDR_ERR_NO_INIT_ACCESS, "No init access, bus parameters unchanged"},
      {FDR_ERR_NOT_IMPLEMENTED, "Not implemented"},
      {FDR_ERR_HW_GONE, "The channel's hardware was removed"},
  };
  return texts;
}

// Predefined rates are negative codes: -1 to -9 select classic rates and -1000 to -1007 select FD
// data rates.
bool is_classic_rate(int32_t rate) { return rate >= -9 && rate <= -1; }
bool is_fd_rate(int32_t rate) { return rate >= -1007 && rate <= -1000; }

// Maps a rate code to bits per second by its distance from the start of its range, for example -2
// gives classic[1] = 500000 and -1002 gives fd[2] = 2000000; 0 or any other code gives 0.
uint32_t rate_bitrate(int32_t rate) {
  static const uint32_t classic[] = {1000000, 500000, 250000, 125000, 100000, 62000, 50000, 83000, 10000};
  static const uint32_t fd[] = {500000, 1000000, 2000000, 4000000, 8000000, 8000000, 8000000, 2000000};
  if (is_classic_rate(rate)) return classic[-rate - 1];
  if (is_fd_rate(rate)) return fd[-rate - 1000];
  return 0;
}

// Nominal timing for a predefined rate: 16 quanta from an 80 MHz clock.
fdrBusTiming timing_of_rate(int32_t rate) {
  // A zero or unknown rate returns an all-zero timing, which get_timing then reports. For 500000
  // bit/s the prescaler is 80000000 / (500000 * 16) = 10, and tq 16 equals 1 + 5 + 6 + 4, so the
  // result passes valid_timing.
  fdrBusTiming t{};
  t.bitrate = rate_bitrate(rate);
  if (t.bitrate == 0) return t;
  t.tq = 16;
  t.prop = 5;
  t.phase1 = 6;
  t.phase2 = 4;
  t.sjw = 1;
  t.prescaler = 80000000 / (t.bitrate * 16);
  return t;
}

// The quanta must add up: tq equals the sync quantum plus prop, phase1 and phase2, and sjw lies
// between 1 and phase2.
bool valid_timing(const fdrBusTiming& t) {
  return t.bitrate > 0 && t.prescaler > 0 && t.sjw > 0 && t.sjw <= t.phase2 && t.phase1 > 0 &&
         t.phase2 > 0 && t.tq == 1 + t.prop + t.phase1 + t.phase2;
}

// Classic frames carry 0 to 8 bytes; an FD handle may also use the larger FD sizes listed, so 9 or
// 10 bytes are refused even on FD.
bool valid_length(uint32_t length, bool fd) {
  if (length <= 8) return true;
  if (!fd) return false;
  return length == 12 || length == 16 || length == 20 || length == 24 || length == 32 ||
         length == 48 || length == 64;
}

// Reads the file named by FENDREL_SIM_CONFIG, or uses the default when the variable is unset or
// empty. The path bytes are passed as char8_t so the filesystem path treats them as UTF-8. A file
// that cannot be read or parsed is reported on stderr and yields an empty configuration with no
// channels, not the default.
Config initial_config() {
  auto path = velmora::platform::get_env("FENDREL_SIM_CONFIG");
  if (!path || path->empty()) return default_config();
  std::ifstream file(std::filesystem::path(reinterpret_cast<const char8_t*>(path->c_str())),
                     std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::string error = "cannot read the file";
  std::optional<Config> config;
  // parse_config runs only if the stream is still good after the read; otherwise error keeps its
  // preset text for the message below.
  if (file) config = parse_config(text.str(), error);
  if (config) return *config;
  std::fprintf(stderr, "fendrel sim: FENDREL_SIM_CONFIG %s: %s; no channels\n", path->c_str(),
               error.c_str());
  return Config{};
}

}  // namespace

// No range check: fn must be an enumerator below kFunctionCount.
const char* function_name(Fn fn) { return kFunctionNames[static_cast<size_t>(fn)]; }

// Exact, case-sensitive linear search; the index of the matching entry becomes the Fn.
std::optional<Fn> function_by_name(std::string_view name) {
  for (size_t i = 0; i < kFunctionCount; ++i) {
    if (name == kFunctionNames[i]) return static_cast<Fn>(i);
  }
  return std::nullopt;
}

Sim& Sim::instance() {
  // Never destroyed: a reader may still be blocked in the driver while the
  // process ends, and the periodic sender must not meet a dead object.
  static Sim* sim = new Sim();
  return *sim;
}

// Builds the startup configuration before taking the lock, then resets to it and starts the
// periodic sender if it has entries.
Sim::Sim() {
  Config config = initial_config();
  std::lock_guard lock(mutex_);
  reset_locked(config);
  start_periodic_locked();
}

// Consumes the fault armed for fn, if any, and returns its status for the caller to fail with; it
// takes no lock itself. FAIL_ALWAYS stays armed. FAIL_NTH counts down: with n = 3 the first two
// calls pass, the third returns the status and disarms. Any other mode fails once and disarms.
std::optional<int32_t> Sim::take_fault(Fn fn) {
  auto& fault = faults_[static_cast<size_t>(fn)];
  if (!fault) return std::nullopt;
  int32_t status = fault->status;
  switch (fault->mode) {
    case FSIM_FAIL_ALWAYS:
      return status;
    case FSIM_FAIL_NTH:
      if (--fault->n > 0) return std::nullopt;
      fault.reset();
      return status;
    default:
      fault.reset();
      return status;
  }
}

// --- Configuration ------------------------------------------------------

void Sim::close_all_locked() {
  // Marking each handle closed and notifying its cv wakes blocked readers and write_sync callers,
  // which hold their own shared_ptr and still see the handle after the map is cleared; control_cv_
  // wakes flood_wait and wait_reader.
  for (auto& [id, h] : handles_) {
    h->closed = true;
    h->cv.notify_all();
  }
  handles_.clear();
  control_cv_.notify_all();
}

// Replaces the whole state with config: every handle is closed, slots are rebuilt with fresh
// epochs, and plugged_ lists the plugged slots in slot order, so channel numbers start dense
// again. Faults, count override, ignores, call counts, the record and error texts are cleared, and
// pace_gone_reads_ goes back to on.
void Sim::reset_locked(const Config& config) {
  close_all_locked();
  config_ = config;
  slots_.clear();
  plugged_.clear();
  auto now = Clock::now();
  for (size_t i = 0; i < config.channels.size(); ++i) {
    Slot slot;
    slot.config = config.channels[i];
    slot.epoch = now;
    slots_.push_back(std::move(slot));
    if (config.channels[i].plugged) plugged_.push_back(static_cast<int>(i));
  }
  periodic_.clear();
  // Each periodic entry first fires one full period after the reset, with its sent count at zero.
  for (const auto& p : config.periodic) periodic_.push_back({p, now + std::chrono::milliseconds(p.period_ms), 0});
  // number_of_channels reports 0 until the next enumerate.
  last_enum_count_ = 0;
  count_override_.reset();
  faults_.fill(std::nullopt);
  pace_gone_reads_ = true;
  ignored_.fill(false);
  call_counts_.fill(0);
  record_.clear();
  error_texts_.clear();
}

void Sim::stop_periodic() {
  // The thread is moved out under the lock and joined after releasing it, because periodic_loop
  // needs mutex_ to wake and see periodic_stop_; joining while holding it would never return.
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    periodic_stop_ = true;
    periodic_cv_.notify_all();
    thread = std::move(periodic_thread_);
  }
  if (thread.joinable()) thread.join();
}

void Sim::start_periodic_locked() {
  // No thread runs for an empty periodic list, and a second start while one runs is ignored;
  // periodic_stop_ is cleared here so a thread stopped earlier can be replaced.
  if (periodic_.empty() || periodic_thread_.joinable()) return;
  periodic_stop_ = false;
  periodic_thread_ = std::thread([this] { periodic_loop(); });
}

// Runs on its own thread, holding mutex_ except while waiting. Each pass sends at most one frame
// per due entry, then sleeps until the earliest next time among unfinished entries, or until
// notified when all are finished.
void Sim::periodic_loop() {
  Lock lock(mutex_);
  while (!periodic_stop_) {
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& p : periodic_) {
      // count 0 means unlimited; otherwise an entry stops once sent reaches count.
      bool finished = p.config.count != 0 && p.sent >= p.config.count;
      if (finished) continue;
      if (p.next <= now) {
        Frame frame;
        frame.id = p.config.id;
        frame.flags = p.config.flags;
        frame.length = static_cast<uint32_t>(p.config.data.size());
        std::copy(p.config.data.begin(), p.config.data.end(), frame.data.begin());
        // Periodic frames have no source slot, so -1 reaches every on-bus handle on that bus, with
        // no echo and no peer answer.
        deliver_to_bus(p.config.bus, frame, -1);
        ++p.sent;
        // Keeps the schedule on its grid, but if the thread fell behind by more than a period it
        // restarts from now instead of sending a burst: with period 100, next 1000 and now 1350,
        // next becomes 1100, which is past, so it becomes 1450.
        p.next += std::chrono::milliseconds(p.config.period_ms);
        if (p.next < now) p.next = now + std::chrono::milliseconds(p.config.period_ms);
        // Lets control waiters on control_cv_ re-check after a delivery.
        control_cv_.notify_all();
      }
      if (p.config.count == 0 || p.sent < p.config.count) {
        if (!next || p.next < *next) next = p.next;
      }
    }
    if (next) {
      periodic_cv_.wait_until(lock, *next);
    } else {
      periodic_cv_.wait(lock);
    }
  }
}

// config_mutex_ keeps apply_config and add_periodic from interleaving their stop and restart of
// the sender. stop_periodic locks mutex_ itself, so it runs before mutex_ is locked here.
void Sim::apply_config(const Config& config) {
  std::lock_guard config_lock(config_mutex_);
  stop_periodic();
  std::lock_guard lock(mutex_);
  reset_locked(config);
  start_periodic_locked();
}

// Returns the new bus index, or FSIM_ERR_ARG for an empty or duplicate name. Adding a bus changes
// no slot or handle.
int32_t Sim::add_bus(const char* name, int32_t peer) {
  if (!name || !*name) return FSIM_ERR_ARG;
  std::lock_guard lock(mutex_);
  for (const auto& bus : config_.buses) {
    if (bus.name == name) return FSIM_ERR_ARG;
  }
  config_.buses.push_back({name, peer != 0});
  return static_cast<int32_t>(config_.buses.size()) - 1;
}

int32_t Sim::add_card(const CardConfig& card) {
  std::lock_guard lock(mutex_);
  config_.cards.push_back(card);
  return static_cast<int32_t>(config_.cards.size()) - 1;
}

int32_t Sim::add_channel(int32_t card, int32_t bus, uint32_t options, const char* name) {
  std::lock_guard lock(mutex_);
  if (card < 0 || card >= static_cast<int32_t>(config_.cards.size())) return FSIM_ERR_ARG;
  if (bus < 0 || bus >= static_cast<int32_t>(config_.buses.size())) return FSIM_ERR_ARG;
  if (options & ~static_cast<uint32_t>(FSIM_CHANNEL_FD | FSIM_CHANNEL_VIRTUAL)) return FSIM_ERR_ARG;
  ChannelConfig channel;
  channel.card = card;
  channel.bus = bus;
  channel.fd = (options & FSIM_CHANNEL_FD) != 0;
  channel.is_virtual = (options & FSIM_CHANNEL_VIRTUAL) != 0;
  channel.name = name ? name : default_channel_name(config_.channels.size());
  config_.channels.push_back(channel);
  Slot slot;
  slot.config = channel;
  slot.epoch = Clock::now();
  slots_.push_back(std::move(slot));
  plugged_.push_back(static_cast<int>(slots_.size()) - 1);
  return static_cast<int32_t>(slots_.size()) - 1;
}

// peer_answer reads the flag on each write, so the change applies to the next frame put on that
// bus.
int32_t Sim::set_peer(int32_t bus, int32_t on) {
  std::lock_guard lock(mutex_);
  if (bus < 0 || bus >= static_cast<int32_t>(config_.buses.size())) return FSIM_ERR_ARG;
  config_.buses[bus].peer = on != 0;
  return 0;
}

// Checks the entry before stopping the sender so a refused entry leaves the running thread alone.
// The entry joins both config_ and the live list, first fires one period from now, and its
// returned index is what periodic_sent takes.
int32_t Sim::add_periodic(const PeriodicConfig& periodic) {
  std::lock_guard config_lock(config_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (periodic.bus < 0 || periodic.bus >= static_cast<int32_t>(config_.buses.size())) return FSIM_ERR_ARG;
    if (periodic.period_ms == 0 || periodic.data.size() > 64) return FSIM_ERR_ARG;
  }
  stop_periodic();
  std::lock_guard lock(mutex_);
  config_.periodic.push_back(periodic);
  periodic_.push_back({periodic, Clock::now() + std::chrono::milliseconds(periodic.period_ms), 0});
  start_periodic_locked();
  return static_cast<int32_t>(periodic_.size()) - 1;
}

// Frames sent so far by the entry; reset_locked restarts every count at zero.
int64_t Sim::periodic_sent(int32_t index) {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= static_cast<int32_t>(periodic_.size())) return FSIM_ERR_ARG;
  return periodic_[index].sent;
}

int32_t Sim::slot_count() {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(slots_.size());
}

// Counts plugged slots only and ignores the count override that enumerate applies.
int32_t Sim::channel_count() {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(plugged_.size());
}

// Returns -1 when the slot exists but is unplugged.
int32_t Sim::channel_of_slot(int32_t slot) {
  std::lock_guard lock(mutex_);
  if (slot < 0 || slot >= static_cast<int32_t>(slots_.size())) return FSIM_ERR_ARG;
  return channel_of(slot);
}

// Removing the slot from plugged_ shifts later channels down: with plugged_ {0, 1, 2}, unplugging
// slot 1 leaves {0, 2} and slot 2 becomes channel 1. Its handles stay open but are marked gone and
// lose bus access, init access and queued transmits, and their waiters are woken so read and
// write_sync return FDR_ERR_HW_GONE.
int32_t Sim::unplug(int32_t slot) {
  std::lock_guard lock(mutex_);
  if (slot < 0 || slot >= static_cast<int32_t>(slots_.size())) return FSIM_ERR_ARG;
  auto it = std::find(plugged_.begin(), plugged_.end(), slot);
  if (it == plugged_.end()) return FSIM_ERR_ARG;
  plugged_.erase(it);
  for (auto& [id, h] : handles_) {
    if (h->slot != slot || h->gone) continue;
    h->gone = true;
    h->on_bus = false;
    h->init_access = false;
    h->tx.clear();
    h->cv.notify_all();
  }
  return 0;
}

// When on, read on a gone handle waits out its whole wait before reporting FDR_ERR_HW_GONE.
int32_t Sim::pace_gone_reads(bool on) {
  std::lock_guard lock(mutex_);
  pace_gone_reads_ = on;
  return 0;
}

// Puts an unplugged slot back at channel position at, or with at = -1 before the first plugged
// slot with a higher index so channels follow slot order: plugged_ {0, 2} and replug(1, -1) give
// {0, 1, 2}. The slot's timer restarts and its rates and timings are cleared. Handles already
// marked gone stay gone; only new opens use the slot.
int32_t Sim::replug(int32_t slot, int32_t at) {
  std::lock_guard lock(mutex_);
  if (slot < 0 || slot >= static_cast<int32_t>(slots_.size())) return FSIM_ERR_ARG;
  if (std::find(plugged_.begin(), plugged_.end(), slot) != plugged_.end()) return FSIM_ERR_ARG;
  if (at > static_cast<int32_t>(plugged_.size()) || at < -1) return FSIM_ERR_ARG;
  auto pos = at >= 0 ? plugged_.begin() + at
                     : std::find_if(plugged_.begin(), plugged_.end(), [slot](int s) { return s > slot; });
  plugged_.insert(pos, slot);
  Slot& s = slots_[slot];
  s.epoch = Clock::now();
  s.rate = s.data_rate = 0;
  s.timing.reset();
  s.data_timing.reset();
  return 0;
}

// Overrides the bytes that channel_data returns for any item number on this slot, up to 1024
// bytes; size 0 stores an empty value, so the later call succeeds with nothing copied.
int32_t Sim::set_item(int32_t slot, int32_t item, const void* bytes, uint32_t size) {
  if (size > 1024 || (size > 0 && !bytes)) return FSIM_ERR_ARG;
  std::lock_guard lock(mutex_);
  if (slot < 0 || slot >= static_cast<int32_t>(slots_.size())) return FSIM_ERR_ARG;
  auto* p = static_cast<const uint8_t*>(bytes);
  slots_[slot].item_bytes[item] = std::vector<uint8_t>(p, p + size);
  return 0;
}

// A nonzero status makes channel_data return it for that item right after channel lookup, before
// any other check; status 0 removes the failure.
int32_t Sim::fail_item(int32_t slot, int32_t item, int32_t status) {
  std::lock_guard lock(mutex_);
  if (slot < 0 || slot >= static_cast<int32_t>(slots_.size())) return FSIM_ERR_ARG;
  if (status == 0) {
    slots_[slot].item_fail.erase(item);
  } else {
    slots_[slot].item_fail[item] = status;
  }
  return 0;
}

// The override changes only what enumerate reports, and so what number_of_channels reports
// afterwards; opens still check the real plugged_ list.
int32_t Sim::override_count(bool enable, int32_t count) {
  std::lock_guard lock(mutex_);
  if (enable) {
    count_override_ = count;
  } else {
    count_override_.reset();
  }
  return 0;
}

// Arms or replaces the fault for one function name. FAIL_NTH needs n of at least 1 since
// take_fault counts n down to the failing call.
int32_t Sim::set_fault(std::string_view function, const Fault& fault) {
  auto fn = function_by_name(function);
  if (!fn) return FSIM_ERR_ARG;
  if (fault.mode != FSIM_FAIL_ONCE && fault.mode != FSIM_FAIL_ALWAYS && fault.mode != FSIM_FAIL_NTH) {
    return FSIM_ERR_ARG;
  }
  if (fault.mode == FSIM_FAIL_NTH && fault.n == 0) return FSIM_ERR_ARG;
  std::lock_guard lock(mutex_);
  faults_[static_cast<size_t>(*fn)] = fault;
  return 0;
}

int32_t Sim::clear_fault(std::string_view function) {
  auto fn = function_by_name(function);
  if (!fn) return FSIM_ERR_ARG;
  std::lock_guard lock(mutex_);
  faults_[static_cast<size_t>(*fn)].reset();
  return 0;
}

int32_t Sim::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.fill(std::nullopt);
  return 0;
}

// reset drops the override so error_text falls back to the built-in text. raw stores the bytes as
// given; otherwise error_text appends a terminating zero.
int32_t Sim::set_error_text(int32_t status, const void* bytes, uint32_t size, bool raw, bool reset) {
  std::lock_guard lock(mutex_);
  if (reset) {
    error_texts_.erase(status);
    return 0;
  }
  if (size > 0 && !bytes) return FSIM_ERR_ARG;
  auto* p = static_cast<const uint8_t*>(bytes);
  error_texts_[status] = {std::vector<uint8_t>(p, p + size), raw};
  return 0;
}

// --- Handles and delivery -----------------------------------------------

std::shared_ptr<Handle> Sim::find(int32_t handle) const {
  // Takes no lock: callers hold mutex_. Returns null for an unknown or closed id, since close
  // erases the entry.
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second;
}

// An uninitialized library is reported before a bad handle, and a bad handle before a removed
// channel.
int32_t Sim::check_live(const std::shared_ptr<Handle>& h) const {
  if (!initialized_) return FDR_ERR_NOT_INITIALIZED;
  if (!h) return FDR_ERR_INVHANDLE;
  if (h->gone) return FDR_ERR_HW_GONE;
  return FDR_OK;
}

// Channel numbers are positions in plugged_; -1 for a number outside it.
int Sim::slot_of_channel(int32_t channel) const {
  if (channel < 0 || channel >= static_cast<int32_t>(plugged_.size())) return -1;
  return plugged_[channel];
}

// Inverse of slot_of_channel, by linear search.
int Sim::channel_of(int slot) const {
  auto it = std::find(plugged_.begin(), plugged_.end(), slot);
  return it == plugged_.end() ? -1 : static_cast<int>(it - plugged_.begin());
}

// Microseconds since the slot's epoch divided by the handle's timer_scale, truncated to 32 bits so
// it wraps. A frame stamped before a replug reset the epoch gives 0 rather than a negative count.
// With timer_scale 1000, 2.5 s after the epoch gives 2500.
uint32_t Sim::ticks(const Handle& h, Clock::time_point t) const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - slots_[h.slot].epoch).count();
  if (us < 0) us = 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(us) / h.timer_scale);
}

// Adds one frame stamped now to a handle's receive queue; when 4096 are waiting the new frame is
// dropped and counted as an overrun instead.
void Sim::deliver(Handle& h, const Frame& frame) {
  if (h.rx.size() >= kRxCapacity) {
    ++h.overruns;
    return;
  }
  h.rx.push_back({frame, Clock::now()});
  h.cv.notify_all();
}

// skip_slot excludes every handle on the writer's slot, not only the writer; put_on_bus echoes to
// those itself. Returns how many handles received the frame.
int Sim::deliver_to_bus(int bus, const Frame& frame, int skip_slot) {
  int reached = 0;
  for (auto& [id, h] : handles_) {
    if (!h->on_bus || h->gone || h->slot == skip_slot) continue;
    if (slots_[h->slot].config.bus != bus) continue;
    deliver(*h, frame);
    ++reached;
  }
  return reached;
}

// On a bus marked peer, answers each standard data frame with the same data at id + 8, and ids up
// to 0x7F7 keep the answer inside the 11-bit range (0x7F7 + 8 = 0x7FF); extended and error frames
// and higher ids get no answer. The answer reaches every on-bus handle on the bus, the writer
// included.
void Sim::peer_answer(int bus, const Frame& frame) {
  if (bus < 0 || bus >= static_cast<int>(config_.buses.size()) || !config_.buses[bus].peer) return;
  if (frame.flags & (FDR_MSG_EXT | FDR_MSG_ERROR)) return;
  if (frame.id > 0x7F7) return;
  Frame answer = frame;
  answer.id = frame.id + 8;
  answer.flags &= ~static_cast<uint32_t>(FDR_MSG_TXACK);
  deliver_to_bus(bus, answer, -1);
}

// Delivers to other slots on the bus, then a TXACK-flagged copy to the writer's sibling handles on
// the same slot that turned on local echo, then the peer answer; the writing handle never receives
// its own frame.
void Sim::put_on_bus(const Handle& writer, const Frame& frame) {
  int bus = slots_[writer.slot].config.bus;
  deliver_to_bus(bus, frame, writer.slot);
  Frame echo = frame;
  echo.flags |= FDR_MSG_TXACK;
  for (auto& [id, h] : handles_) {
    if (h->slot != writer.slot || h->id == writer.id || !h->on_bus || h->gone || !h->echo) continue;
    deliver(*h, echo);
  }
  peer_answer(bus, frame);
}

// Delivers straight to the on-bus handles of one slot, whatever bus it is on; returns how many
// received it.
int32_t Sim::inject(int32_t slot, const Frame& frame) {
  std::lock_guard lock(mutex_);
  if (slot < 0 || slot >= static_cast<int32_t>(slots_.size())) return FSIM_ERR_ARG;
  int reached = 0;
  for (auto& [id, h] : handles_) {
    if (h->slot != slot || !h->on_bus || h->gone) continue;
    deliver(*h, frame);
    ++reached;
  }
  return reached;
}

// Delivers to one handle even if it is off bus or gone.
int32_t Sim::inject_handle(int32_t handle, const Frame& frame) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (!h) return FSIM_ERR_ARG;
  deliver(*h, frame);
  return 1;
}

int32_t Sim::bus_send(int32_t bus, const Frame& frame) {
  std::lock_guard lock(mutex_);
  if (bus < 0 || bus >= static_cast<int32_t>(config_.buses.size())) return FSIM_ERR_ARG;
  return deliver_to_bus(bus, frame, -1);
}

// Arms a flood without queueing: read makes each frame on demand once the receive queue is empty,
// so count may far exceed the queue limit without overruns. A new flood replaces any unfinished
// one and restarts the sequence number at 0.
int32_t Sim::flood(int32_t handle, uint32_t count, const Frame& frame) {
  if (frame.length > 64) return FSIM_ERR_ARG;
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (!h) return FSIM_ERR_ARG;
  h->flood_left = count;
  h->flood_next = 0;
  h->flood_frame = frame;
  h->cv.notify_all();
  control_cv_.notify_all();
  return 0;
}

int64_t Sim::flood_remaining(int32_t handle) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (!h) return FSIM_ERR_ARG;
  return static_cast<int64_t>(h->flood_left);
}

// Waits until read has taken the whole flood or the handle is closed; both notify control_cv_. The
// local shared_ptr keeps the handle readable after close erases it.
int32_t Sim::flood_wait(int32_t handle, uint32_t wait_ms) {
  Lock lock(mutex_);
  auto h = find(handle);
  if (!h) return FSIM_ERR_ARG;
  bool done = control_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                   [&] { return h->flood_left == 0 || h->closed; });
  return done ? 0 : FSIM_ERR_TIMEOUT;
}

int32_t Sim::open_handle_count() {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(handles_.size());
}

// Writes at most max ids but always returns the total, so a caller can tell a short buffer; max 0
// with a null array just counts.
int32_t Sim::open_handles(int32_t* handles, uint32_t max) {
  std::lock_guard lock(mutex_);
  if (!handles && max > 0) return FSIM_ERR_ARG;
  uint32_t i = 0;
  for (const auto& [id, h] : handles_) {
    if (i < max) handles[i] = id;
    ++i;
  }
  return static_cast<int32_t>(handles_.size());
}

// channel is -1 for a gone handle even after its slot is replugged, since the handle stays gone.
int32_t Sim::handle_info(int32_t handle, fsimHandleInfo* info) {
  if (!info) return FSIM_ERR_ARG;
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (!h) return FSIM_ERR_ARG;
  const Slot& slot = slots_[h->slot];
  info->slot = h->slot;
  info->channel = h->gone ? -1 : channel_of(h->slot);
  info->open_flags = h->flags;
  info->on_bus = h->on_bus;
  info->local_echo = h->echo;
  info->init_access = h->init_access;
  info->timer_scale = h->timer_scale;
  info->rx_pending = static_cast<uint32_t>(h->rx.size());
  info->tx_pending = static_cast<uint32_t>(h->tx.size());
  info->rate = slot.rate;
  info->data_rate = slot.data_rate;
  return 0;
}

// Returns 0 once some read is inside this handle, as counted by readers and signalled on
// control_cv_ when read enters; FSIM_ERR_TIMEOUT on timeout or close.
int32_t Sim::wait_reader(int32_t handle, uint32_t wait_ms) {
  Lock lock(mutex_);
  auto h = find(handle);
  if (!h) return FSIM_ERR_ARG;
  bool there = control_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                    [&] { return h->readers > 0 || h->closed; });
  return there && !h->closed ? 0 : FSIM_ERR_TIMEOUT;
}

// --- Call record --------------------------------------------------------

int32_t Sim::record_clear() {
  std::lock_guard lock(mutex_);
  record_.clear();
  call_counts_.fill(0);
  return 0;
}

// Returns the full length of the record, each entry ending in a newline, and copies at most size -
// 1 bytes plus a terminating zero: with 12 bytes recorded and size 5, four bytes are copied and 12
// is returned.
int64_t Sim::record_read(char* text, uint32_t size) {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& line : record_) {
    all += line;
    all += '\n';
  }
  if (text && size > 0) {
    size_t n = std::min<size_t>(all.size(), size - 1);
    std::memcpy(text, all.data(), n);
    text[n] = '\0';
  }
  return static_cast<int64_t>(all.size());
}

int32_t Sim::record_count() {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(record_.size());
}

// Parses a comma-separated list with spaces trimmed and empty parts skipped, so an empty string
// ignores nothing. The new set replaces the old one only if every name is known; one unknown name
// returns FSIM_ERR_ARG and keeps the previous set.
int32_t Sim::record_ignore(std::string_view names) {
  std::array<bool, kFunctionCount> ignored{};
  while (!names.empty()) {
    size_t comma = names.find(',');
    std::string_view name = names.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    names.remove_prefix(comma == std::string_view::npos ? names.size() : comma + 1);
    if (name.empty()) continue;
    auto fn = function_by_name(name);
    if (!fn) return FSIM_ERR_ARG;
    ignored[static_cast<size_t>(*fn)] = true;
  }
  std::lock_guard lock(mutex_);
  ignored_ = ignored;
  return 0;
}

// record_clear and reset_locked zero these counts.
int64_t Sim::call_count(std::string_view function) {
  auto fn = function_by_name(function);
  if (!fn) return FSIM_ERR_ARG;
  std::lock_guard lock(mutex_);
  return call_counts_[static_cast<size_t>(*fn)];
}

// --- Driver functions ---------------------------------------------------

int32_t Sim::initialize() {
  // Sets only the flag that the driver functions check; configuration and handles are untouched.
  std::lock_guard lock(mutex_);
  initialized_ = true;
  return FDR_OK;
}

// Closes every handle, so blocked readers return FDR_ERR_INVHANDLE, but keeps the configuration.
int32_t Sim::unload() {
  std::lock_guard lock(mutex_);
  close_all_locked();
  initialized_ = false;
  return FDR_OK;
}

// An override from set_error_text wins over the built-in text; an unknown status is FDR_ERR_PARAM.
// The whole text, with its terminating zero unless raw, must fit in size or nothing is copied: "No
// error" needs size 9.
int32_t Sim::error_text(int32_t status, char* text, uint32_t size) {
  if (!text) return FDR_ERR_PARAM;
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> bytes;
  bool raw = false;
  if (auto it = error_texts_.find(status); it != error_texts_.end()) {
    bytes = it->second.bytes;
    raw = it->second.raw;
  } else if (auto d = default_texts().find(status); d != default_texts().end()) {
    bytes.assign(d->second, d->second + std::strlen(d->second));
  } else {
    return FDR_ERR_PARAM;
  }
  if (!raw) bytes.push_back(0);
  if (bytes.size() > size) return FDR_ERR_PARAM;
  std::memcpy(text, bytes.data(), bytes.size());
  return FDR_OK;
}

// Accepts only item 0 and reports a fixed value.
int32_t Sim::version(uint32_t item, uint32_t* version) {
  if (!version || item != 0) return FDR_ERR_PARAM;
  *version = (5u << 16) | 1u;
  return FDR_OK;
}

// Returns the count from the last enumerate, not the current plugged count, so plugging changes
// show only after enumerate runs again.
int32_t Sim::number_of_channels(int32_t* count) {
  std::lock_guard lock(mutex_);
  if (!initialized_) return FDR_ERR_NOT_INITIALIZED;
  if (!count) return FDR_ERR_PARAM;
  *count = last_enum_count_;
  return FDR_OK;
}

int32_t Sim::enumerate(int32_t* count) {
  std::lock_guard lock(mutex_);
  if (!initialized_) return FDR_ERR_NOT_INITIALIZED;
  if (!count) return FDR_ERR_PARAM;
  last_enum_count_ = count_override_.value_or(static_cast<int32_t>(plugged_.size()));
  *count = last_enum_count_;
  return FDR_OK;
}

// Order of lookup: a failure set by fail_item, then the null buffer check, then bytes from
// set_item, then the built-in item. Built-in numbers are copied in host byte order and the name
// with a terminating zero; the result must fit in size whole or FDR_ERR_PARAM is returned with
// nothing copied.
int32_t Sim::channel_data(int32_t channel, int32_t item, void* buffer, uint32_t size) {
  std::lock_guard lock(mutex_);
  if (!initialized_) return FDR_ERR_NOT_INITIALIZED;
  int slot_index = slot_of_channel(channel);
  if (slot_index < 0) return FDR_ERR_NOTFOUND;
  const Slot& slot = slots_[slot_index];
  if (auto f = slot.item_fail.find(item); f != slot.item_fail.end()) return f->second;
  if (!buffer) return FDR_ERR_PARAM;
  std::vector<uint8_t> bytes;
  auto put = [&bytes](const auto& value) {
    auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.assign(p, p + sizeof value);
  };
  const CardConfig& card = config_.cards[slot.config.card];
  if (auto o = slot.item_bytes.find(item); o != slot.item_bytes.end()) {
    bytes = o->second;
  } else {
    switch (item) {
      case FDR_ITEM_CARD_TYPE: put(card.type); break;
      // Only the low 32 bits of the serial.
      case FDR_ITEM_SERIAL_U32: put(static_cast<uint32_t>(card.serial)); break;
      case FDR_ITEM_SERIAL: put(card.serial); break;
      case FDR_ITEM_FIRMWARE: put(card.firmware); break;
      case FDR_ITEM_HARDWARE: put(card.hardware); break;
      case FDR_ITEM_EAN: put(card.ean); break;
      // Index of this channel on its card, counting earlier slots on the same card whether plugged
      // or not: with slots 0 and 2 on one card and slot 1 elsewhere, slot 2 reports 1.
      case FDR_ITEM_CHANNEL_ON_CARD: {
        uint32_t on_card = 0;
        for (int i = 0; i < slot_index; ++i) on_card += slots_[i].config.card == slot.config.card;
        put(on_card);
        break;
      }
      case FDR_ITEM_NAME:
        bytes.assign(slot.config.name.begin(), slot.config.name.end());
        bytes.push_back(0);
        break;
      default:
        return FDR_ERR_PARAM;
    }
  }
  if (bytes.size() > size) return FDR_ERR_PARAM;
  std::memcpy(buffer, bytes.data(), bytes.size());
  return FDR_OK;
}

// Checks in order: unknown flags, contradictory init flags, channel, virtual without
// ACCEPT_VIRTUAL (reported as not found), FD on a classic slot. Gone handles on the slot are
// ignored, so a replugged slot can be reopened. An exclusive holder blocks every other open, and
// an exclusive open needs a slot with no live handle.
int32_t Sim::open(int32_t channel, int32_t flags) {
  std::lock_guard lock(mutex_);
  if (!initialized_) return FDR_ERR_NOT_INITIALIZED;
  if (flags & ~kKnownOpenFlags) return FDR_ERR_PARAM;
  if ((flags & FDR_OPEN_REQUIRE_INIT) && (flags & FDR_OPEN_NO_INIT)) return FDR_ERR_PARAM;
  int slot_index = slot_of_channel(channel);
  if (slot_index < 0) return FDR_ERR_NOTFOUND;
  const Slot& slot = slots_[slot_index];
  if (slot.config.is_virtual && !(flags & FDR_OPEN_ACCEPT_VIRTUAL)) return FDR_ERR_NOTFOUND;
  if ((flags & FDR_OPEN_CAN_FD) && !slot.config.fd) return FDR_ERR_NOT_SUPPORTED;
  bool shared = false;
  bool init_taken = false;
  for (const auto& [id, h] : handles_) {
    if (h->slot != slot_index || h->gone) continue;
    shared = true;
    if (h->flags & FDR_OPEN_EXCLUSIVE) return FDR_ERR_NO_ACCESS;
    init_taken = init_taken || h->init_access;
  }
  if ((flags & FDR_OPEN_EXCLUSIVE) && shared) return FDR_ERR_NO_ACCESS;
  if ((flags & FDR_OPEN_REQUIRE_INIT) && init_taken) return FDR_ERR_NO_ACCESS;
  auto h = std::make_shared<Handle>();
  // The id is the lowest unused non-negative number, so a closed handle's id goes to the next
  // open.
  int id = 0;
  while (handles_.count(id)) ++id;
  h->id = id;
  h->slot = slot_index;
  h->flags = flags;
  // Init access goes to the first handle that does not decline it; later handles share the slot
  // without it, and REQUIRE_INIT already failed above if it was taken.
  h->init_access = !(flags & FDR_OPEN_NO_INIT) && !init_taken;
  handles_[id] = h;
  return id;
}

// Works on gone handles too. Setting closed before erasing lets a read or write_sync still holding
// the handle return FDR_ERR_INVHANDLE.
int32_t Sim::close(int32_t handle) {
  std::lock_guard lock(mutex_);
  if (!initialized_) return FDR_ERR_NOT_INITIALIZED;
  auto h = find(handle);
  if (!h) return FDR_ERR_INVHANDLE;
  h->closed = true;
  h->cv.notify_all();
  handles_.erase(handle);
  control_cv_.notify_all();
  return FDR_OK;
}

// Implements only the timer scale, 1 to 1000000, and local echo, 0 or 1, each as a 4-byte value;
// other functions return FDR_ERR_NOT_IMPLEMENTED before arguments are checked.
int32_t Sim::io_ctl(int32_t handle, uint32_t function, void* buffer, uint32_t size) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  if (function != FDR_IOCTL_SET_TIMER_SCALE && function != FDR_IOCTL_SET_LOCAL_TXECHO) {
    return FDR_ERR_NOT_IMPLEMENTED;
  }
  if (!buffer || size != 4) return FDR_ERR_PARAM;
  uint32_t value;
  std::memcpy(&value, buffer, 4);
  if (function == FDR_IOCTL_SET_TIMER_SCALE) {
    if (value == 0 || value > 1000000) return FDR_ERR_PARAM;
    h->timer_scale = value;
    return FDR_OK;
  }
  if (value > 1) return FDR_ERR_PARAM;
  h->echo = value == 1;
  return FDR_OK;
}

// The mode is kept per slot and so shared by every handle on the channel; changing it needs init
// access, reading it does not.
int32_t Sim::set_output_control(int32_t handle, uint32_t mode) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  if (mode > 1) return FDR_ERR_PARAM;
  if (!h->init_access) return FDR_ERR_NO_INIT_ACCESS;
  slots_[h->slot].output_mode = mode;
  return FDR_OK;
}

int32_t Sim::get_output_control(int32_t handle, uint32_t* mode) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  if (!mode) return FDR_ERR_PARAM;
  *mode = slots_[h->slot].output_mode;
  return FDR_OK;
}

// An FD rate on a handle opened without CAN_FD is reported as unsupported before the range check.
// A new rate drops any explicit arbitration timing, and a classic rate also clears the data phase.
int32_t Sim::set_bus_params(int32_t handle, int32_t rate) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  if (is_fd_rate(rate) && !(h->flags & FDR_OPEN_CAN_FD)) return FDR_ERR_NOT_SUPPORTED;
  if (!is_classic_rate(rate) && !is_fd_rate(rate)) return FDR_ERR_PARAM;
  if (!h->init_access) return FDR_ERR_NO_INIT_ACCESS;
  Slot& slot = slots_[h->slot];
  slot.rate = rate;
  slot.timing.reset();
  if (is_classic_rate(rate)) {
    slot.data_rate = 0;
    slot.data_timing.reset();
  }
  return FDR_OK;
}

// Sets only the data-phase rate and drops explicit data timing; the arbitration rate stays.
int32_t Sim::set_bus_params_fd(int32_t handle, int32_t rate) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  if (!(h->flags & FDR_OPEN_CAN_FD)) return FDR_ERR_NOT_SUPPORTED;
  if (!is_fd_rate(rate)) return FDR_ERR_PARAM;
  if (!h->init_access) return FDR_ERR_NO_INIT_ACCESS;
  slots_[h->slot].data_rate = rate;
  slots_[h->slot].data_timing.reset();
  return FDR_OK;
}

// An explicit timing replaces the arbitration rate, which becomes 0, and the data rate too when fd
// is set; without fd the data phase is left as it was.
int32_t Sim::set_timing(int32_t handle, const fdrBusTiming* arbitration, const fdrBusTiming* data, bool fd) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  if (fd && !(h->flags & FDR_OPEN_CAN_FD)) return FDR_ERR_NOT_SUPPORTED;
  if (!arbitration || !valid_timing(*arbitration)) return FDR_ERR_PARAM;
  if (fd && (!data || !valid_timing(*data))) return FDR_ERR_PARAM;
  if (!h->init_access) return FDR_ERR_NO_INIT_ACCESS;
  Slot& slot = slots_[h->slot];
  slot.rate = 0;
  slot.timing = *arbitration;
  if (fd) {
    slot.data_rate = 0;
    slot.data_timing = *data;
  }
  return FDR_OK;
}

// An explicit timing is reported as stored; otherwise it comes from the rate through
// timing_of_rate, which gives all zeros when no rate was set.
int32_t Sim::get_timing(int32_t handle, fdrBusTiming* arbitration, fdrBusTiming* data, bool fd) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  if (fd && !(h->flags & FDR_OPEN_CAN_FD)) return FDR_ERR_NOT_SUPPORTED;
  if (!arbitration || (fd && !data)) return FDR_ERR_PARAM;
  const Slot& slot = slots_[h->slot];
  *arbitration = slot.timing.value_or(timing_of_rate(slot.rate));
  if (fd) *data = slot.data_timing.value_or(timing_of_rate(slot.data_rate));
  return FDR_OK;
}

// Going on bus sends queued writes in order, each with echo and peer answer, then wakes write_sync
// callers waiting for the queue to drain.
int32_t Sim::bus_on(int32_t handle) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  h->on_bus = true;
  while (!h->tx.empty()) {
    Frame frame = h->tx.front();
    h->tx.pop_front();
    put_on_bus(*h, frame);
  }
  h->cv.notify_all();
  return FDR_OK;
}

// Queued writes are dropped, which also lets a waiting write_sync return FDR_OK.
int32_t Sim::bus_off(int32_t handle) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  h->on_bus = false;
  h->tx.clear();
  h->cv.notify_all();
  return FDR_OK;
}

// An armed flood counts as pending receive data though nothing is queued, and the overrun bit
// stays set while the handle's overrun count is nonzero.
int32_t Sim::read_status(int32_t handle, uint32_t* flags) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  if (!flags) return FDR_ERR_PARAM;
  uint32_t f = h->on_bus ? FDR_STAT_ON_BUS : FDR_STAT_OFF_BUS;
  if (!h->tx.empty()) f |= FDR_STAT_TX_PENDING;
  if (!h->rx.empty() || h->flood_left > 0) f |= FDR_STAT_RX_PENDING;
  if (h->overruns > 0) f |= FDR_STAT_OVERRUN;
  *flags = f;
  return FDR_OK;
}

// Transmit and receive error counts are always 0; only overruns are reported.
int32_t Sim::error_counters(int32_t handle, uint32_t* tx, uint32_t* rx, uint32_t* overruns) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  if (!tx || !rx || !overruns) return FDR_ERR_PARAM;
  *tx = 0;
  *rx = 0;
  *overruns = h->overruns;
  return FDR_OK;
}

// Standard ids must be below 0x800 (11 bits) and extended ids below 0x20000000 (29 bits); a
// negative id becomes a large unsigned value and fails. A TXACK flag from the caller is stripped.
// On bus the frame goes out at once; off bus it waits in the transmit queue, up to 256 frames,
// until bus_on.
int32_t Sim::write(int32_t handle, int32_t id, const void* data, uint32_t length, uint32_t flags) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  uint32_t limit = (flags & FDR_MSG_EXT) ? 0x20000000u : 0x800u;
  if (static_cast<uint32_t>(id) >= limit) return FDR_ERR_PARAM;
  if (!valid_length(length, (h->flags & FDR_OPEN_CAN_FD) != 0)) return FDR_ERR_PARAM;
  if (length > 0 && !data) return FDR_ERR_PARAM;
  Frame frame;
  frame.id = static_cast<uint32_t>(id);
  frame.flags = flags & ~static_cast<uint32_t>(FDR_MSG_TXACK);
  frame.length = length;
  if (length > 0) std::memcpy(frame.data.data(), data, length);
  if (h->on_bus) {
    put_on_bus(*h, frame);
    return FDR_OK;
  }
  if (h->tx.size() >= kTxCapacity) return FDR_ERR_TXBUFOFL;
  h->tx.push_back(frame);
  return FDR_OK;
}

// An on-bus write goes out at once, so the queue is nonempty only while off bus, and this waits
// for bus_on, bus_off, close or unplug. Closed and gone are reported ahead of drained.
int32_t Sim::write_sync(int32_t handle, uint32_t wait_ms) {
  Lock lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  bool drained = h->cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                [&] { return h->tx.empty() || h->closed || h->gone; });
  if (h->closed) return FDR_ERR_INVHANDLE;
  if (h->gone) return FDR_ERR_HW_GONE;
  return drained ? FDR_OK : FDR_ERR_TIMEOUT;
}

// Takes the first queued frame, else the next flood frame, else waits until the deadline,
// re-checking after every wake. readers counts callers inside so wait_reader can see one arrive.
// Closed and gone are checked before the queue, so frames queued before an unplug are no longer
// returned.
int32_t Sim::read(int32_t handle, int32_t* id, void* data, uint32_t* length, uint32_t* flags,
                  uint32_t* time, uint32_t wait_ms) {
  Lock lock(mutex_);
  auto h = find(handle);
  if (!initialized_) return FDR_ERR_NOT_INITIALIZED;
  if (!h) return FDR_ERR_INVHANDLE;
  if (!id || !data || !length || !flags || !time) return FDR_ERR_PARAM;
  auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  ++h->readers;
  control_cv_.notify_all();
  int32_t status = FDR_ERR_NOMSG;
  if (h->gone && pace_gone_reads_) {
    // Already reported to an earlier read: wait out the whole wait, so that
    // a reader looping on a removed channel does not spin.
    h->cv.wait_until(lock, deadline, [&] { return h->closed; });
  }
  for (;;) {
    if (h->closed) {
      status = FDR_ERR_INVHANDLE;
      break;
    }
    if (h->gone) {
      status = FDR_ERR_HW_GONE;
      break;
    }
    std::optional<QueuedFrame> got;
    if (!h->rx.empty()) {
      got = h->rx.front();
      h->rx.pop_front();
    } else if (h->flood_left > 0) {
      // A flood frame is stamped when read and carries a sequence number in its first eight data
      // bytes, least significant first, over the flood frame's bytes: number 258 with length 2
      // gives data 0x02, 0x01.
      got = QueuedFrame{h->flood_frame, Clock::now()};
      uint64_t n = h->flood_next++;
      for (size_t i = 0; i < 8 && i < got->frame.length; ++i) got->frame.data[i] = static_cast<uint8_t>(n >> (8 * i));
      // Wakes flood_wait when the last flood frame is taken.
      if (--h->flood_left == 0) control_cv_.notify_all();
    }
    if (got) {
      *id = static_cast<int32_t>(got->frame.id);
      // At most 64 bytes are copied into data while *length reports the stored length.
      std::memcpy(data, got->frame.data.data(), std::min<uint32_t>(got->frame.length, 64));
      *length = got->frame.length;
      *flags = got->frame.flags;
      *time = ticks(*h, got->time);
      status = FDR_OK;
      break;
    }
    if (Clock::now() >= deadline) break;
    h->cv.wait_until(lock, deadline);
  }
  // Every exit from the loop is a break, so readers is decremented on each outcome.
  --h->readers;
  return status;
}

// Uses the same epoch and timer_scale as the times read reports for frames.
int32_t Sim::read_timer(int32_t handle, uint32_t* time) {
  std::lock_guard lock(mutex_);
  auto h = find(handle);
  if (int32_t s = check_live(h)) return s;
  if (!time) return FDR_ERR_PARAM;
  *time = ticks(*h, Clock::now());
  return FDR_OK;
}

}  // namespace fendrel_sim
