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

// Items are built here the way the library builds them (one malloc'd block
// each); the library frees them with the same C runtime.
template <class T>
T* block(std::size_t count = 1) {
  return static_cast<T*>(std::calloc(count, sizeof(T)));
}

TEST_F(ApiLifecycle, DestroyItemReleasesEveryKindOfItem) {
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);

  auto* param = block<PDU_PARAM_ITEM>();
  *param = {PDU_IT_PARAM, 7000, PDU_PT_UNUM32, PDU_PC_BUSTYPE, block<UNUM32>()};
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(param)), PDU_STATUS_NOERROR);

  auto* result = block<PDU_RESULT_DATA>();
  result->RxFlag = {4, block<UNUM8>(4)};
  result->TimestampFlags = {4, block<UNUM8>(4)};
  result->pExtraInfo = block<PDU_EXTRA_INFO>();
  result->NumDataBytes = 8;
  result->pDataBytes = block<UNUM8>(8);
  auto* rx = block<PDU_EVENT_ITEM>();
  *rx = {PDU_IT_RESULT, ALL, nullptr, 1234, result};
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(rx)), PDU_STATUS_NOERROR);

  auto* error = block<PDU_EVENT_ITEM>();
  *error = {PDU_IT_ERROR, 3, nullptr, 0, block<PDU_ERROR_DATA>()};
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(error)), PDU_STATUS_NOERROR);

  auto* modules = block<PDU_MODULE_ITEM>();
  *modules = {PDU_IT_MODULE_ID, 1, block<PDU_MODULE_DATA>()};
  modules->pModuleData[0] = {1, 0, block<CHAR8>(16), block<CHAR8>(1), PDU_MODST_AVAIL};
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules)), PDU_STATUS_NOERROR);

  auto* no_modules = block<PDU_MODULE_ITEM>();
  *no_modules = {PDU_IT_MODULE_ID, 0, nullptr};
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(no_modules)), PDU_STATUS_NOERROR);

  auto* resources = block<PDU_RSC_ID_ITEM>();
  *resources = {PDU_IT_RSC_ID, 1, block<PDU_RSC_ID_ITEM_DATA>()};
  resources->pResourceIdDataArray[0] = {0, 1, block<UNUM32>()};
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(resources)), PDU_STATUS_NOERROR);

  auto* no_resources = block<PDU_RSC_ID_ITEM>();
  *no_resources = {PDU_IT_RSC_ID, 0, nullptr};
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(no_resources)), PDU_STATUS_NOERROR);

  // An item type the library never hands out is refused and left alone.
  PDU_DATA_ITEM foreign{PDU_IT_IO_UNUM32, &foreign};
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(&foreign)), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(foreign.pData, &foreign);

  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
}

TEST_F(ApiLifecycle, ItemsSurviveDestructionAndAreReleasedAfterTheNextConstruction) {
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  auto* item = block<PDU_EVENT_ITEM>();
  *item = {PDU_IT_ERROR, ALL, nullptr, 5, block<PDU_ERROR_DATA>()};
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);

  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(item->Timestamp, 5u);  // still ours, untouched
  EXPECT_EQ(PDUDestroyItem(nullptr), PDU_ERR_INVALID_PARAMETERS);

  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestroyItem(nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
}

}  // namespace
