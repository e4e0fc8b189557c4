// The 28 driver functions: record the call, apply a fault, delegate. No
// exception leaves the library.
#include <cstdio>
#include <cstring>
#include <string>

#include "fendrel_sim.h"
#include "sim_state.h"

using fendrel_sim::Fn;
using fendrel_sim::Sim;

namespace {

// Formats value as lowercase hex with a 0x prefix; the 16-byte buffer fits the longest case,
// "0xffffffff", with its NUL.
std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Renders a payload for the call record, with checks in this order. Length 0 gives "[]" even with
// null data, and lengths over 64 give "[?]" without reading anything. Only after that is null data
// reported. For example, {0x01, 0xab} becomes "[01 ab]".
std::string bytes(const void* data, uint32_t length) {
  if (length == 0) return "[]";
  if (length > 64) return "[?]";
  if (!data) return "null";
  std::string text = "[";
  auto* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length; ++i) {
    char byte[4];
    // Each piece is at most a space, two hex digits and the NUL, which is why byte holds four
    // chars.
    std::snprintf(byte, sizeof byte, "%s%02x", i ? " " : "", p[i]);
    text += byte;
  }
  return text + "]";
}

// Lists the seven timing fields in declaration order, from bitrate to prescaler, or gives "null"
// when there is no struct.
std::string timing(const fdrBusTiming* t) {
  if (!t) return "null";
  char text[128];
  std::snprintf(text, sizeof text, "{%u, %u, %u, %u, %u, %u, %u}", t->bitrate, t->tq, t->prop, t->phase1,
                t->phase2, t->sjw, t->prescaler);
  return text;
}

// Only a 4-byte buffer is shown, as an unsigned decimal, and memcpy reads it without assuming
// alignment. Other sizes give "?", and a null buffer gives "null".
std::string io_value(const void* buffer, uint32_t size) {
  if (!buffer) return "null";
  if (size != 4) return "?";
  uint32_t value;
  std::memcpy(&value, buffer, 4);
  return std::to_string(value);
}

// "name(a, b, c)" from the arguments already in text form.
template <class... Args>
std::string call(const char* name, const Args&... args) {
  // Joins the preformatted arguments with ", " through a fold over add: call("fdrClose", "3")
  // gives "fdrClose(3)", and a call with no arguments gives "fdrClose()".
  std::string line = name;
  line += '(';
  bool first = true;
  // Marked maybe_unused because with an empty argument pack the fold expands to nothing and add is
  // never called.
  [[maybe_unused]] auto add = [&](const std::string& arg) {
    if (!first) line += ", ";
    line += arg;
    first = false;
  };
  (add(args), ...);
  return line + ')';
}

// Signed decimal, so a negative handle or status shows as, for example, "-1".
std::string dec(int64_t value) { return std::to_string(value); }

// Runs the function unless the record step answered for it.
template <class Describe, class Body>
int32_t run(Fn fn, Describe&& describe, Body&& body) noexcept {
  try {
    Sim& sim = Sim::instance();
    // enter gets the function id and the describe callable. When it returns a status, that value
    // goes straight back to the caller and body is skipped.
    if (auto status = sim.enter(fn, describe)) return *status;
    return body(sim);
  } catch (...) {
    // Any exception, whether from enter or from body, comes back as FDR_ERR_NOMEM, a different
    // code from the FSIM_ERR_ARG that the control calls use.
    return FDR_ERR_NOMEM;
  }
}

}  // namespace

