// The build variants of the driver library, opened by path as the channel
// layer's binding tests will find them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform.h"

namespace {

// All 28 exported driver names; each variant is checked against this list.
const char* const kDriverFunctions[] = {
    "fdrInitializeLibrary", "fdrUnloadLibrary", "fdrGetErrorText", "fdrGetVersionEx",
    "fdrGetNumberOfChannels", "fdrEnumHardwareEx", "fdrGetChannelData", "fdrOpenChannel",
    "fdrClose", "fdrIoCtl", "fdrSetBusOutputControl", "fdrGetBusOutputControl",
    "fdrSetBusParams", "fdrSetBusParamsFd", "fdrSetBusParamsTq", "fdrSetBusParamsFdTq",
    "fdrGetBusParamsTq", "fdrGetBusParamsFdTq", "fdrBusOn", "fdrBusOff", "fdrReadStatus",
    "fdrReadErrorCounters", "fdrWrite", "fdrWriteSync", "fdrWriteWait", "fdrRead",
    "fdrReadWait", "qzReadTimer"};

// Libraries stay loaded: the driver keeps its state for the life of the
// process once called, as the channel layer keeps the library it bound.
struct Library {
  explicit Library(const std::string& path) : handle(velmora::platform::open_library(path)) {}
  // find gives null for a name the library does not export, which the tests compare against
  // nullptr.
  void* find(const char* name) const { return velmora::platform::find_symbol(handle, name); }
  velmora::platform::LibraryHandle handle;
};

// When there is no separator, find_last_of returns npos, and npos + 1 wraps to 0, so the whole
// path is kept; "a/b\\c.dll" gives "c.dll".
std::string file_name(const std::string& path) { return path.substr(path.find_last_of("/\\") + 1); }

int32_t channel_count(const Library& library) {
  auto init = reinterpret_cast<int32_t (*)()>(library.find("fdrInitializeLibrary"));
  auto enumerate = reinterpret_cast<int32_t (*)(int32_t*)>(library.find("fdrEnumHardwareEx"));
  // -1000 marks a missing export or a failed enumeration, distinct from any real count; the return
  // of init is ignored.
  if (!init || !enumerate) return -1000;
  init();
  int32_t count = -1;
  return enumerate(&count) == 0 ? count : -1000;
}

TEST(SimVariants, MainLibraryExportsAllFunctions) {
  Library library(SIM_MAIN_LIBRARY);
  ASSERT_NE(library.handle, nullptr) << SIM_MAIN_LIBRARY;
  for (const char* name : kDriverFunctions) EXPECT_NE(library.find(name), nullptr) << name;
  EXPECT_NE(library.find("fsimReset"), nullptr);
  // A C++-mangled internal symbol must not be exported.
  EXPECT_EQ(library.find("_ZN11fendrel_sim3Sim8instanceEv"), nullptr) << "internals stay hidden";
#ifdef _WIN32
  EXPECT_EQ(file_name(SIM_MAIN_LIBRARY), "fendrel32.dll");
#else
  EXPECT_EQ(file_name(SIM_MAIN_LIBRARY), "libfendrel.so");
#endif
  EXPECT_EQ(channel_count(library), 2);
}

TEST(SimVariants, NoErrorCountersLacksExactlyThatFunction) {
  Library library(SIM_NO_ERROR_COUNTERS_LIBRARY);
  ASSERT_NE(library.handle, nullptr) << SIM_NO_ERROR_COUNTERS_LIBRARY;
  for (const char* name : kDriverFunctions) {
    // Every listed name except fdrReadErrorCounters must resolve in this variant.
    bool expected = std::string(name) != "fdrReadErrorCounters";
    EXPECT_EQ(library.find(name) != nullptr, expected) << name;
  }
  EXPECT_NE(std::string(SIM_NO_ERROR_COUNTERS_LIBRARY).find("variants"), std::string::npos);
}

TEST(SimVariants, DllNameVariantIsCalledFendrel32Everywhere) {
  // The file name is checked before loading, and holds on every platform, not only on Windows.
  EXPECT_EQ(file_name(SIM_DLL_NAME_LIBRARY), "fendrel32.dll");
  EXPECT_NE(std::string(SIM_DLL_NAME_LIBRARY).find("variants"), std::string::npos);
  Library library(SIM_DLL_NAME_LIBRARY);
  ASSERT_NE(library.handle, nullptr) << SIM_DLL_NAME_LIBRARY;
  for (const char* name : kDriverFunctions) EXPECT_NE(library.find(name), nullptr) << name;
  EXPECT_EQ(channel_count(library), 2);
}

}  // namespace
