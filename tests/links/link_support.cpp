/*
 * Gives the link tests an application's use of the PDU API over the simulated driver. Event items
 * are drained by a callback into a per-link store, guarded by a mutex and condition variable, and
 * handed out as owning HeldItems that PDUDestroyItem frees. ComParams are set and read by short
 * name through PDUGetObjectId, and links are created on one fixed resource. The simulated driver's
 * open handles are filtered by slot, and TestLog's config points the library's log into a
 * temporary home so tests can read its lines back as formatted strings.
 */
#include "link_support.h"

#include <gtest/gtest.h>

#include <utility>

#include "log_lines.h"
#include "temp_home.h"

namespace velmora::testing {

void ItemReleaser::operator()(PDU_EVENT_ITEM* item) const noexcept {
  // PDUDestroyItem takes the generic item type, hence the cast; a failure is recorded as a test
  // failure rather than thrown, as noexcept requires.
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
}

namespace {

const PDU_RESULT_DATA* result_data(const PDU_EVENT_ITEM& item) {
  // Only result items carry PDU_RESULT_DATA; for any other type the null makes the byte helpers
  // return an empty vector.
  if (item.ItemType != PDU_IT_RESULT) return nullptr;
  return static_cast<const PDU_RESULT_DATA*>(item.pData);
}

}  // namespace

std::vector<UNUM8> data_bytes(const PDU_EVENT_ITEM& item) {
  const PDU_RESULT_DATA* result = result_data(item);
  if (!result || !result->pDataBytes) return {};
  return {result->pDataBytes, result->pDataBytes + result->NumDataBytes};
}

std::vector<UNUM8> rx_flag_bytes(const PDU_EVENT_ITEM& item) {
  const PDU_RESULT_DATA* result = result_data(item);
  if (!result || !result->RxFlag.pFlagData) return {};
  return {result->RxFlag.pFlagData, result->RxFlag.pFlagData + result->RxFlag.NumFlagBytes};
}

uint32_t frame_id(const PDU_EVENT_ITEM& item) {
  std::vector<UNUM8> bytes = data_bytes(item);
  // Fewer than four bytes yields 0xFFFFFFFF; otherwise big-endian, so bytes 00 00 07 E8 give
  // 0x7E8.
  if (bytes.size() < 4) return 0xFFFFFFFF;
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

const PDU_ERROR_DATA* error_data(const PDU_EVENT_ITEM& item) {
  if (item.ItemType != PDU_IT_ERROR) return nullptr;
  return static_cast<const PDU_ERROR_DATA*>(item.pData);
}

EventCollector& EventCollector::instance() {
  // Never destroyed: a receive thread may still call back while the
  // process ends.
  static auto* collector = new EventCollector();
  return *collector;
}

void EventCollector::watch(UNUM32 h_mod, UNUM32 h_cll) {
  ASSERT_EQ(PDURegisterEventCallback(h_mod, h_cll, &EventCollector::callback), PDU_STATUS_NOERROR);
}

void PDU_CALLCONV EventCollector::callback(T_PDU_EVT event, UNUM32 h_mod, UNUM32 h_cll, void*, void*) {
  EventCollector& self = instance();
  for (;;) {
    PDU_EVENT_ITEM* item = nullptr;
    // Drains the link's queue until PDUGetEventItem answers anything but NOERROR, then wakes
    // waiters once.
    if (PDUGetEventItem(h_mod, h_cll, &item) != PDU_STATUS_NOERROR) break;
    // The lock covers only the insertion, so the PDU call itself runs outside the collector's
    // mutex.
    std::lock_guard lock(self.mutex_);
    self.items_[{h_mod, h_cll}].emplace_back(item);
  }
  self.arrived_.notify_all();
}

std::vector<HeldItem> EventCollector::wait_for(UNUM32 h_mod, UNUM32 h_cll, std::size_t count) {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock; on timeout whatever has arrived is returned, possibly
  // fewer than count, and operator[] creates an empty entry for a link never seen.
  arrived_.wait_for(lock, WAIT, [&] { return items_[{h_mod, h_cll}].size() >= count; });
  return std::exchange(items_[{h_mod, h_cll}], {});
}

std::vector<HeldItem> EventCollector::take(UNUM32 h_mod, UNUM32 h_cll) {
  std::lock_guard lock(mutex_);
  return std::exchange(items_[{h_mod, h_cll}], {});
}

void EventCollector::clear() {
  std::map<Key, std::vector<HeldItem>> gathered;
  {
    std::lock_guard lock(mutex_);
    // Items leave the map under the lock but are destroyed, through PDUDestroyItem, only when
    // gathered goes out of scope after the lock is released.
    gathered.swap(items_);
  }
}

UNUM32 com_param_id(const char* short_name) {
  UNUM32 id = 0;
  EXPECT_EQ(PDUGetObjectId(PDU_OBJT_COMPARAM, const_cast<CHAR8*>(short_name), &id), PDU_STATUS_NOERROR);
  return id;
}

T_PDU_ERROR set_com_param(UNUM32 h_mod, UNUM32 h_cll, const char* short_name, UNUM32 value) {
  // The item points at the local value, which lives only for the PDUSetComParam call.
  PDU_PARAM_ITEM item{PDU_IT_PARAM, com_param_id(short_name), PDU_PT_UNUM32, 0, &value};
  return PDUSetComParam(h_mod, h_cll, &item);
}

int64_t get_com_param(UNUM32 h_mod, UNUM32 h_cll, const char* short_name) {
  PDU_PARAM_ITEM* item = nullptr;
  T_PDU_ERROR error = PDUGetComParam(h_mod, h_cll, com_param_id(short_name), &item);
  // Errors come back negated so they cannot be mistaken for a value; the item is freed only on
  // success, after its value is copied.
  if (error) return -int64_t{error};
  const int64_t value = *static_cast<UNUM32*>(item->pComParamData);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
  return value;
}

UNUM32 construct_and_list_modules() {
  EXPECT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  PDU_MODULE_ITEM* modules = nullptr;
  EXPECT_EQ(PDUGetModuleIds(&modules), PDU_STATUS_NOERROR);
  // With no list there is nothing to destroy, and zero modules are reported.
  if (!modules) return 0;
  const UNUM32 count = modules->NumEntries;
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules)), PDU_STATUS_NOERROR);
  return count;
}

