// The state of the simulated driver: configuration, channels in their
// slots, open handles with their queues, the virtual buses, the call record
// and the faults, all behind one mutex. Blocking calls wait on condition
// variables tied to that mutex.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fendrel_sim.h"
#include "sim_config.h"

namespace fendrel_sim {

using Clock = std::chrono::steady_clock;

// The 28 driver functions, in binding order.
enum class Fn {
  InitializeLibrary, UnloadLibrary, GetErrorText, GetVersionEx, GetNumberOfChannels,
  EnumHardwareEx, GetChannelData, OpenChannel, Close, IoCtl, SetBusOutputControl,
  GetBusOutputControl, SetBusParams, SetBusParamsFd, SetBusParamsTq, SetBusParamsFdTq,
  GetBusParamsTq, GetBusParamsFdTq, BusOn, BusOff, ReadStatus, ReadErrorCounters, Write,
  WriteSync, WriteWait, Read, ReadWait, ReadTimer, Count
};
constexpr size_t kFunctionCount = static_cast<size_t>(Fn::Count);
// The call record keeps the latest lines only, so that a long run (a reader
// thread polling for hours, a benchmark) cannot grow it without bound.
constexpr size_t kRecordCapacity = 100000;
const char* function_name(Fn fn);
std::optional<Fn> function_by_name(std::string_view name);

struct Frame {
  uint32_t id = 0;
  uint32_t flags = 0;
  uint32_t length = 0;  // may exceed 64 for injected frames
  std::array<uint8_t, 64> data{};
};

struct QueuedFrame {
  Frame frame;
  Clock::time_point time;
};

struct Handle {
  int id = 0;
  int slot = 0;
  int flags = 0;
  bool on_bus = false;
  bool echo = true;
  bool init_access = false;
  bool gone = false;    // its channel was unplugged
  bool closed = false;  // set when removed, for readers still waiting
  uint32_t timer_scale = 1000;
  std::deque<QueuedFrame> rx;
  std::deque<Frame> tx;
  uint32_t overruns = 0;
  int readers = 0;
  uint64_t flood_left = 0;
  uint64_t flood_next = 0;
  Frame flood_frame;
  std::condition_variable cv;  // rx arrival, tx drained, close, gone
};

struct Slot {
  ChannelConfig config;
  Clock::time_point epoch;
  int rate = 0;
  int data_rate = 0;
  std::optional<fdrBusTiming> timing;
  std::optional<fdrBusTiming> data_timing;
  uint32_t output_mode = 1;
  std::map<int, std::vector<uint8_t>> item_bytes;
  std::map<int, int32_t> item_fail;
};

struct Fault {
  int32_t status = 0;
  int mode = FSIM_FAIL_ONCE;
  uint32_t n = 0;
};

struct Periodic {
  PeriodicConfig config;
  Clock::time_point next;
  int64_t sent = 0;
};

struct ErrorText {
  std::vector<uint8_t> bytes;
  bool raw = false;  // copied as is, no NUL added
};

class Sim {
 public:
  static Sim& instance();

  // Every driver export starts here: records the call (the line is made
  // only when the function is recorded), counts it and applies a fault.
  // Returns the status to answer at once, if any.
  template <class Describe>
  std::optional<int32_t> enter(Fn fn, Describe&& describe) {
    std::lock_guard lock(mutex_);
    ++call_counts_[static_cast<size_t>(fn)];
    if (!ignored_[static_cast<size_t>(fn)]) {
      if (record_.size() >= kRecordCapacity) record_.pop_front();
      record_.push_back(describe());
    }
    return take_fault(fn);
  }

  // Driver functions (arguments already recorded and faults applied).
  int32_t initialize();
  int32_t unload();
  int32_t error_text(int32_t status, char* text, uint32_t size);
  int32_t version(uint32_t item, uint32_t* version);
  int32_t number_of_channels(int32_t* count);
  int32_t enumerate(int32_t* count);
  int32_t channel_data(int32_t channel, int32_t item, void* buffer, uint32_t size);
  int32_t open(int32_t channel, int32_t flags);
  int32_t close(int32_t handle);
  int32_t io_ctl(int32_t handle, uint32_t function, void* buffer, uint32_t size);
  int32_t set_output_control(int32_t handle, uint32_t mode);
  int32_t get_output_control(int32_t handle, uint32_t* mode);
  int32_t set_bus_params(int32_t handle, int32_t rate);
  int32_t set_bus_params_fd(int32_t handle, int32_t rate);
  int32_t set_timing(int32_t handle, const fdrBusTiming* arbitration, const fdrBusTiming* data, bool fd);
  int32_t get_timing(int32_t handle, fdrBusTiming* arbitration, fdrBusTiming* data, bool fd);
  int32_t bus_on(int32_t handle);
  int32_t bus_off(int32_t handle);
  int32_t read_status(int32_t handle, uint32_t* flags);
  int32_t error_counters(int32_t handle, uint32_t* tx, uint32_t* rx, uint32_t* overruns);
  int32_t write(int32_t handle, int32_t id, const void* data, uint32_t length, uint32_t flags);
  int32_t write_sync(int32_t handle, uint32_t wait_ms);
  int32_t read(int32_t handle, int32_t* id, void* data, uint32_t* length, uint32_t* flags,
               uint32_t* time, uint32_t wait_ms);
  int32_t read_timer(int32_t handle, uint32_t* time);

