// Poisoned locks: a poisoned API lock fails every export that needs the API
// state; a poisoned event-queue store is logged and used.
#include <gtest/gtest.h>

#include <stdexcept>

#include "event_queue.h"
#include "api_call.h"
#include "export_guard.h"
#include "lib.h"
#include "log_lines.h"
#include "logging.h"
#include "temp_home.h"

namespace {

using namespace velmora;
using velmora::testing::LogLine;
// PDU_HANDLE_UNDEF under a shorter name, given where an export takes a module or link handle.
constexpr UNUM32 ALL = PDU_HANDLE_UNDEF;

class PoisonedLocks : public ::testing::Test {
 protected:
  // Runs once for the suite. The config in the temporary home sets level error and the log path.
  // One construct and destruct pair then installs the logger for the whole program before any lock
  // is poisoned.
  static void SetUpTestSuite() {
    home_ = new velmora::testing::TempDir();
    velmora::testing::use_as_home(home_->path());
    velmora::testing::write_file(*home_ / ".velmora.conf",
                                 "loglevel = error\nlogpath = " + velmora::testing::utf8(log_path()) + "\n");
    // The first construction installs the logger for the whole program.
    ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
    ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  }
  static void TearDownTestSuite() { delete home_; }
  static std::filesystem::path log_path() { return *home_ / "poison.log"; }

  // Log lines written since the previous call.
  std::vector<LogLine> new_lines() {
    auto lines = velmora::testing::read_log(log_path());
    // Skips the seen_ lines returned before, so each call yields only what was logged since.
    std::vector<LogLine> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seen_), lines.end());
    seen_ = lines.size();
    return fresh;
  }
  // Drops what earlier tests logged, so each test compares only its own lines.
  void SetUp() override { new_lines(); }

  static velmora::testing::TempDir* home_;
  std::size_t seen_ = 0;
};
velmora::testing::TempDir* PoisonedLocks::home_ = nullptr;

TEST_F(PoisonedLocks, ApiLockFailsEveryExportThatNeedsTheState) {
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  PDU_MODULE_ITEM* held = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&held), PDU_STATUS_NOERROR);
  // Marks the API lock poisoned directly; the next test shows that an exception inside an export
  // leaves the same state.
  API.poison();
  EXPECT_EQ(PDUConstruct(nullptr, nullptr), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PDUGetModuleIds(&held), PDU_ERR_FCT_FAILED);
  // The lambda would succeed, but the poisoned lock fails the call with PDU_ERR_FCT_FAILED all the
  // same.
  EXPECT_EQ(with_constructed_api("PDUSomething", [](ApiState&) -> T_PDU_ERROR { return PDU_STATUS_NOERROR; }),
            PDU_ERR_FCT_FAILED);
  // What needs no API state is unaffected, releasing items included.
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(held)), PDU_STATUS_NOERROR);
  // Argument checks still answer as usual.
  EXPECT_EQ(PDUDestroyItem(nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUGetStatus(0, 0, 0, nullptr, nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDURegisterEventCallback(ALL, ALL, nullptr), PDU_STATUS_NOERROR);
  EXPECT_NE(get_dpdu_api(), nullptr);

  // Destruction releases a poisoned API all the same and clears the
  // poison: the next construction starts afresh.
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_FALSE(API.is_poisoned());
  // The first destruct released the API, so a second one finds nothing constructed.
  EXPECT_EQ(PDUDestruct(), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  // Poisoned and not constructed (a construction that failed half-way):
  // destruction answers not constructed and clears the poison.
  API.poison();
  // Construction on a poisoned lock fails and leaves the API unconstructed, the state in which the
  // following destruct is checked.
  EXPECT_EQ(PDUConstruct(nullptr, nullptr), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PDUDestruct(), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_FALSE(API.is_poisoned());
  EXPECT_EQ(PDUDestruct(), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  // None of these refusals on a poisoned lock logged at level error.
  EXPECT_TRUE(new_lines().empty());
}

TEST_F(PoisonedLocks, AFailureInsideAnExportPoisonsTheLocksItHolds) {
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  // The thrown exception becomes PDU_ERR_FCT_FAILED plus one error line naming the export and the
  // exception's message. The lock stays poisoned, so PDUModuleConnect fails too until PDUDestruct
  // clears it.
  T_PDU_ERROR result = with_constructed_api("PDUSomething", [](ApiState&) -> T_PDU_ERROR {
    throw std::runtime_error("broken half-way");
  });
  EXPECT_EQ(result, PDU_ERR_FCT_FAILED);
  EXPECT_TRUE(API.is_poisoned());
  EXPECT_EQ(PDUModuleConnect(ALL), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(new_lines(), (std::vector<LogLine>{{"velmora", "ERROR", "PDUSomething failed: broken half-way"}}));
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_FALSE(API.is_poisoned());
}

void on_event(T_PDU_EVT, UNUM32, UNUM32, void*, void*) {}

TEST_F(PoisonedLocks, EventQueueStoreIsLoggedAndUsed) {
  // Poisoned before construction; construction still succeeds, logging one error.
  event_queues().poison();
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  const LogLine poisoned{"velmora", "ERROR", "Failed to lock event queues: poisoned lock: another task failed inside"};
  EXPECT_EQ(new_lines(), std::vector<LogLine>{poisoned});

  // Each use of the poisoned store logs the same line again and still goes ahead.
  EXPECT_EQ(PDURegisterEventCallback(ALL, ALL, on_event), PDU_STATUS_NOERROR);
  EXPECT_EQ(new_lines(), std::vector<LogLine>{poisoned});
  PDU_EVENT_ITEM* item = nullptr;
  EXPECT_EQ(PDUGetEventItem(ALL, ALL, &item), PDU_ERR_EVENT_QUEUE_EMPTY);
  EXPECT_EQ(new_lines(), std::vector<LogLine>{poisoned});

  create_module_queue(40, nullptr);
  EXPECT_EQ(new_lines(), std::vector<LogLine>{poisoned});
  // Module 40's queue took the callback registered for ALL before the queue existed, so the store
  // was written despite the poison.
  EXPECT_EQ(module_queue_callback(40), std::optional<CALLBACKFNC>(on_event));
  EXPECT_EQ(new_lines(), std::vector<LogLine>{poisoned});
  create_link_queue(40, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(new_lines(), std::vector<LogLine>{poisoned});

  int tag = 0;
  // push_tag logs under its own target and names itself; the tag goes to ComPrimitive 1 of link 0
  // on module 40.
  push_tag(40, 0, 1, &tag);
  EXPECT_EQ(new_lines(), (std::vector<LogLine>{{"velmora::event_queue", "ERROR",
                                                "Failed to lock event queues in push_tag: poisoned lock: another "
                                                "task failed inside"}}));
  // A receive thread's queueing says nothing, and still delivers.
  auto event = new_item<PDU_EVENT_ITEM>(PDU_IT_ERROR);
  event->hCop = 1;
  // hCop 1 matches the pushed tag, so the taken item carries &tag; queueing from a receive thread
  // logs nothing even on a poisoned store.
  queue_event(40, 0, std::move(event));
  EXPECT_TRUE(new_lines().empty());
  ASSERT_EQ(PDUGetEventItem(40, 0, &item), PDU_STATUS_NOERROR);
  EXPECT_EQ(item->pCoPTag, &tag);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
  // Drops whatever the take and release logged.
  new_lines();

  // With the poison cleared, destruction logs nothing.
  event_queues().clear_poison();
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_TRUE(new_lines().empty());
}

}  // namespace
