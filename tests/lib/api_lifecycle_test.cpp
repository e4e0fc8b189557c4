// Construction, destruction, the entry table, item release and the calls
// answered with success, through the exported C functions of the shared
// library. Every case leaves the API not constructed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "temp_home.h"
#include "velmora/pdu_api.h"

namespace {

constexpr UNUM32 ALL = PDU_HANDLE_UNDEF;

class ApiLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { velmora::testing::use_as_home(home_.path()); }
  void TearDown() override { EXPECT_EQ(PDUDestruct(), PDU_ERR_PDUAPI_NOT_CONSTRUCTED) << "left constructed"; }

  velmora::testing::TempDir home_;
};

TEST_F(ApiLifecycle, SecondConstructIsRefusedAndChangesNothing) {
  char options[] = "ignored options";
  int first_tag = 0;
  ASSERT_EQ(PDUConstruct(options, &first_tag), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDURegisterEventCallback(ALL, ALL, [](T_PDU_EVT, UNUM32, UNUM32, void*, void*) {}),
            PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUConstruct(nullptr, nullptr), PDU_ERR_SHARING_VIOLATION);
  EXPECT_EQ(PDUConstruct(options, &first_tag), PDU_ERR_SHARING_VIOLATION);
  // Still constructed once: one destruct succeeds, the next is refused.
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
}

TEST_F(ApiLifecycle, RepeatedCyclesWithAndWithoutOptions) {
  char empty[] = "";
  char text[] = "any text at all";
  CHAR8* options[] = {nullptr, empty, text};
  for (int round = 0; round < 3; ++round) {
    for (CHAR8* option : options) {
      ASSERT_EQ(PDUConstruct(option, nullptr), PDU_STATUS_NOERROR);
      EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
    }
  }
}

TEST_F(ApiLifecycle, ApiLevelCallbackMustBeRegisteredAgainAfterReconstruction) {
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDURegisterEventCallback(ALL, ALL, [](T_PDU_EVT, UNUM32, UNUM32, void*, void*) {}),
            PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  // The new API-level queue is empty and answers as a fresh one.
  PDU_EVENT_ITEM* out = nullptr;
  EXPECT_EQ(PDUGetEventItem(ALL, ALL, &out), PDU_ERR_EVENT_QUEUE_EMPTY);
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
}

