// Faults, error texts and the call record.
#include <thread>

#include "sim_test_util.h"

using namespace sim_test;

namespace {

class SimControl : public SimTest {};

TEST_F(SimControl, FaultOnceAlwaysAndAtTheNthCall) {
  // A once fault fails only the next call, and its count argument is not checked.
  ASSERT_EQ(fsimFailCall("fdrOpenChannel", FDR_ERR_NO_ACCESS, FSIM_FAIL_ONCE, 0), 0);
  EXPECT_EQ(fdrOpenChannel(0, 0x140), FDR_ERR_NO_ACCESS);
  EXPECT_EQ(fdrOpenChannel(0, 0x140), 0);

  uint32_t time = 0;
  // An always fault fails every call until it is cleared; handle 0 is the one opened just above.
  ASSERT_EQ(fsimFailCall("qzReadTimer", -5, FSIM_FAIL_ALWAYS, 0), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(qzReadTimer(0, &time), -5);
  ASSERT_EQ(fsimClearFault("qzReadTimer"), 0);
  EXPECT_EQ(qzReadTimer(0, &time), FDR_OK);

  // With n = 3, only the third fdrIoCtl call fails: calls 1, 2 and 4 succeed. set_u32 issues one
  // fdrIoCtl with a 4-byte value.
  ASSERT_EQ(fsimFailCall("fdrIoCtl", -13, FSIM_FAIL_NTH, 3), 0);
  EXPECT_EQ(set_u32(0, 6, 1), FDR_OK);
  EXPECT_EQ(set_u32(0, 6, 1), FDR_OK);
  EXPECT_EQ(set_u32(0, 6, 1), -13);
  EXPECT_EQ(set_u32(0, 6, 1), FDR_OK);

  ASSERT_EQ(fsimFailCall("fdrEnumHardwareEx", -3, FSIM_FAIL_ALWAYS, 0), 0);
  ASSERT_EQ(fsimFailCall("fdrBusOn", -3, FSIM_FAIL_ALWAYS, 0), 0);
  // Clears every armed fault at once, on any function.
  ASSERT_EQ(fsimClearFaults(), 0);
  int32_t count = 0;
  EXPECT_EQ(fdrEnumHardwareEx(&count), FDR_OK);
  EXPECT_EQ(fdrBusOn(0), FDR_OK);
}

// A fault answers before the function runs, so nothing changes: the bus stays off, the handle
// stays open, and the queued frame is still there.
TEST_F(SimControl, AFailedCallDoesNothingElse) {
  int32_t h = fdrOpenChannel(0, 0x140);
  ASSERT_EQ(fsimFailCall("fdrBusOn", -7, FSIM_FAIL_ONCE, 0), 0);
  EXPECT_EQ(fdrBusOn(h), -7);
  fsimHandleInfo info{};
  ASSERT_EQ(fsimGetHandleInfo(h, &info), 0);
  EXPECT_EQ(info.on_bus, 0);
  ASSERT_EQ(fsimFailCall("fdrClose", -1, FSIM_FAIL_ONCE, 0), 0);
  EXPECT_EQ(fdrClose(h), -1);
  EXPECT_EQ(fsimOpenHandleCount(), 1);
  ASSERT_EQ(fsimFailCall("fdrReadWait", -2, FSIM_FAIL_ONCE, 0), 0);
  // Returns 1 here, the count of frames delivered. The read helper calls fdrReadWait, which is the
  // name the fault is set on.
  ASSERT_EQ(fsimInjectHandle(h, 1, 0, nullptr, 0), 1);
  EXPECT_EQ(read(h, 0).status, -2);
  EXPECT_EQ(read(h, 0).id, 1u) << "the frame is still there";
}

TEST_F(SimControl, FaultArgumentsAreChecked) {
  // A name is refused if unknown or null; mode 7 is not a mode, and an nth fault with n = 0 is
  // refused.
  EXPECT_EQ(fsimFailCall("fdrNoSuchThing", -1, FSIM_FAIL_ONCE, 0), FSIM_ERR_ARG);
  EXPECT_EQ(fsimFailCall(nullptr, -1, FSIM_FAIL_ONCE, 0), FSIM_ERR_ARG);
  EXPECT_EQ(fsimFailCall("fdrBusOn", -1, 7, 0), FSIM_ERR_ARG);
  EXPECT_EQ(fsimFailCall("fdrBusOn", -1, FSIM_FAIL_NTH, 0), FSIM_ERR_ARG);
  EXPECT_EQ(fsimClearFault("fdrnope"), FSIM_ERR_ARG);
  // Every one of the 28 names is known.
  const char* names[] = {
      "fdrInitializeLibrary", "fdrUnloadLibrary", "fdrGetErrorText", "fdrGetVersionEx",
      "fdrGetNumberOfChannels", "fdrEnumHardwareEx", "fdrGetChannelData", "fdrOpenChannel",
      "fdrClose", "fdrIoCtl", "fdrSetBusOutputControl", "fdrGetBusOutputControl",
      "fdrSetBusParams", "fdrSetBusParamsFd", "fdrSetBusParamsTq", "fdrSetBusParamsFdTq",
      "fdrGetBusParamsTq", "fdrGetBusParamsFdTq", "fdrBusOn", "fdrBusOff", "fdrReadStatus",
      "fdrReadErrorCounters", "fdrWrite", "fdrWriteSync", "fdrWriteWait", "fdrRead",
      "fdrReadWait", "qzReadTimer"};
  // All 28 function names are accepted. The reset below clears all the armed faults, which the
  // fdrEnumHardwareEx check shows.
  for (const char* name : names) EXPECT_EQ(fsimFailCall(name, -1, FSIM_FAIL_ONCE, 0), 0) << name;
  ASSERT_EQ(fsimReset(), 0);
  int32_t count = 0;
  EXPECT_EQ(fdrEnumHardwareEx(&count), FDR_OK) << "reset clears faults";
}

std::pair<int32_t, std::string> error_text(int32_t status, uint32_t size = 1024) {
  // One byte more than the size given to the driver, filled with 0x7f, so any write past that size
  // can be seen. On failure the whole buffer comes back, so the caller can check that nothing was
  // written.
  std::vector<char> buffer(size + 1, '\x7f');
  int32_t result = fdrGetErrorText(status, buffer.data(), size);
  if (result != FDR_OK) return {result, std::string(buffer.data(), buffer.size())};
  return {result, std::string(buffer.data(), strnlen(buffer.data(), size))};
}

TEST_F(SimControl, ErrorTexts) {
  struct Case {
    int32_t status;
    const char* text;
  } defaults[] = {
      {FDR_OK, "No error"},
      {FDR_ERR_PARAM, "Error in parameter"},
      {FDR_ERR_NOMSG, "No messages available"},
      {FDR_ERR_NOTFOUND, "Specified channel not found"},
      {FDR_ERR_TIMEOUT, "Timeout occurred"},
      {FDR_ERR_INVHANDLE, "Handle is invalid"},
      {FDR_ERR_TXBUFOFL, "Transmit buffer overflow"},
      {FDR_ERR_NO_ACCESS, "Init access is held by another handle"},
      {FDR_ERR_NO_INIT_ACCESS, "No init access, bus parameters unchanged"},
      {FDR_ERR_HW_GONE, "The channel's hardware was removed"},
  };
  for (const auto& c : defaults) EXPECT_EQ(error_text(c.status), std::make_pair(0, std::string(c.text)));

  // An unknown status is a parameter error, and the buffer is left untouched.
  EXPECT_EQ(error_text(-500).first, FDR_ERR_PARAM) << "a status the driver does not know";
  EXPECT_EQ(error_text(-500).second, std::string(1025, '\x7f')) << "and nothing written";
  // "Error in parameter" has 18 characters and needs 19 bytes with its NUL, so 18 is refused and
  // 19 fits.
  EXPECT_EQ(error_text(FDR_ERR_PARAM, 18).first, FDR_ERR_PARAM) << "no room for the NUL";
  EXPECT_EQ(error_text(FDR_ERR_PARAM, 19).second, "Error in parameter");
  EXPECT_EQ(fdrGetErrorText(FDR_ERR_PARAM, nullptr, 10), FDR_ERR_PARAM);

  // Passing nullptr removes a custom text: an unknown status goes back to being refused, and a
  // known one goes back to its default text.
  ASSERT_EQ(fsimSetErrorText(-500, "Custom trouble"), 0);
  EXPECT_EQ(error_text(-500).second, "Custom trouble");
  ASSERT_EQ(fsimSetErrorText(-500, nullptr), 0);
  EXPECT_EQ(error_text(-500).first, FDR_ERR_PARAM);
  ASSERT_EQ(fsimSetErrorText(FDR_ERR_PARAM, "Bad"), 0);
  EXPECT_EQ(error_text(FDR_ERR_PARAM).second, "Bad");
  ASSERT_EQ(fsimSetErrorText(FDR_ERR_PARAM, nullptr), 0);
  EXPECT_EQ(error_text(FDR_ERR_PARAM).second, "Error in parameter") << "the default is back";

  // The bytes are handed back exactly as stored, even though they are not valid UTF-8.
  const char invalid[] = {'o', 'k', '\xff', '\xc3', 0};
  ASSERT_EQ(fsimSetErrorText(-13, invalid), 0);
  EXPECT_EQ(error_text(-13).second, std::string(invalid));

  std::vector<char> full(1024, 'z');
  // Raw bytes are copied as they are, with no NUL added, so 1024 bytes fill a 1024-byte buffer
  // exactly and 1023 bytes of room is refused.
  ASSERT_EQ(fsimSetErrorTextBytes(-13, full.data(), 1024), 0);
  auto [status, text] = error_text(-13);
  EXPECT_EQ(status, FDR_OK);
  EXPECT_EQ(text, std::string(1024, 'z'));
  EXPECT_EQ(error_text(-13, 1023).first, FDR_ERR_PARAM);

  // A fault applies before the lookup, so even the text for FDR_OK fails.
  ASSERT_EQ(fsimFailCall("fdrGetErrorText", FDR_ERR_PARAM, FSIM_FAIL_ALWAYS, 0), 0);
  EXPECT_EQ(error_text(FDR_OK).first, FDR_ERR_PARAM);
}

TEST_F(SimControl, RecordShowsEveryCallInOrder) {
  ASSERT_EQ(fsimRecordClear(), 0);
  int32_t primary = fdrOpenChannel(0, 0x4A0);
  set_u32(primary, 6, 1);
  set_u32(primary, 32, 0);
  fdrIoCtl(primary, 32, nullptr, 4);
  uint16_t half = 1;
  fdrIoCtl(primary, 32, &half, 2);
  fdrSetBusParams(primary, -1001, 0, 0, 0, 0, 0);
  fdrSetBusParamsFd(primary, -1002, 0, 0, 0);
  fdrBusOn(primary);
  write(primary, 0x7DF, {0x02, 0x10, 0x03});
  write(primary, 0x18DAF110, {}, FDR_MSG_EXT);
  fdrWrite(primary, -1, nullptr, 0, 0);
  fdrWrite(primary, 1, nullptr, 65, 0);
  fdrWrite(primary, 2, nullptr, 1, 0);
  fdrWriteSync(primary, 50);
  uint32_t time;
  qzReadTimer(primary, &time);
  read(primary, 0);
  char text[1024];
  fdrGetErrorText(-2, text, sizeof text);
  uint64_t value;
  fdrGetChannelData(1, 11, &value, 8);
  int32_t count;
  fdrEnumHardwareEx(&count);
  fdrBusOff(primary);
  fdrBusTiming t{500000, 16, 5, 6, 4, 1, 10};
  fdrSetBusParamsTq(primary, &t);
  fdrSetBusParamsFdTq(primary, &t, nullptr);
  fdrClose(primary);
  // Handles are printed in decimal, and ids and flags in lowercase hex; an id of -1 shows as
  // 0xffffffff. Data is listed in brackets, null for a null pointer, and '?' when a pointer comes
  // with a length that cannot be shown (65 bytes, or a 2-byte ioctl value). Calls the driver
  // refuses are recorded too.
  std::vector<std::string> expected = {
      "fdrOpenChannel(0, 0x4a0)",
      "fdrIoCtl(0, 6, 1, 4)",
      "fdrIoCtl(0, 32, 0, 4)",
      "fdrIoCtl(0, 32, null, 4)",
      "fdrIoCtl(0, 32, ?, 2)",
      "fdrSetBusParams(0, -1001, 0, 0, 0, 0, 0)",
      "fdrSetBusParamsFd(0, -1002, 0, 0, 0)",
      "fdrBusOn(0)",
      "fdrWrite(0, 0x7df, [02 10 03], 3, 0x0)",
      "fdrWrite(0, 0x18daf110, [], 0, 0x4)",
      "fdrWrite(0, 0xffffffff, [], 0, 0x0)",
      "fdrWrite(0, 0x1, [?], 65, 0x0)",
      "fdrWrite(0, 0x2, null, 1, 0x0)",
      "fdrWriteSync(0, 50)",
      "qzReadTimer(0)",
      "fdrReadWait(0, 0)",
      "fdrGetErrorText(-2, 1024)",
      "fdrGetChannelData(1, 11, 8)",
      "fdrEnumHardwareEx()",
      "fdrBusOff(0)",
      "fdrSetBusParamsTq(0, {500000, 16, 5, 6, 4, 1, 10})",
      "fdrSetBusParamsFdTq(0, {500000, 16, 5, 6, 4, 1, 10}, null)",
      "fdrClose(0)",
  };
  EXPECT_EQ(fsim::record(), expected);
  EXPECT_EQ(fsimRecordCount(), static_cast<int32_t>(expected.size()));
  // All five fdrWrite calls count, even the refused ones; fdrRead is 0 because the read helper
  // uses fdrReadWait.
  EXPECT_EQ(fsimCallCount("fdrWrite"), 5);
  EXPECT_EQ(fsimCallCount("fdrRead"), 0);
  EXPECT_EQ(fsimCallCount("nope"), FSIM_ERR_ARG);

  char small[10];
  // With 10 bytes of room, 9 characters and a NUL are copied, and the return value is the full
  // length, which is larger than 10.
  int64_t full = fsimRecordRead(small, sizeof small);
  EXPECT_GT(full, 10);
  EXPECT_STREQ(small, "fdrOpenCh");
}

TEST_F(SimControl, RecordCanLeaveFunctionsOut) {
  // Functions left out of the record are still counted.
  ASSERT_EQ(fsimRecordIgnore("fdrReadWait, qzReadTimer"), 0);
  int32_t h = fdrOpenChannel(1, 0x140);
  uint32_t time;
  qzReadTimer(h, &time);
  read(h, 0);
  fdrClose(h);
  EXPECT_EQ(fsim::record(), (std::vector<std::string>{"fdrOpenChannel(1, 0x140)", "fdrClose(0)"}));
  EXPECT_EQ(fsimCallCount("fdrReadWait"), 1) << "left out, still counted";
  // A list with any unknown name is refused.
  EXPECT_EQ(fsimRecordIgnore("fdrReadWait,bogus"), FSIM_ERR_ARG);
  // An empty list records every function again. Clearing the record also sets the call counts back
  // to 0.
  ASSERT_EQ(fsimRecordIgnore(""), 0);
  ASSERT_EQ(fsimRecordClear(), 0);
  EXPECT_EQ(fsimCallCount("fdrOpenChannel"), 0);
  qzReadTimer(h, &time);
  EXPECT_EQ(fsim::record(), (std::vector<std::string>{"qzReadTimer(0)"}));
}

TEST_F(SimControl, RecordKeepsTheCallsOfConcurrentThreadsWhole) {
  ASSERT_EQ(fsimRecordClear(), 0);
  constexpr int kThreads = 4, kCalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Handles 100 to 103 are not open, but each call is still recorded.
      for (int i = 0; i < kCalls; ++i) fdrBusOn(100 + t);
    });
  }
  std::vector<std::string> seen;
  // Reads the record while the threads are still adding to it.
  for (int i = 0; i < 20; ++i) seen = fsim::record();  // reads while the threads write
  for (auto& thread : threads) thread.join();
  auto lines = fsim::record();
  // 4 threads with 200 calls each make 800 lines, far below kRecordCapacity, so none are dropped
  // and each line must arrive whole.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kCalls));
  std::map<std::string, int> per_line;
  for (const auto& line : lines) per_line[line]++;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_line["fdrBusOn(" + std::to_string(100 + t) + ")"], kCalls);
}

