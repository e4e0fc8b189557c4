/*
 * Loads the driver library, resolves its functions into a FendrelDll and keeps one binding per
 * process behind FENDREL. initialize_library is the entry point: under the FENDREL lock it calls
 * load, which tries each library name, binds every symbol, and only then runs the driver's
 * initialise function. The library handle is shared through a Library object between the binding
 * and its copy() results, and only the binding that loaded it calls fdrUnloadLibrary. The other
 * methods wrap single driver calls and turn a nonzero status into a FendrelError carrying the
 * driver's text.
 */
#include "fendrel_dll.h"

#include <cstring>
#include <string>
#include <utility>

#include "platform.h"
#include "text.h"

namespace fendrel {

namespace {

// Size of every text buffer handed to the driver, both for error texts and for string channel
// data.
constexpr std::size_t TEXT_BUFFER_SIZE = 1024;

// The accepted CAN FD rates are the eight values -1007 through -1000; any other value is refused
// before the driver is called.
bool is_fd_rate(int32_t rate) { return rate >= -1007 && rate <= -1000; }

}  // namespace

std::string debug_string(const FendrelError& error) {
  return "FendrelError { status: " + std::to_string(error.status) +
         ", message: " + debug_quoted(error.message) + " }";
}

// One loaded library, closed when the last binding sharing it goes.
class FendrelDll::Library {
 public:
  explicit Library(velmora::platform::LibraryHandle handle) : handle_(handle) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() { velmora::platform::close_library(handle_); }
  velmora::platform::LibraryHandle handle() const { return handle_; }

