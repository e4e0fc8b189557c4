// The test control interface: argument checks and delegation. No exception
// leaves the library.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fendrel_sim.h"
#include "sim_config.h"
#include "sim_state.h"

using fendrel_sim::Config;
using fendrel_sim::Frame;
using fendrel_sim::Sim;

namespace {

// Runs body against the Sim singleton and turns any exception into FSIM_ERR_ARG, converted to R,
// so the int64 queries report the same code as the others. This is the exception barrier for the
// control calls, which is why each export below wraps its work here.
template <class R, class Body>
R guarded(Body&& body) noexcept {
  try {
    return body(Sim::instance());
  } catch (...) {
    return FSIM_ERR_ARG;
  }
}

Frame make_frame(uint32_t id, uint32_t flags, const void* data, uint32_t length) {
  Frame frame;
  frame.id = id;
  frame.flags = flags;
  frame.length = length;
  // The copy is capped at the 64-byte payload, so a length of 100 copies 64 bytes while
  // frame.length keeps 100 as given; with null data nothing is copied at all.
  if (data) std::memcpy(frame.data.data(), data, std::min<uint32_t>(length, 64));
  return frame;
}

// Copies message into the caller's C buffer, cut to size - 1 characters and always terminated:
// "cannot read a.cfg" with size 8 keeps "cannot " plus the NUL. A null buffer or a size of 0
// writes nothing.
void write_error(const std::string& message, char* error, uint32_t size) {
  if (!error || size == 0) return;
  size_t n = std::min<size_t>(message.size(), size - 1);
  std::memcpy(error, message.data(), n);
  error[n] = '\0';
}

// Parses the whole text first and calls apply_config only on success, so a bad configuration
// leaves the simulator as it was and returns FSIM_ERR_CONFIG with the parser's message.
int32_t load(const std::string& text, char* error, uint32_t error_size) {
  std::string message;
  auto config = fendrel_sim::parse_config(text, message);
  if (!config) {
    write_error(message, error, error_size);
    return FSIM_ERR_CONFIG;
  }
  Sim::instance().apply_config(*config);
  // On success the error buffer is set to an empty string, so a caller reusing the buffer does not
  // see an earlier message.
  write_error("", error, error_size);
  return 0;
}

}  // namespace