int64_t create_link(UNUM32 h_mod, void* cll_tag) {
  PDU_FLAG_DATA flags{0, nullptr};
  UNUM32 h_cll = 0xDEADBEEF;
  T_PDU_ERROR error = PDUCreateComLogicalLink(h_mod, nullptr, 2101, cll_tag, &h_cll, &flags);
  if (error) return -int64_t{error};
  return h_cll;
}

T_PDU_ERROR start(UNUM32 h_mod, UNUM32 h_cll, std::vector<UNUM8> data, UNUM32* h_cop, PDU_COP_CTRL_DATA* control,
                  void* tag) {
  // An empty byte list is passed as a null pointer with size zero.
  return PDUStartComPrimitive(h_mod, h_cll, 0x8004, static_cast<UNUM32>(data.size()),
                              data.empty() ? nullptr : data.data(), control, tag, h_cop);
}

namespace {

// The simulated driver's open handles on the slot with what it tells of them.
std::vector<std::pair<int32_t, fsimHandleInfo>> open_handles_of_slot(int32_t slot) {
  int32_t handles[64];
  const int32_t count = fsimOpenHandles(handles, 64);
  std::vector<std::pair<int32_t, fsimHandleInfo>> found;
  for (int32_t i = 0; i < count; ++i) {
    fsimHandleInfo info{};
    // Handles whose info query fails are skipped.
    if (fsimGetHandleInfo(handles[i], &info) == 0 && info.slot == slot) found.emplace_back(handles[i], info);
  }
  return found;
}

}  // namespace

std::vector<fsimHandleInfo> handles_of_slot(int32_t slot) {
  std::vector<fsimHandleInfo> infos;
  for (const auto& [handle, info] : open_handles_of_slot(slot)) infos.push_back(info);
  return infos;
}

int32_t read_handle_of_slot(int32_t slot) {
  for (const auto& [handle, info] : open_handles_of_slot(slot)) {
    // The first handle without init access is taken as the read handle.
    if (!info.init_access) return handle;
  }
  ADD_FAILURE() << "no read handle on slot " << slot;
  return -1;
}

TestLog& TestLog::instance() {
  static auto* log = new TestLog();
  return *log;
}

TestLog::TestLog() {
  // Function-local static, so one temporary home serves the whole process.
  static TempDir home;
  home_ = home.path();
  log_path_ = home_ / "velmora.log";
  use_as_home(home_);
  // Written before the library reads its config, so debug logging goes to log_path_.
  write_file(home_ / ".velmora.conf", "loglevel = debug\nlogpath = " + utf8(log_path_) + "\n");
}

// A mark is the count of log lines so far; lines_since skips exactly that many.
std::size_t TestLog::mark() const { return read_log(log_path_).size(); }

std::vector<std::string> TestLog::lines_since(std::size_t mark) const {
  std::vector<LogLine> lines = read_log(log_path_);
  std::vector<std::string> texts;
  for (std::size_t i = mark; i < lines.size(); ++i) {
    const LogLine& line = lines[i];
    std::string text = "[" + line.level + "]";
    // The default target is left out, e.g. "[ERROR] msg", while another gives "[DEBUG][other]
    // msg".
    if (line.target != "velmora") text += "[" + line.target + "]";
    texts.push_back(text + " " + line.message);
  }
  return texts;
}

bool TestLog::contains_since(std::size_t mark, const std::string& line) const {
  for (const std::string& text : lines_since(mark)) {
    if (text == line) return true;
  }
  return false;
}

}  // namespace velmora::testing
