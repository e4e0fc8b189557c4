// The binding of the CAN driver library (libfendrel.so / fendrel32.dll): it is
// loaded at run time by file name and every driver call goes through the
// function addresses kept here. Also the two records every operation of the
// channel layer deals in: FendrelError and CanFrame.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "poison_lock.h"
#include "result.h"

namespace fendrel {

// Statuses the layer makes itself.
inline constexpr int32_t STATUS_INVALID_ARGUMENT = -1;
inline constexpr int32_t STATUS_BINDING_FAILED = -16;
inline constexpr int32_t STATUS_STATE_CONFLICT = -37;
// Driver statuses that callers tell apart.
// No frame came within the wait.
inline constexpr int32_t STATUS_NO_FRAME = -2;
inline constexpr int32_t STATUS_INVALID_HANDLE = -10;
inline constexpr int32_t STATUS_TX_QUEUE_FULL = -13;
inline constexpr int32_t STATUS_NOT_SUPPORTED = -19;
// Init access to the channel is held elsewhere.
inline constexpr int32_t STATUS_NO_ACCESS = -31;
// Nothing to change: success for the calls that set something.
inline constexpr int32_t STATUS_ALREADY_SET = -32;

// The error of every operation of the layer: the driver's status and its
// text, or one of the layer's own statuses above with a fixed message.
struct FendrelError {
  int32_t status = 0;
  std::string message;

  bool operator==(const FendrelError&) const = default;
};

// `FendrelError { status: -16, message: "Failed to load fendrel library!" }`
std::string debug_string(const FendrelError& error);

// Driver message flags the system reads.
inline constexpr uint32_t MSG_EXT = 0x4;           // 29-bit identifier
inline constexpr uint32_t MSG_ERROR_FRAME = 0x20;  // error frame
inline constexpr uint32_t MSG_TXACK = 0x40;        // our own transmission, reported back

// One CAN frame. The data bytes live inside the record, so frames are copied
// around without touching the heap.
struct CanFrame {
  static constexpr std::size_t MAX_DATA = 64;

  uint32_t id = 0;
  uint8_t length = 0;
  // The first `length` bytes are the frame's; the rest mean nothing.
  std::array<uint8_t, MAX_DATA> bytes{};
  uint32_t flags = 0;
  // The driver's 32-bit timer value, widened.
  uint64_t timestamp = 0;

  // Keeps at most MAX_DATA bytes.
  static CanFrame make(uint32_t id, std::span<const uint8_t> data, uint32_t flags, uint64_t timestamp) {
    CanFrame frame;
    frame.id = id;
    frame.set_data(data);
    frame.flags = flags;
    frame.timestamp = timestamp;
    return frame;
  }

  std::span<const uint8_t> data() const noexcept { return {bytes.data(), length}; }
  std::size_t size() const noexcept { return length; }
  void set_data(std::span<const uint8_t> data) noexcept {
    length = static_cast<uint8_t>(std::min(data.size(), MAX_DATA));
    std::copy_n(data.begin(), length, bytes.begin());
  }

  friend bool operator==(const CanFrame& a, const CanFrame& b) noexcept {
    return a.id == b.id && a.flags == b.flags && a.timestamp == b.timestamp &&
           std::ranges::equal(a.data(), b.data());
  }
};

// The driver's functions, called with the platform's C calling convention.
namespace driver {
using Generic = void (*)();
using InitializeLibrary = int32_t (*)();
using UnloadLibrary = int32_t (*)();
using GetErrorText = int32_t (*)(int32_t status, char* text, uint32_t size);
using EnumHardwareEx = int32_t (*)(int32_t* count);
using GetChannelData = int32_t (*)(int32_t channel, int32_t item, void* buffer, uint32_t size);
using OpenChannel = int32_t (*)(int32_t channel, int32_t flags);
using Close = int32_t (*)(int32_t handle);
using IoCtl = int32_t (*)(int32_t handle, uint32_t function, void* buffer, uint32_t size);
using SetBusParams = int32_t (*)(int32_t handle, int32_t rate, uint32_t tseg1, uint32_t tseg2,
                                 uint32_t sjw, uint32_t samples, uint32_t sync_mode);
using SetBusParamsFd = int32_t (*)(int32_t handle, int32_t rate, uint32_t tseg1, uint32_t tseg2,
                                   uint32_t sjw);
using BusOn = int32_t (*)(int32_t handle);
using BusOff = int32_t (*)(int32_t handle);
using Write = int32_t (*)(int32_t handle, int32_t id, const void* data, uint32_t length, uint32_t flags);
using WriteSync = int32_t (*)(int32_t handle, uint32_t timeout_ms);
using ReadWait = int32_t (*)(int32_t handle, int32_t* id, void* data, uint32_t* length, uint32_t* flags,
                             uint32_t* time, uint32_t timeout_ms);
using ReadTimer = int32_t (*)(int32_t handle, uint32_t* time);
}  // namespace driver

// The 27 kept driver functions, in binding order after fdrInitializeLibrary
// (whose address is not kept).
struct DriverFunctions {
  driver::UnloadLibrary fdrUnloadLibrary = nullptr;
  driver::GetErrorText fdrGetErrorText = nullptr;
  driver::Generic fdrGetVersionEx = nullptr;
  driver::Generic fdrGetNumberOfChannels = nullptr;
  driver::EnumHardwareEx fdrEnumHardwareEx = nullptr;
  driver::GetChannelData fdrGetChannelData = nullptr;
  driver::OpenChannel fdrOpenChannel = nullptr;
  driver::Close fdrClose = nullptr;
  driver::IoCtl fdrIoCtl = nullptr;
  driver::Generic fdrSetBusOutputControl = nullptr;
  driver::Generic fdrGetBusOutputControl = nullptr;
  driver::SetBusParams fdrSetBusParams = nullptr;
  driver::SetBusParamsFd fdrSetBusParamsFd = nullptr;
  driver::Generic fdrSetBusParamsTq = nullptr;
  driver::Generic fdrSetBusParamsFdTq = nullptr;
  driver::Generic fdrGetBusParamsTq = nullptr;
  driver::Generic fdrGetBusParamsFdTq = nullptr;
  driver::BusOn fdrBusOn = nullptr;
  driver::BusOff fdrBusOff = nullptr;
  driver::Generic fdrReadStatus = nullptr;
  driver::Generic fdrReadErrorCounters = nullptr;
  driver::Write fdrWrite = nullptr;
  driver::WriteSync fdrWriteSync = nullptr;
  driver::Generic fdrWriteWait = nullptr;
  driver::Generic fdrRead = nullptr;
  driver::ReadWait fdrReadWait = nullptr;
  driver::ReadTimer qzReadTimer = nullptr;
};

// One binding of the driver library: all 28 functions were found, or there
// is no binding. It never changes once made. The loaded library is shared by
// the binding and its copies and closed when the last of them goes.
class FendrelDll : public DriverFunctions {
 public:
  // The library file names, tried in this order on every platform.
  static constexpr const char* LIBRARY_NAMES[] = {"fendrel32.dll", "libfendrel.so"};