TEST_F(ApiLifecycle, ConcurrentConstructionsLetExactlyOneThrough) {
  constexpr int threads = 8;
  std::vector<T_PDU_ERROR> results(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&results, i] { results[i] = PDUConstruct(nullptr, nullptr); });
  }
  for (auto& worker : workers) worker.join();
  int ok = 0;
  for (T_PDU_ERROR result : results) {
    if (result == PDU_STATUS_NOERROR) {
      ++ok;
    } else {
      EXPECT_EQ(result, PDU_ERR_SHARING_VIOLATION);
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
}

TEST_F(ApiLifecycle, EntryTable) {
  const DPDU_API_TABLE* table = get_dpdu_api();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(get_dpdu_api(), table);
  EXPECT_EQ(table->PDUConstruct, &PDUConstruct);
  EXPECT_EQ(table->PDUDestruct, &PDUDestruct);
  // The table works before, during and after construction, and its entries
  // drive the same API state as the exports.
  ASSERT_EQ(table->PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(get_dpdu_api(), table);
  EXPECT_EQ(PDUConstruct(nullptr, nullptr), PDU_ERR_SHARING_VIOLATION);
  EXPECT_EQ(table->PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_EQ(get_dpdu_api(), table);
}

TEST_F(ApiLifecycle, CallsAnsweredWithSuccessInEveryStateTouchNothing) {
  // Outputs hold a pattern that must survive every call.
  UNUM32 a = 0xA5A5A5A5, b = 0xA5A5A5A5, c = 0xA5A5A5A5, d = 0xA5A5A5A5;
  T_PDU_STATUS status = 0xA5A5A5A5;
  auto* conflict = reinterpret_cast<PDU_RSC_CONFLICT_ITEM*>(std::uintptr_t{0x1111});
  auto* table = reinterpret_cast<PDU_UNIQUE_RESP_ID_TABLE_ITEM*>(std::uintptr_t{0x2222});
  auto call_all = [&](bool with_outputs) {
    EXPECT_EQ(PDUCancelComPrimitive(0, 0, 0), PDU_STATUS_NOERROR);
    EXPECT_EQ(PDULockResource(ALL, ALL, 0xFF), PDU_STATUS_NOERROR);
    EXPECT_EQ(PDUUnlockResource(7, 9, 0), PDU_STATUS_NOERROR);
    EXPECT_EQ(PDUGetResourceStatus(nullptr), PDU_STATUS_NOERROR);
    if (with_outputs) {
      EXPECT_EQ(PDUGetConflictingResources(2101, nullptr, &conflict), PDU_STATUS_NOERROR);
      EXPECT_EQ(PDUGetLastError(0, 0, &a, &b, &c, &d), PDU_STATUS_NOERROR);
      EXPECT_EQ(PDUGetStatus(0, 0, 0, &status, &a, &b), PDU_STATUS_NOERROR);
      EXPECT_EQ(PDUGetUniqueRespIdTable(0, 0, &table), PDU_STATUS_NOERROR);
      EXPECT_EQ(PDUSetUniqueRespIdTable(0, 0, table), PDU_STATUS_NOERROR);
    } else {
      EXPECT_EQ(PDUGetConflictingResources(0, nullptr, nullptr), PDU_STATUS_NOERROR);
      EXPECT_EQ(PDUGetLastError(0, 0, nullptr, nullptr, nullptr, nullptr), PDU_STATUS_NOERROR);
      EXPECT_EQ(PDUGetStatus(0, 0, 0, nullptr, nullptr, nullptr), PDU_STATUS_NOERROR);
      EXPECT_EQ(PDUGetUniqueRespIdTable(0, 0, nullptr), PDU_STATUS_NOERROR);
      EXPECT_EQ(PDUSetUniqueRespIdTable(0, 0, nullptr), PDU_STATUS_NOERROR);
    }
  };
  call_all(false);
  call_all(true);
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  call_all(false);
  call_all(true);
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  call_all(true);
  for (UNUM32 value : {a, b, c, d, status}) EXPECT_EQ(value, 0xA5A5A5A5u);
  EXPECT_EQ(conflict, reinterpret_cast<PDU_RSC_CONFLICT_ITEM*>(std::uintptr_t{0x1111}));
  EXPECT_EQ(table, reinterpret_cast<PDU_UNIQUE_RESP_ID_TABLE_ITEM*>(std::uintptr_t{0x2222}));
}

// The items the library hands out without a channel: module and resource
// lists (empty here, no driver is loaded).
std::vector<PDU_ITEM*> list_items() {
  std::vector<PDU_ITEM*> items;
  PDU_MODULE_ITEM* modules = nullptr;
  EXPECT_EQ(PDUGetModuleIds(&modules), PDU_STATUS_NOERROR);
  items.push_back(reinterpret_cast<PDU_ITEM*>(modules));
  PDU_RSC_DATA wanted{};
  wanted.BusTypeId = 4000;
  wanted.ProtocolId = 3001;
  PDU_RSC_ID_ITEM* resources = nullptr;
  EXPECT_EQ(PDUGetResourceIds(ALL, &wanted, &resources), PDU_STATUS_NOERROR);
  items.push_back(reinterpret_cast<PDU_ITEM*>(resources));
  return items;
}

TEST_F(ApiLifecycle, DestroyItemReleasesTheLibrarysItemsAndRefusesOthers) {
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  for (PDU_ITEM* item : list_items()) {
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(PDUDestroyItem(item), PDU_STATUS_NOERROR);
  }
  // An item type the library never hands out is refused and left alone.
  PDU_DATA_ITEM foreign{PDU_IT_IO_UNUM32, &foreign};
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(&foreign)), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(foreign.pData, &foreign);
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
}

TEST_F(ApiLifecycle, ItemsTakenBeforeDestructionAreReleasedAfterIt) {
  // An application shutting down releases what it still holds after
  // PDUDestruct; nothing is left behind (the sanitizers see leaks).
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  std::vector<PDU_ITEM*> held = list_items();
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  for (PDU_ITEM* item : held) EXPECT_EQ(PDUDestroyItem(item), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestroyItem(nullptr), PDU_ERR_INVALID_PARAMETERS);

  // And the same with a new construction in between.
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  held = list_items();
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  for (PDU_ITEM* item : held) EXPECT_EQ(PDUDestroyItem(item), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
}

}  // namespace
