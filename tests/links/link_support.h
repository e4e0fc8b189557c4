// An application's view of the library over the simulated driver, for the
// link tests: event items gathered by callback, ComParams by name, the
// simulated driver's handles of a channel, and the log file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fendrel_sim.h"
#include "velmora/pdu_api.h"

namespace velmora::testing {

using namespace std::chrono_literals;

// Generous: the tests also run under qemu-i386 and Wine.
inline constexpr auto WAIT = 20s;

// An event item of the application's, freed through PDUDestroyItem. Free
// them while the API is constructed.
struct ItemReleaser {
  void operator()(PDU_EVENT_ITEM* item) const noexcept;
};
using HeldItem = std::unique_ptr<PDU_EVENT_ITEM, ItemReleaser>;

// The bytes of a result item's data; empty for any other item.
std::vector<UNUM8> data_bytes(const PDU_EVENT_ITEM& item);
std::vector<UNUM8> rx_flag_bytes(const PDU_EVENT_ITEM& item);
// The CAN identifier in the first four data bytes of a result item.
uint32_t frame_id(const PDU_EVENT_ITEM& item);
const PDU_ERROR_DATA* error_data(const PDU_EVENT_ITEM& item);

// Takes every item of the watched links as an application would: its event
// callback calls PDUGetEventItem until the queue is empty. Items wait here
// until a test takes them.
class EventCollector {
 public:
  static EventCollector& instance();

  // Registers the collector's callback on a link.
  void watch(UNUM32 h_mod, UNUM32 h_cll);
  // Waits until `count` items have come for the link (or WAIT has passed)
  // and takes all that are there.
  std::vector<HeldItem> wait_for(UNUM32 h_mod, UNUM32 h_cll, std::size_t count);
  // Takes what has come so far.
  std::vector<HeldItem> take(UNUM32 h_mod, UNUM32 h_cll);
  // Releases everything gathered; call before PDUDestruct.
  void clear();

  static void PDU_CALLCONV callback(T_PDU_EVT event, UNUM32 h_mod, UNUM32 h_cll, void* cll_tag, void* api_tag);

 private:
  using Key = std::pair<UNUM32, UNUM32>;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<Key, std::vector<HeldItem>> items_;
};

// Object ids by short name, as an application finds them.
UNUM32 com_param_id(const char* short_name);

T_PDU_ERROR set_com_param(UNUM32 h_mod, UNUM32 h_cll, const char* short_name, UNUM32 value);
// The value, or the error code as a negative number.
int64_t get_com_param(UNUM32 h_mod, UNUM32 h_cll, const char* short_name);

// PDUConstruct and a first listing of the modules, as every link test
// starts; the number of modules listed.
UNUM32 construct_and_list_modules();

// Creates a link on the raw CAN resource; the handle, or -code.
int64_t create_link(UNUM32 h_mod, void* cll_tag = nullptr);

// Starts a ComPrimitive with the given data bytes; *h_cop only on success.
T_PDU_ERROR start(UNUM32 h_mod, UNUM32 h_cll, std::vector<UNUM8> data, UNUM32* h_cop,
                  PDU_COP_CTRL_DATA* control = nullptr, void* tag = nullptr);

// The simulated driver's open handles on a configuration slot.
std::vector<fsimHandleInfo> handles_of_slot(int32_t slot);
// The driver handle through which a connected link on the slot reads (the
// one without init access); -1, with a test failure, when there is none.
int32_t read_handle_of_slot(int32_t slot);

// The library's log file for this test program: logging at debug level
// into a file in a temporary home, set up before the first PDUConstruct.
class TestLog {
 public:
  static TestLog& instance();
  // Where reading starts for lines_since(); call before the action.
  std::size_t mark() const;
  // Messages logged since the mark, as "[LEVEL] message" (target "velmora"
  // unless it is another, then "[LEVEL][target] message").
  std::vector<std::string> lines_since(std::size_t mark) const;
  bool contains_since(std::size_t mark, const std::string& line) const;

 private:
  TestLog();
  std::filesystem::path home_;
  std::filesystem::path log_path_;
};

}  // namespace velmora::testing
