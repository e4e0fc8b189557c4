// A configured logger: its line format, the library's log lines, and that it
// stays installed, with its first level and file, for the whole process.
#include <gtest/gtest.h>

#include <filesystem>

#include "event_queue.h"
#include "log_lines.h"
#include "log.h"
#include "logging.h"
#include "temp_home.h"

namespace {

using namespace velmora;
using velmora::testing::LogLine;
constexpr UNUM32 ALL = PDU_HANDLE_UNDEF;

// Does nothing; only its address matters, since it shows up as the "Some(...)" text in the
// expected registration line.
void on_event(T_PDU_EVT, UNUM32, UNUM32, void*, void*) {}

TEST(LoggerInstall, WritesTheLibrarysLinesAndStaysForTheProcess) {
  velmora::testing::TempDir home;
  velmora::testing::use_as_home(home.path());
  auto first_log = home / "first.log";
  velmora::testing::write_file(home / ".velmora.conf",
                               "# mine\nloglevel = debug\nlogpath = " + velmora::testing::utf8(first_log) + "\n");

  // The configuration asks for debug, so debug is on and trace is off, which keeps the VLOG_TRACE
  // and fendrel Trace records below out of the file.
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_TRUE(logging::enabled(logging::Level::Debug));
  EXPECT_FALSE(logging::enabled(logging::Level::Trace));

  // Registering a null callback writes two INFO lines, "callback: None" and then "Removed", as the
  // first two expected entries show.
  EXPECT_EQ(PDURegisterEventCallback(ALL, ALL, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDURegisterEventCallback(ALL, ALL, on_event), PDU_STATUS_NOERROR);
  // No event queue exists for module 3, link 4, so the call fails with an invalid handle and logs
  // an ERROR naming both handles.
  EXPECT_EQ(PDURegisterEventCallback(3, 4, on_event), PDU_ERR_INVALID_HANDLE);
  PDU_DATA_ITEM foreign{PDU_IT_IO_UNUM32, nullptr};
  // This item was not made by the library, so it is rejected and its type, PDU_IT_IO_UNUM32, is
  // named in the ERROR line.
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(&foreign)), PDU_ERR_INVALID_PARAMETERS);

  // A received error frame reaching the API-level callback.
  create_module_queue(30, nullptr);
  // Link 0 of module 30 gets a queue. The event queued on it produces the event_queue DEBUG line
  // "Invoking callback".
  create_link_queue(30, 0, *module_queue_callback(30), nullptr, nullptr);
  ItemArena arena;
  auto item = new_item<PDU_EVENT_ITEM>(PDU_IT_ERROR, ItemPlan().add<PDU_ERROR_DATA>(), &arena);
  item->hCop = ALL;
  item->Timestamp = 1234;
  item->pData = arena.take<PDU_ERROR_DATA>();
  // The address text is taken before the item is moved away, because the DEBUG line prints pData
  // with this text.
  std::string data_address = address_text(item->pData);
  queue_event(30, 0, std::move(item));
  // Module 31, link 5 has no queue, so both this event and the tag below are dropped, each with
  // its own ERROR line.
  queue_event(31, 5, new_item<PDU_EVENT_ITEM>(PDU_IT_RESULT));
  push_tag(31, 5, 1, nullptr);
  VLOG_TRACE("filtered out");
  // The channel layer's records go to the same file.
  fendrel::log(fendrel::LogLevel::Warn, [] { return std::string("channel 2 says hi"); });
  fendrel::log(fendrel::LogLevel::Trace, [] { return std::string("filtered out"); });
  PDU_EVENT_ITEM* taken = nullptr;
  // The event queued on 30/0 is taken out and destroyed, and neither step adds a line to the
  // expected log.
  ASSERT_EQ(PDUGetEventItem(30, 0, &taken), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(taken)), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);

  // A second set-up asks for another level and file: refused, the first
  // logger goes on.
  auto second_log = home / "second.log";
  velmora::testing::write_file(home / ".velmora.conf",
                               "loglevel = error\nlogpath = " + velmora::testing::utf8(second_log) + "\n");
  ::testing::internal::CaptureStderr();
  // The second construction still succeeds. Only the logger is refused, and the refusal goes to
  // standard error, not to the log.
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error setting up logging: attempted to set a logger after the logging system was already "
            "initialized\n");
  EXPECT_TRUE(logging::enabled(logging::Level::Debug));
  // These two INFO lines land in first.log and form the last two expected entries, which shows the
  // first logger is still the one installed.
  EXPECT_EQ(PDURegisterEventCallback(ALL, ALL, nullptr), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  // The file it names is not even created.
  EXPECT_FALSE(std::filesystem::exists(second_log));

  std::string callback_address = address_text(reinterpret_cast<const void*>(&on_event));
  const std::vector<LogLine> want = {
      {"velmora", "INFO", "Registered event callback for hMod: 4294967295, hCLL: 4294967295, callback: None"},
      {"velmora", "INFO", "Removed event callback for hMod: 4294967295, hCLL: 4294967295"},
      {"velmora", "INFO",
       "Registered event callback for hMod: 4294967295, hCLL: 4294967295, callback: Some(" + callback_address + ")"},
      {"velmora", "ERROR", "No event queue found for hMod: 3, hCLL: 4"},
      {"velmora", "ERROR", "PDUDestroyItem called for unknown PDU_IT_IO_UNUM32"},
      {"velmora::event_queue", "DEBUG",
       "Invoking callback for event on module 30 and logical link 0: PDU_EVENT_ITEM { ItemType: PDU_IT_ERROR, "
       "hCop: 4294967295, pCoPTag: 0x0, Timestamp: 1234, pData: " + data_address + " }"},
      {"velmora::event_queue", "ERROR", "No event queue found for module 31 and logical link 5, cannot queue event"},
      {"velmora::event_queue", "ERROR", "No event queue found for module 31 and logical link 5, cannot push tag"},
      {"fendrel", "WARN", "channel 2 says hi"},
      {"velmora", "INFO", "Registered event callback for hMod: 4294967295, hCLL: 4294967295, callback: None"},
      {"velmora", "INFO", "Removed event callback for hMod: 4294967295, hCLL: 4294967295"},
  };
  // read_log splits each line into its target, level and message for comparison.
  EXPECT_EQ(velmora::testing::read_log(first_log), want);
}

}  // namespace