  // Control interface.
  void apply_config(const Config& config);
  int32_t add_bus(const char* name, int32_t peer);
  int32_t add_card(const CardConfig& card);
  int32_t add_channel(int32_t card, int32_t bus, uint32_t options, const char* name);
  int32_t set_peer(int32_t bus, int32_t on);
  int32_t add_periodic(const PeriodicConfig& periodic);
  int64_t periodic_sent(int32_t index);
  int32_t slot_count();
  int32_t channel_count();
  int32_t channel_of_slot(int32_t slot);
  int32_t unplug(int32_t slot);
  int32_t replug(int32_t slot, int32_t at);
  int32_t set_item(int32_t slot, int32_t item, const void* bytes, uint32_t size);
  int32_t fail_item(int32_t slot, int32_t item, int32_t status);
  int32_t override_count(bool enable, int32_t count);
  int32_t pace_gone_reads(bool on);
  int32_t set_fault(std::string_view function, const Fault& fault);
  int32_t clear_fault(std::string_view function);
  int32_t clear_faults();
  int32_t set_error_text(int32_t status, const void* bytes, uint32_t size, bool raw, bool reset);
  int32_t inject(int32_t slot, const Frame& frame);
  int32_t inject_handle(int32_t handle, const Frame& frame);
  int32_t bus_send(int32_t bus, const Frame& frame);
  int32_t flood(int32_t handle, uint32_t count, const Frame& frame);
  int64_t flood_remaining(int32_t handle);
  int32_t flood_wait(int32_t handle, uint32_t wait_ms);
  int32_t open_handle_count();
  int32_t open_handles(int32_t* handles, uint32_t max);
  int32_t handle_info(int32_t handle, fsimHandleInfo* info);
  int32_t wait_reader(int32_t handle, uint32_t wait_ms);
  int32_t record_clear();
  int64_t record_read(char* text, uint32_t size);
  int32_t record_count();
  int32_t record_ignore(std::string_view names);
  int64_t call_count(std::string_view function);

 private:
  Sim();

  using Lock = std::unique_lock<std::mutex>;

  std::optional<int32_t> take_fault(Fn fn);
  void reset_locked(const Config& config);
  void close_all_locked();
  void stop_periodic();
  void start_periodic_locked();
  void periodic_loop();

  // A usable handle of a plugged-in channel, or the status to answer.
  std::shared_ptr<Handle> find(int32_t handle) const;
  int32_t check_live(const std::shared_ptr<Handle>& h) const;
  int slot_of_channel(int32_t channel) const;
  int channel_of(int slot) const;
  uint32_t ticks(const Handle& h, Clock::time_point t) const;

  void put_on_bus(const Handle& writer, const Frame& frame);
  int deliver_to_bus(int bus, const Frame& frame, int skip_slot);
  static void deliver(Handle& h, const Frame& frame);
  void peer_answer(int bus, const Frame& frame);

  mutable std::mutex mutex_;
  std::mutex config_mutex_;  // serialises configuration changes (outer)
  std::condition_variable control_cv_;  // readers arriving, floods done
  Config config_;
  std::vector<Slot> slots_;
  std::vector<int> plugged_;  // slots in channel-number order
  std::map<int, std::shared_ptr<Handle>> handles_;
  bool initialized_ = false;
  bool pace_gone_reads_ = true;  // later reads on a removed channel wait out their wait
  int32_t last_enum_count_ = 0;
  std::optional<int32_t> count_override_;
  std::array<std::optional<Fault>, kFunctionCount> faults_{};
  std::array<bool, kFunctionCount> ignored_{};
  std::array<int64_t, kFunctionCount> call_counts_{};
  std::deque<std::string> record_;
  std::map<int32_t, ErrorText> error_texts_;
  std::vector<Periodic> periodic_;
  std::thread periodic_thread_;
  bool periodic_stop_ = false;
  std::condition_variable periodic_cv_;
};

}  // namespace fendrel_sim