  // Loads and binds the library and initialises the driver once bound.
  // Only initialize_library calls it. On failure `why`, when given, receives
  // what the loader said: its reason for each file name tried, or which
  // function the library found lacks.
  static Result<FendrelDll> load(std::string* why = nullptr);

  FendrelDll(FendrelDll&& other) noexcept;
  FendrelDll& operator=(FendrelDll&&) = delete;
  FendrelDll(const FendrelDll&) = delete;
  FendrelDll& operator=(const FendrelDll&) = delete;
  // The original binding unloads the driver when released; a copy only
  // gives up its share of the library.
  ~FendrelDll();

  // A copy with the same addresses and one more share of the library; it
  // never unloads the driver.
  FendrelDll copy() const;
  bool is_copy() const noexcept { return is_copy_; }

  // The driver's text for a status; "Unknown error!" when it has none.
  std::string get_error_text(int32_t status) const;
  FendrelError error_for(int32_t status) const { return {status, get_error_text(status)}; }

  Result<void> set_io_ctl_u32(int32_t handle, uint32_t function, uint32_t value) const;
  // CAN FD rates: arbitration and data phase, each -1007..-1000.
  Result<void> set_bus_params_fd(int32_t handle, int32_t arbitration, int32_t data) const;
  Result<std::string> get_channel_data_string(int32_t channel, uint32_t item) const;
  // One received frame, or none when nothing came within the wait.
  Result<std::optional<CanFrame>> read_wait(int32_t handle, uint32_t timeout_ms) const;

  enum class ReadOutcome { Frame, NoFrame, Failed };
  // read_wait into the caller's frame, for the receive loop: nothing is
  // built or copied unless the read fails (then `error` says why). Inline:
  // it runs once per received frame.
  ReadOutcome read_wait_into(int32_t handle, uint32_t timeout_ms, CanFrame& frame, FendrelError& error) const {
    int32_t id = 0;
    uint32_t length = 0, flags = 0, time = 0;
    // The bytes past the length are left as they were: nobody reads them.
    const int32_t status = fdrReadWait(handle, &id, frame.bytes.data(), &length, &flags, &time, timeout_ms);
    if (status == STATUS_NO_FRAME) return ReadOutcome::NoFrame;
    if (status != 0 || length > CanFrame::MAX_DATA) [[unlikely]] return read_failed(status, length, error);
    frame.id = static_cast<uint32_t>(id);
    frame.length = static_cast<uint8_t>(length);
    frame.flags = flags;
    frame.timestamp = time;
    return ReadOutcome::Frame;
  }

 private:
  class Library;
  FendrelDll() = default;
  // The error of a read that failed, or that told a length above 64.
  ReadOutcome read_failed(int32_t status, uint32_t length, FendrelError& error) const;

  std::shared_ptr<Library> library_;
  bool is_copy_ = false;
};

// The process-wide binding: empty until the first successful
// initialize_library, then bound for the life of the process (it is never
// released, so the driver is never unloaded). Its mutex is the innermost lock
// of the system.
using FendrelBinding = velmora::PoisonMutex<std::optional<FendrelDll>>;
FendrelBinding& FENDREL();

// Makes sure FENDREL holds a binding; a failed attempt leaves it empty and
// the next call tries again from the start. `why` as for FendrelDll::load.
Result<void> initialize_library(std::string* why = nullptr);

}  // namespace fendrel
