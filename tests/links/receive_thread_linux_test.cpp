// Linux only: a link's receive thread as the system sees it, from inside the
// event callback that runs on it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "link_support.h"

using namespace velmora::testing;

namespace {

std::atomic<bool> called{false};
std::atomic<int> callback_nice{0};
char callback_thread_name[16] = {};

void PDU_CALLCONV note_thread(T_PDU_EVT event, UNUM32, UNUM32, void*, void*) {
  if (event != PDU_EVT_DATA_AVAILABLE || called.load()) return;
  pthread_getname_np(pthread_self(), callback_thread_name, sizeof callback_thread_name);
  errno = 0;
  callback_nice.store(getpriority(PRIO_PROCESS, 0));  // the calling thread's own value on Linux
  called.store(true);
}

// Field 19 of /proc/self/task/N/stat for the thread named `name`.
std::optional<int> nice_of_thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    std::getline(comm, found);
    if (found != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) return std::stoi(field);
    }
  }
  return std::nullopt;
}

}  // namespace

// The receive thread keeps up with the reader thread that feeds it only if
// the scheduler treats them alike: both run at the same raised priority, and
// the link's callbacks run there.
TEST(ReceiveThread, RunsAtTheReaderThreadsPriority) {
  TestLog::instance();
  ASSERT_EQ(fsimReset(), 0);
  ASSERT_EQ(construct_and_list_modules(), 2u);
  const int64_t h_cll = create_link(1);
  ASSERT_GE(h_cll, 0);
  const auto link = static_cast<UNUM32>(h_cll);
  ASSERT_EQ(PDURegisterEventCallback(1, link, note_thread), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(1, link), PDU_STATUS_NOERROR);
  ASSERT_GT(fsimInject(1, 0x123, 0, nullptr, 0), 0);
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (!called.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(called.load());

  EXPECT_STREQ(callback_thread_name, "CAN RX Thread f");  // the first 15 bytes Linux keeps
  const auto reader_nice = nice_of_thread_named("fendrel_read_th");
  ASSERT_TRUE(reader_nice.has_value());
  EXPECT_EQ(callback_nice.load(), *reader_nice);
  if (geteuid() == 0) {
    EXPECT_EQ(callback_nice.load(), -13);
  }

  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(1, link, &item) == PDU_STATUS_NOERROR) PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
}