 private:
  velmora::platform::LibraryHandle handle_;
};

namespace {

// The first library name that loads, with its handle; nullptr and the
// loader's reasons when none does.
std::pair<velmora::platform::LibraryHandle, const char*> open_driver(std::string* why) {
  // tried and reasons grow in step, so the message pairs names with reasons in order, e.g. "none
  // of fendrel32.dll, libfendrel.so could be loaded: <first reason>; <second reason>".
  std::string tried, reasons;
  for (const char* name : FendrelDll::LIBRARY_NAMES) {
    std::string reason;
    // The first name that opens wins and later names are not tried; reasons are gathered only when
    // the caller passed why.
    if (velmora::platform::LibraryHandle handle = velmora::platform::open_library(name, why ? &reason : nullptr)) {
      return {handle, name};
    }
    tried += (tried.empty() ? "" : ", ") + std::string(name);
    reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  if (why) *why = "none of " + tried + " could be loaded: " + reasons;
  return {nullptr, nullptr};
}

}  // namespace

Result<FendrelDll> FendrelDll::load(std::string* why) {
  const auto [handle, file_name] = open_driver(why);
  if (!handle) return FendrelError{STATUS_BINDING_FAILED, "Failed to load fendrel library!"};

  FendrelDll dll;
  // The handle is owned before any symbol is looked up, so every failed return below closes it
  // through Library's destructor.
  dll.library_ = std::make_shared<Library>(handle);
  bool complete = true;
  // After the first missing symbol, bind skips the rest, so why names only that one function. The
  // cast takes the field's own pointer type, so each address gets the signature declared for it.
  auto bind = [&](auto& field, const char* name) {
    if (!complete) return;
    std::string reason;
    void* address = velmora::platform::find_symbol(handle, name, why ? &reason : nullptr);
    if (!address) {
      complete = false;
      if (why) *why = std::string(file_name) + " lacks the function " + name + " (" + reason + ")";
      return;
    }
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(address);
  };
  // Bound like the others but kept only in this local, since it is called once below.
  driver::InitializeLibrary fdrInitializeLibrary = nullptr;
  bind(fdrInitializeLibrary, "fdrInitializeLibrary");
  bind(dll.fdrUnloadLibrary, "fdrUnloadLibrary");
  bind(dll.fdrGetErrorText, "fdrGetErrorText");
  bind(dll.fdrGetVersionEx, "fdrGetVersionEx");
  bind(dll.fdrGetNumberOfChannels, "fdrGetNumberOfChannels");
  bind(dll.fdrEnumHardwareEx, "fdrEnumHardwareEx");
  bind(dll.fdrGetChannelData, "fdrGetChannelData");
  bind(dll.fdrOpenChannel, "fdrOpenChannel");
  bind(dll.fdrClose, "fdrClose");
  bind(dll.fdrIoCtl, "fdrIoCtl");
  bind(dll.fdrSetBusOutputControl, "fdrSetBusOutputControl");
  bind(dll.fdrGetBusOutputControl, "fdrGetBusOutputControl");
  bind(dll.fdrSetBusParams, "fdrSetBusParams");
  bind(dll.fdrSetBusParamsFd, "fdrSetBusParamsFd");
  bind(dll.fdrSetBusParamsTq, "fdrSetBusParamsTq");
  bind(dll.fdrSetBusParamsFdTq, "fdrSetBusParamsFdTq");
  bind(dll.fdrGetBusParamsTq, "fdrGetBusParamsTq");
  bind(dll.fdrGetBusParamsFdTq, "fdrGetBusParamsFdTq");
  bind(dll.fdrBusOn, "fdrBusOn");
  bind(dll.fdrBusOff, "fdrBusOff");
  bind(dll.fdrReadStatus, "fdrReadStatus");
  bind(dll.fdrReadErrorCounters, "fdrReadErrorCounters");
  bind(dll.fdrWrite, "fdrWrite");
  bind(dll.fdrWriteSync, "fdrWriteSync");
  bind(dll.fdrWriteWait, "fdrWriteWait");
  bind(dll.fdrRead, "fdrRead");
  bind(dll.fdrReadWait, "fdrReadWait");
  bind(dll.qzReadTimer, "qzReadTimer");
  if (!complete) {
    // Nothing of the driver has run; dropping the copy-less, incomplete
    // binding must not call fdrUnloadLibrary either.
    dll.is_copy_ = true;
    return FendrelError{STATUS_BINDING_FAILED, "Failed to get function!"};
  }
  // Reached only when all 28 symbols resolved, so a failed load never runs driver code.
  fdrInitializeLibrary();
  return dll;
}

// DriverFunctions(other) copies the addresses, which stay in the moved-from object as well. Its
// is_copy_ below keeps its destructor from calling them.
FendrelDll::FendrelDll(FendrelDll&& other) noexcept
    : DriverFunctions(other),
      library_(std::move(other.library_)),
      is_copy_(other.is_copy_) {
  // Moving hands the binding over; the moved-from shell releases nothing.
  other.is_copy_ = true;
}

FendrelDll::~FendrelDll() {
  // A moved-from object has no library_, and copies have is_copy_ set, so only the binding that
  // loaded the library unloads the driver.
  if (library_ && !is_copy_ && fdrUnloadLibrary) fdrUnloadLibrary();
}

FendrelDll FendrelDll::copy() const {
  FendrelDll dll;
  // Assigning through the DriverFunctions base copies all 27 addresses in one step.
  static_cast<DriverFunctions&>(dll) = *this;
  // The shared library_ keeps the handle open while this copy lives, even after the original is
  // gone.
  dll.library_ = library_;
  dll.is_copy_ = true;
  return dll;
}

std::string FendrelDll::get_error_text(int32_t status) const {
  // Zero-filled, so a shorter text written by the driver ends at a NUL.
  char text[TEXT_BUFFER_SIZE] = {};
  if (fdrGetErrorText(status, text, TEXT_BUFFER_SIZE) != 0) return "Unknown error!";
  return text_from_buffer(text, TEXT_BUFFER_SIZE);
}

Result<void> FendrelDll::set_io_ctl_u32(int32_t handle, uint32_t function, uint32_t value) const {
  uint32_t buffer = value;
  int32_t status = fdrIoCtl(handle, function, &buffer, sizeof buffer);
  if (status != 0) return error_for(status);
  return {};
}

Result<void> FendrelDll::set_bus_params_fd(int32_t handle, int32_t arbitration, int32_t data) const {
  if (!is_fd_rate(arbitration)) return FendrelError{STATUS_INVALID_ARGUMENT, "Invalid arbitration bitrate!"};
  if (!is_fd_rate(data)) return FendrelError{STATUS_INVALID_ARGUMENT, "Invalid data bitrate!"};
  // The arbitration rate goes through the classic call with every timing field 0. A
  // STATUS_ALREADY_SET answer here returns success without making the data-phase call.
  int32_t status = fdrSetBusParams(handle, arbitration, 0, 0, 0, 0, 0);
  if (status == STATUS_ALREADY_SET) return {};
  if (status != 0) return error_for(status);
  status = fdrSetBusParamsFd(handle, data, 0, 0, 0);
  if (status != 0 && status != STATUS_ALREADY_SET) return error_for(status);
  return {};
}

Result<std::string> FendrelDll::get_channel_data_string(int32_t channel, uint32_t item) const {
  char buffer[TEXT_BUFFER_SIZE] = {};
  int32_t status = fdrGetChannelData(channel, static_cast<int32_t>(item), buffer, TEXT_BUFFER_SIZE);
  if (status != 0) return Err{error_for(status)};
  return text_from_buffer(buffer, TEXT_BUFFER_SIZE);
}

FendrelDll::ReadOutcome FendrelDll::read_failed(int32_t status, uint32_t length, FendrelError& error) const {
  if (status != 0) {
    error = error_for(status);
  } else {
    // A zero status with a length above 64 becomes the layer's invalid-argument error, e.g. length
    // 70 gives "Invalid data length 70 in received CAN message!".
    error = {STATUS_INVALID_ARGUMENT, "Invalid data length " + std::to_string(length) + " in received CAN message!"};
  }
  return ReadOutcome::Failed;
}

Result<std::optional<CanFrame>> FendrelDll::read_wait(int32_t handle, uint32_t timeout_ms) const {
  CanFrame frame;
  FendrelError error;
  // read_wait_into fills frame in place; the optional copy is made only when a frame came.
  switch (read_wait_into(handle, timeout_ms, frame, error)) {
    case ReadOutcome::Frame: return std::optional<CanFrame>(frame);
    case ReadOutcome::NoFrame: return std::optional<CanFrame>();
    // Only Failed reaches here, with error filled by read_failed.
    default: return error;
  }
}

FendrelBinding& FENDREL() {
  // Deliberately never destroyed: the binding stays until the process ends
  // and fdrUnloadLibrary is never called.
  static FendrelBinding* binding = new FendrelBinding();
  return *binding;
}

Result<void> initialize_library(std::string* why) {
  // A poisoned lock still guards a whole value: a binding is stored whole or
  // not at all.
  auto binding = FENDREL().lock();
  // A stored binding is final, so later calls return at once without loading again.
  if (binding->has_value()) return {};
  // load runs while the lock is held, so threads racing here load the library at most once.
  Result<FendrelDll> dll = FendrelDll::load(why);
  if (!dll) return std::move(dll).error();
  binding->emplace(std::move(dll).value());
  return {};
}

}  // namespace fendrel
