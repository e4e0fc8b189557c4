// Shared helpers of the simulated driver's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fendrel_sim.h"

namespace sim_test {

struct Received {
  int32_t status = 0;
  uint32_t id = 0;
  std::vector<uint8_t> data;
  uint32_t length = 0;
  uint32_t flags = 0;
  uint32_t time = 0;
};

// Generous waits: the tests also run under qemu-i386 and Wine.
constexpr uint32_t kLongWait = 10000;

inline Received read(int32_t handle, uint32_t wait_ms = kLongWait) {
  Received r;
  int32_t id = 0;
  std::array<uint8_t, 64> buffer{};
  r.status = fdrReadWait(handle, &id, buffer.data(), &r.length, &r.flags, &r.time, wait_ms);
  r.id = static_cast<uint32_t>(id);
  if (r.status == FDR_OK) r.data.assign(buffer.begin(), buffer.begin() + (r.length < 64 ? r.length : 64));
  return r;
}

inline int32_t write(int32_t handle, uint32_t id, std::vector<uint8_t> data, uint32_t flags = 0) {
  return fdrWrite(handle, static_cast<int32_t>(id), data.data(), static_cast<uint32_t>(data.size()), flags);
}

inline int32_t set_u32(int32_t handle, uint32_t function, uint32_t value) {
  return fdrIoCtl(handle, function, &value, sizeof value);
}

// Opens the channel with the flags and puts the handle on the bus.
inline int32_t open_on_bus(int32_t channel, int32_t flags = 0x140, bool echo = false) {
  int32_t h = fdrOpenChannel(channel, flags);
  EXPECT_GE(h, 0);
  EXPECT_EQ(set_u32(h, FDR_IOCTL_SET_LOCAL_TXECHO, echo ? 1 : 0), FDR_OK);
  EXPECT_EQ(fdrBusOn(h), FDR_OK);
  return h;
}

inline std::string config_error(const std::string& text) {
  char error[256] = "untouched";
  int32_t status = fsimLoadConfig(text.c_str(), error, sizeof error);
  return status == FSIM_ERR_CONFIG ? std::string(error) : "accepted";
}

// Every test starts from the default configuration with the library
// initialized, and leaves no handle open behind it.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fsimReset(), 0);
    ASSERT_EQ(fdrInitializeLibrary(), FDR_OK);
    ASSERT_EQ(fsimRecordClear(), 0);
  }
  void TearDown() override {
    std::vector<int32_t> handles(64);
    int32_t n = fsimOpenHandles(handles.data(), 64);
    for (int32_t i = 0; i < n && i < 64; ++i) fdrClose(handles[i]);
  }
};

}  // namespace sim_test
