/*
 * Reads channel facts from the driver through the process-wide binding. Each call goes through
 * with_binding, which binds the driver on first use, locks FENDREL and hands the bound FendrelDll
 * to a lambda. The two numeric readers share read_item, while the string reader uses the binding's
 * own buffered read. A nonzero driver status comes back as that status with the driver's text.
 */
#include "channel_data.h"

namespace fendrel {

namespace {

// Binds the driver if needed, then runs `call` on the process-wide binding
// with FENDREL held across the driver call and any error-text lookup.
template <class Call>
auto with_binding(Call&& call) -> decltype(call(std::declval<const FendrelDll&>())) {
  if (Result<void> bound = initialize_library(); !bound) return std::move(bound).error();
  // The guard dereferences to the optional binding, and the second dereference reaches the
  // FendrelDll. The optional is filled because initialize_library just succeeded and nothing ever
  // empties it.
  auto binding = FENDREL().lock();
  return call(**binding);
}

template <class T>
Result<T> read_item(int32_t channel, uint32_t item) {
  return with_binding([&](const FendrelDll& dll) -> Result<T> {
    T value = 0;
    // The size passed, 4 or 8 bytes, tells the driver how wide a value to write.
    int32_t status = dll.fdrGetChannelData(channel, static_cast<int32_t>(item), &value, sizeof value);
    if (status != 0) return dll.error_for(status);
    return value;
  });
}

}  // namespace

Result<uint32_t> enum_hardware_ex() {
  return with_binding([](const FendrelDll& dll) -> Result<uint32_t> {
    int32_t count = 0;
    int32_t status = dll.fdrEnumHardwareEx(&count);
    if (status != 0) return dll.error_for(status);
    return count > 0 ? static_cast<uint32_t>(count) : 0u;
  });
}

Result<uint32_t> get_channel_data_u32(int32_t channel, uint32_t item) {
  return read_item<uint32_t>(channel, item);
}

Result<uint64_t> get_channel_data_u64(int32_t channel, uint32_t item) {
  return read_item<uint64_t>(channel, item);
}

Result<std::string> get_channel_data_string(int32_t channel, uint32_t item) {
  return with_binding([&](const FendrelDll& dll) { return dll.get_channel_data_string(channel, item); });
}

}  // namespace fendrel