extern "C" {

// Restores the built-in default setup from default_config, not an empty one; fsimConfigClear is
// the call that empties everything.
FSIM_API int32_t fsimReset(void) {
  return guarded<int32_t>([](Sim& sim) {
    sim.apply_config(fendrel_sim::default_config());
    return 0;
  });
}

FSIM_API int32_t fsimLoadConfig(const char* text, char* error, uint32_t error_size) {
  // Rejected before guarded because load builds a std::string from text, and constructing one from
  // a null pointer is undefined.
  if (!text) return FSIM_ERR_ARG;
  return guarded<int32_t>([&](Sim&) { return load(text, error, error_size); });
}

FSIM_API int32_t fsimLoadConfigFile(const char* path_utf8, char* error, uint32_t error_size) {
  if (!path_utf8) return FSIM_ERR_ARG;
  return guarded<int32_t>([&](Sim&) {
    // The char8_t cast makes std::filesystem read the bytes as UTF-8 instead of in the narrow
    // native encoding, so non-ASCII paths open as given where the two differ.
    std::ifstream file(std::filesystem::path(reinterpret_cast<const char8_t*>(path_utf8)), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    // A failed open leaves the file stream in a failed state, which this catches; in that case the
    // rdbuf copy above has produced nothing.
    if (!file) {
      write_error(std::string("cannot read ") + path_utf8, error, error_size);
      // The cast gives both return statements one type, int32_t, matching load, so the lambda's
      // return type can be deduced.
      return static_cast<int32_t>(FSIM_ERR_CONFIG);
    }
    return load(text.str(), error, error_size);
  });
}

FSIM_API int32_t fsimConfigClear(void) {
  return guarded<int32_t>([](Sim& sim) {
    // An empty Config with no buses, cards or channels, unlike fsimReset.
    sim.apply_config(Config{});
    return 0;
  });
}

FSIM_API int32_t fsimAddBus(const char* name, int32_t peer) {
  return guarded<int32_t>([&](Sim& sim) { return sim.add_bus(name, peer); });
}

FSIM_API int32_t fsimAddCard(uint64_t ean, uint64_t serial, uint32_t card_type, uint32_t firmware,
                             uint32_t hardware) {
  return guarded<int32_t>([&](Sim& sim) { return sim.add_card({ean, serial, card_type, firmware, hardware}); });
}

FSIM_API int32_t fsimAddChannel(int32_t card, int32_t bus, uint32_t options, const char* name) {
  return guarded<int32_t>([&](Sim& sim) { return sim.add_channel(card, bus, options, name); });
}

FSIM_API int32_t fsimSetPeer(int32_t bus, int32_t on) {
  return guarded<int32_t>([&](Sim& sim) { return sim.set_peer(bus, on); });
}

FSIM_API int32_t fsimAddPeriodic(int32_t bus, uint32_t id, uint32_t flags, const void* data, uint32_t length,
                                 uint32_t period_ms, uint32_t count) {
  // Checked before entering the Sim: the payload is at most 64 bytes, and data may be null only
  // when length is 0, which gives a periodic frame with empty data.
  if (length > 64 || (length > 0 && !data)) return FSIM_ERR_ARG;
  return guarded<int32_t>([&](Sim& sim) {
    fendrel_sim::PeriodicConfig p;
    p.bus = bus;
    p.id = id;
    p.flags = flags;
    auto* bytes = static_cast<const uint8_t*>(data);
    // For length 0 this assigns an empty range, so a null bytes pointer is never read.
    p.data.assign(bytes, bytes + length);
    p.period_ms = period_ms;
    p.count = count;
    return sim.add_periodic(p);
  });
}

FSIM_API int64_t fsimPeriodicSent(int32_t index) {
  return guarded<int64_t>([&](Sim& sim) { return sim.periodic_sent(index); });
}

FSIM_API int32_t fsimSlotCount(void) {
  return guarded<int32_t>([](Sim& sim) { return sim.slot_count(); });
}

FSIM_API int32_t fsimChannelCount(void) {
  return guarded<int32_t>([](Sim& sim) { return sim.channel_count(); });
}

FSIM_API int32_t fsimChannelOfSlot(int32_t slot) {
  return guarded<int32_t>([&](Sim& sim) { return sim.channel_of_slot(slot); });
}

FSIM_API int32_t fsimUnplug(int32_t slot) {
  return guarded<int32_t>([&](Sim& sim) { return sim.unplug(slot); });
}

FSIM_API int32_t fsimReplug(int32_t slot, int32_t at) {
  return guarded<int32_t>([&](Sim& sim) { return sim.replug(slot, at); });
}

FSIM_API int32_t fsimPaceGoneReads(int32_t on) {
  return guarded<int32_t>([&](Sim& sim) { return sim.pace_gone_reads(on != 0); });
}

FSIM_API int32_t fsimSetItem(int32_t slot, int32_t item, const void* bytes, uint32_t size) {
  return guarded<int32_t>([&](Sim& sim) { return sim.set_item(slot, item, bytes, size); });
}

FSIM_API int32_t fsimFailItem(int32_t slot, int32_t item, int32_t status) {
  return guarded<int32_t>([&](Sim& sim) { return sim.fail_item(slot, item, status); });
}

FSIM_API int32_t fsimOverrideChannelCount(int32_t enable, int32_t count) {
  return guarded<int32_t>([&](Sim& sim) { return sim.override_count(enable != 0, count); });
}

FSIM_API int32_t fsimFailCall(const char* function, int32_t status, int32_t mode, uint32_t n) {
  if (!function) return FSIM_ERR_ARG;
  // The braces build the fault value for set_fault from status, mode and n, in that order.
  return guarded<int32_t>([&](Sim& sim) { return sim.set_fault(function, {status, mode, n}); });
}

FSIM_API int32_t fsimClearFault(const char* function) {
  if (!function) return FSIM_ERR_ARG;
  return guarded<int32_t>([&](Sim& sim) { return sim.clear_fault(function); });
}

FSIM_API int32_t fsimClearFaults(void) {
  return guarded<int32_t>([](Sim& sim) { return sim.clear_faults(); });
}

FSIM_API int32_t fsimSetErrorText(int32_t status, const char* text) {
  return guarded<int32_t>([&](Sim& sim) {
    // Null text passes length 0 and sets the last flag. Otherwise the length comes from strlen, so
    // the text ends at its first NUL.
    return sim.set_error_text(status, text, text ? static_cast<uint32_t>(std::strlen(text)) : 0, false, !text);
  });
}

FSIM_API int32_t fsimSetErrorTextBytes(int32_t status, const void* bytes, uint32_t size) {
  // Passes the caller's size unchanged with the fourth flag set, so embedded NUL bytes reach
  // set_error_text instead of being cut off as strlen would cut them.
  return guarded<int32_t>([&](Sim& sim) { return sim.set_error_text(status, bytes, size, true, false); });
}

FSIM_API int32_t fsimInject(int32_t slot, uint32_t id, uint32_t flags, const void* data, uint32_t length) {
  return guarded<int32_t>([&](Sim& sim) { return sim.inject(slot, make_frame(id, flags, data, length)); });
}

FSIM_API int32_t fsimInjectHandle(int32_t handle, uint32_t id, uint32_t flags, const void* data,
                                  uint32_t length) {
  return guarded<int32_t>(
      [&](Sim& sim) { return sim.inject_handle(handle, make_frame(id, flags, data, length)); });
}

FSIM_API int32_t fsimBusSend(int32_t bus, uint32_t id, uint32_t flags, const void* data, uint32_t length) {
  return guarded<int32_t>([&](Sim& sim) { return sim.bus_send(bus, make_frame(id, flags, data, length)); });
}

FSIM_API int32_t fsimFlood(int32_t handle, uint32_t count, uint32_t id, uint32_t flags, uint32_t length) {
  // No payload is passed, so make_frame copies nothing and sets only id, flags and length on the
  // flooded frame.
  return guarded<int32_t>(
      [&](Sim& sim) { return sim.flood(handle, count, make_frame(id, flags, nullptr, length)); });
}

FSIM_API int64_t fsimFloodRemaining(int32_t handle) {
  return guarded<int64_t>([&](Sim& sim) { return sim.flood_remaining(handle); });
}

FSIM_API int32_t fsimFloodWait(int32_t handle, uint32_t wait_ms) {
  return guarded<int32_t>([&](Sim& sim) { return sim.flood_wait(handle, wait_ms); });
}

FSIM_API int32_t fsimOpenHandleCount(void) {
  return guarded<int32_t>([](Sim& sim) { return sim.open_handle_count(); });
}

FSIM_API int32_t fsimOpenHandles(int32_t* handles, uint32_t max) {
  return guarded<int32_t>([&](Sim& sim) { return sim.open_handles(handles, max); });
}

FSIM_API int32_t fsimGetHandleInfo(int32_t handle, fsimHandleInfo* info) {
  return guarded<int32_t>([&](Sim& sim) { return sim.handle_info(handle, info); });
}

FSIM_API int32_t fsimWaitReader(int32_t handle, uint32_t wait_ms) {
  return guarded<int32_t>([&](Sim& sim) { return sim.wait_reader(handle, wait_ms); });
}

FSIM_API int32_t fsimRecordClear(void) {
  return guarded<int32_t>([](Sim& sim) { return sim.record_clear(); });
}

FSIM_API int64_t fsimRecordRead(char* text, uint32_t size) {
  return guarded<int64_t>([&](Sim& sim) { return sim.record_read(text, size); });
}

FSIM_API int32_t fsimRecordCount(void) {
  return guarded<int32_t>([](Sim& sim) { return sim.record_count(); });
}

FSIM_API int32_t fsimRecordIgnore(const char* names) {
  // A null list is passed as an empty string.
  return guarded<int32_t>([&](Sim& sim) { return sim.record_ignore(names ? names : ""); });
}

FSIM_API int64_t fsimCallCount(const char* function) {
  // Returns FSIM_ERR_ARG widened to int64_t, so callers test it the same way as the other 64-bit
  // results.
  if (!function) return FSIM_ERR_ARG;
  return guarded<int64_t>([&](Sim& sim) { return sim.call_count(function); });
}

}  // extern "C"