TEST_F(SimControl, ControlArgumentsAreChecked) {
  EXPECT_EQ(fsimGetHandleInfo(0, nullptr), FSIM_ERR_ARG);
  fsimHandleInfo info;
  EXPECT_EQ(fsimGetHandleInfo(0, &info), FSIM_ERR_ARG) << "no such handle";
  EXPECT_EQ(fsimOpenHandles(nullptr, 3), FSIM_ERR_ARG);
  // A null array is accepted only when the maximum is 0.
  EXPECT_EQ(fsimOpenHandles(nullptr, 0), 0);
  EXPECT_EQ(fsimUnplug(7), FSIM_ERR_ARG);
  EXPECT_EQ(fsimReplug(-2, 0), FSIM_ERR_ARG);
  // The default configuration has one card and one bus, so index 3 names neither; options value 4
  // is refused.
  EXPECT_EQ(fsimAddChannel(3, 0, 0, nullptr), FSIM_ERR_ARG);
  EXPECT_EQ(fsimAddChannel(0, 3, 0, nullptr), FSIM_ERR_ARG);
  EXPECT_EQ(fsimAddChannel(0, 0, 4, nullptr), FSIM_ERR_ARG);
  // The default bus is already named "can0".
  EXPECT_EQ(fsimAddBus("can0", 1), FSIM_ERR_ARG) << "the name is taken";
  EXPECT_EQ(fsimAddBus(nullptr, 1), FSIM_ERR_ARG);
  EXPECT_EQ(fsimAddPeriodic(0, 1, 0, nullptr, 1, 10, 0), FSIM_ERR_ARG);
  EXPECT_EQ(fsimAddPeriodic(0, 1, 0, nullptr, 0, 0, 0), FSIM_ERR_ARG);
  EXPECT_EQ(fsimAddPeriodic(4, 1, 0, nullptr, 0, 10, 0), FSIM_ERR_ARG);
  EXPECT_EQ(fsimLoadConfig(nullptr, nullptr, 0), FSIM_ERR_ARG);
  // Handle 5 is not open.
  EXPECT_EQ(fsimWaitReader(5, 0), FSIM_ERR_ARG);
  EXPECT_EQ(fsimFloodWait(5, 0), FSIM_ERR_ARG);
  int32_t h = fdrOpenChannel(0, 0x140);
  // With no thread reading, a 0 ms wait times out.
  EXPECT_EQ(fsimWaitReader(h, 0), FSIM_ERR_TIMEOUT) << "nobody reads";
}

}  // namespace