extern "C" {

FSIM_API int32_t fdrInitializeLibrary(void) {
  // Each export passes run three things: its Fn id, a lambda that builds the record text, and a
  // body that calls one Sim method with the caller's arguments.
  return run(Fn::InitializeLibrary, [] { return call("fdrInitializeLibrary"); },
             [](Sim& sim) { return sim.initialize(); });
}

FSIM_API int32_t fdrUnloadLibrary(void) {
  return run(Fn::UnloadLibrary, [] { return call("fdrUnloadLibrary"); }, [](Sim& sim) { return sim.unload(); });
}

FSIM_API int32_t fdrGetErrorText(int32_t status, char* text, uint32_t size) {
  // The record shows status and size but not the text pointer, which is only an output.
  return run(Fn::GetErrorText, [&] { return call("fdrGetErrorText", dec(status), dec(size)); },
             [&](Sim& sim) { return sim.error_text(status, text, size); });
}

FSIM_API int32_t fdrGetVersionEx(uint32_t item, uint32_t* version) {
  // Only item is recorded; version is an output filled by sim.version.
  return run(Fn::GetVersionEx, [&] { return call("fdrGetVersionEx", dec(item)); },
             [&](Sim& sim) { return sim.version(item, version); });
}

FSIM_API int32_t fdrGetNumberOfChannels(int32_t* count) {
  return run(Fn::GetNumberOfChannels, [] { return call("fdrGetNumberOfChannels"); },
             [&](Sim& sim) { return sim.number_of_channels(count); });
}

FSIM_API int32_t fdrEnumHardwareEx(int32_t* count) {
  return run(Fn::EnumHardwareEx, [] { return call("fdrEnumHardwareEx"); },
             [&](Sim& sim) { return sim.enumerate(count); });
}

FSIM_API int32_t fdrGetChannelData(int32_t channel, int32_t item, void* buffer, uint32_t size) {
  return run(Fn::GetChannelData, [&] { return call("fdrGetChannelData", dec(channel), dec(item), dec(size)); },
             [&](Sim& sim) { return sim.channel_data(channel, item, buffer, size); });
}

FSIM_API int32_t fdrOpenChannel(int32_t channel, int32_t flags) {
  // flags is cast to unsigned for hex, so a negative value shows as its 32-bit pattern, with -1
  // shown as 0xffffffff.
  return run(Fn::OpenChannel,
             [&] { return call("fdrOpenChannel", dec(channel), hex(static_cast<uint32_t>(flags))); },
             [&](Sim& sim) { return sim.open(channel, flags); });
}

FSIM_API int32_t fdrClose(int32_t handle) {
  return run(Fn::Close, [&] { return call("fdrClose", dec(handle)); },
             [&](Sim& sim) { return sim.close(handle); });
}

FSIM_API int32_t fdrIoCtl(int32_t handle, uint32_t function, void* buffer, uint32_t size) {
  // The buffer's content appears in the record only when size is 4, through io_value.
  return run(Fn::IoCtl,
             [&] { return call("fdrIoCtl", dec(handle), dec(function), io_value(buffer, size), dec(size)); },
             [&](Sim& sim) { return sim.io_ctl(handle, function, buffer, size); });
}

FSIM_API int32_t fdrSetBusOutputControl(int32_t handle, uint32_t mode) {
  return run(Fn::SetBusOutputControl, [&] { return call("fdrSetBusOutputControl", dec(handle), dec(mode)); },
             [&](Sim& sim) { return sim.set_output_control(handle, mode); });
}

FSIM_API int32_t fdrGetBusOutputControl(int32_t handle, uint32_t* mode) {
  return run(Fn::GetBusOutputControl, [&] { return call("fdrGetBusOutputControl", dec(handle)); },
             [&](Sim& sim) { return sim.get_output_control(handle, mode); });
}

FSIM_API int32_t fdrSetBusParams(int32_t handle, int32_t rate, uint32_t tseg1, uint32_t tseg2, uint32_t sjw,
                                 uint32_t samples, uint32_t sync_mode) {
  // All six timing arguments are recorded, but only handle and rate reach set_bus_params; tseg1,
  // tseg2, sjw, samples and sync_mode appear only in the record.
  return run(Fn::SetBusParams,
             [&] {
               return call("fdrSetBusParams", dec(handle), dec(rate), dec(tseg1), dec(tseg2), dec(sjw),
                           dec(samples), dec(sync_mode));
             },
             [&](Sim& sim) { return sim.set_bus_params(handle, rate); });
}

FSIM_API int32_t fdrSetBusParamsFd(int32_t handle, int32_t rate, uint32_t tseg1, uint32_t tseg2, uint32_t sjw) {
  // As with fdrSetBusParams, tseg1, tseg2 and sjw are recorded only, and just handle and rate
  // reach the Sim.
  return run(Fn::SetBusParamsFd,
             [&] { return call("fdrSetBusParamsFd", dec(handle), dec(rate), dec(tseg1), dec(tseg2), dec(sjw)); },
             [&](Sim& sim) { return sim.set_bus_params_fd(handle, rate); });
}

FSIM_API int32_t fdrSetBusParamsTq(int32_t handle, const fdrBusTiming* t) {
  // nullptr and false select the single-timing form of set_timing; the FD variant below passes
  // both structs and true.
  return run(Fn::SetBusParamsTq, [&] { return call("fdrSetBusParamsTq", dec(handle), timing(t)); },
             [&](Sim& sim) { return sim.set_timing(handle, t, nullptr, false); });
}

FSIM_API int32_t fdrSetBusParamsFdTq(int32_t handle, const fdrBusTiming* arbitration, const fdrBusTiming* data) {
  return run(Fn::SetBusParamsFdTq,
             [&] { return call("fdrSetBusParamsFdTq", dec(handle), timing(arbitration), timing(data)); },
             [&](Sim& sim) { return sim.set_timing(handle, arbitration, data, true); });
}

FSIM_API int32_t fdrGetBusParamsTq(int32_t handle, fdrBusTiming* t) {
  // Uses the same nullptr and false pairing as fdrSetBusParamsTq, while the FD getter below passes
  // both structs and true.
  return run(Fn::GetBusParamsTq, [&] { return call("fdrGetBusParamsTq", dec(handle)); },
             [&](Sim& sim) { return sim.get_timing(handle, t, nullptr, false); });
}

FSIM_API int32_t fdrGetBusParamsFdTq(int32_t handle, fdrBusTiming* arbitration, fdrBusTiming* data) {
  return run(Fn::GetBusParamsFdTq, [&] { return call("fdrGetBusParamsFdTq", dec(handle)); },
             [&](Sim& sim) { return sim.get_timing(handle, arbitration, data, true); });
}

FSIM_API int32_t fdrBusOn(int32_t handle) {
  return run(Fn::BusOn, [&] { return call("fdrBusOn", dec(handle)); },
             [&](Sim& sim) { return sim.bus_on(handle); });
}

FSIM_API int32_t fdrBusOff(int32_t handle) {
  return run(Fn::BusOff, [&] { return call("fdrBusOff", dec(handle)); },
             [&](Sim& sim) { return sim.bus_off(handle); });
}

FSIM_API int32_t fdrReadStatus(int32_t handle, uint32_t* status_flags) {
  return run(Fn::ReadStatus, [&] { return call("fdrReadStatus", dec(handle)); },
             [&](Sim& sim) { return sim.read_status(handle, status_flags); });
}

#ifndef FENDREL_SIM_WITHOUT_ERROR_COUNTERS
// Compiled only when FENDREL_SIM_WITHOUT_ERROR_COUNTERS is undefined; with it defined, the library
// does not export this function.
FSIM_API int32_t fdrReadErrorCounters(int32_t handle, uint32_t* tx_errors, uint32_t* rx_errors,
                                      uint32_t* overruns) {
  return run(Fn::ReadErrorCounters, [&] { return call("fdrReadErrorCounters", dec(handle)); },
             [&](Sim& sim) { return sim.error_counters(handle, tx_errors, rx_errors, overruns); });
}
#endif

FSIM_API int32_t fdrWrite(int32_t handle, int32_t id, const void* data, uint32_t length, uint32_t flags) {
  return run(Fn::Write,
             [&] {
               // The id is recorded in hex through an unsigned cast, and the payload through
               // bytes, which never reads more than 64 bytes.
               return call("fdrWrite", dec(handle), hex(static_cast<uint32_t>(id)), bytes(data, length),
                           dec(length), hex(flags));
             },
             [&](Sim& sim) { return sim.write(handle, id, data, length, flags); });
}

FSIM_API int32_t fdrWriteSync(int32_t handle, uint32_t wait_ms) {
  return run(Fn::WriteSync, [&] { return call("fdrWriteSync", dec(handle), dec(wait_ms)); },
             [&](Sim& sim) { return sim.write_sync(handle, wait_ms); });
}

FSIM_API int32_t fdrWriteWait(int32_t handle, int32_t id, const void* data, uint32_t length, uint32_t flags,
                              uint32_t wait_ms) {
  return run(Fn::WriteWait,
             [&] {
               return call("fdrWriteWait", dec(handle), hex(static_cast<uint32_t>(id)), bytes(data, length),
                           dec(length), hex(flags), dec(wait_ms));
             },
             [&](Sim& sim) {
               // The write and the sync go straight to the Sim, not through fdrWrite and
               // fdrWriteSync. As a result enter runs once, for WriteWait, and the record holds a
               // single fdrWriteWait entry.
               int32_t status = sim.write(handle, id, data, length, flags);
               // A failed write returns its status at once; write_sync runs only after FDR_OK, so
               // a failing write never waits.
               return status != FDR_OK ? status : sim.write_sync(handle, wait_ms);
             });
}

FSIM_API int32_t fdrRead(int32_t handle, int32_t* id, void* data, uint32_t* length, uint32_t* flags,
                         uint32_t* time) {
  // The final 0 makes this the non-waiting read; fdrReadWait passes the caller's wait_ms to the
  // same method.
  return run(Fn::Read, [&] { return call("fdrRead", dec(handle)); },
             [&](Sim& sim) { return sim.read(handle, id, data, length, flags, time, 0); });
}

FSIM_API int32_t fdrReadWait(int32_t handle, int32_t* id, void* data, uint32_t* length, uint32_t* flags,
                             uint32_t* time, uint32_t wait_ms) {
  return run(Fn::ReadWait, [&] { return call("fdrReadWait", dec(handle), dec(wait_ms)); },
             [&](Sim& sim) { return sim.read(handle, id, data, length, flags, time, wait_ms); });
}

// Recorded under its own name with only the handle; time is an output.
FSIM_API int32_t qzReadTimer(int32_t handle, uint32_t* time) {
  return run(Fn::ReadTimer, [&] { return call("qzReadTimer", dec(handle)); },
             [&](Sim& sim) { return sim.read_timer(handle, time); });
}

}  // extern "C"
