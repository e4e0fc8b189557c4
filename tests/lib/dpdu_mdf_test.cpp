// Release of items by type and the debug forms of codes and event items.
// A missed or doubled release shows up under AddressSanitizer (host preset)
// as a leak or a double free.
#include "dpdu_mdf.h"
#include "message_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

using namespace velmora;

TEST(DestroyItem, ParamItemWithItsValue) {
  auto* item = new_block<PDU_PARAM_ITEM>();
  item->ItemType = PDU_IT_PARAM;
  item->pComParamData = new_block<UNUM32>();
  EXPECT_EQ(destroy_item(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
}

// A result item with every block a received frame carries.
PDU_EVENT_ITEM* full_result_item() {
  auto item = new_item<PDU_EVENT_ITEM>(PDU_IT_RESULT);
  item->hCop = PDU_HANDLE_UNDEF;
  auto* result = new_block<PDU_RESULT_DATA>();
  item->pData = result;
  const UNUM8 flags[] = {0, 0, 0, 4};
  const UNUM8 data[] = {1, 2, 3};
  result->RxFlag = {4, new_bytes(flags)};
  result->TimestampFlags = {4, new_bytes(flags)};
  result->pExtraInfo = new_block<PDU_EXTRA_INFO>();
  result->pExtraInfo->pHeaderBytes = new_bytes(flags);
  result->pExtraInfo->NumHeaderBytes = 4;
  result->pExtraInfo->pFooterBytes = new_bytes(data);
  result->pExtraInfo->NumFooterBytes = 3;
  result->NumDataBytes = 3;
  result->pDataBytes = new_bytes(data);
  return item.release();
}

TEST(DestroyItem, EventItemsOfEveryTypeWithTheirData) {
  EXPECT_EQ(destroy_item(reinterpret_cast<PDU_ITEM*>(full_result_item())), PDU_STATUS_NOERROR);

  // Empty extra information and no flag bytes: null fields are skipped.
  auto sparse = new_item<PDU_EVENT_ITEM>(PDU_IT_RESULT);
  sparse->pData = new_block<PDU_RESULT_DATA>();
  static_cast<PDU_RESULT_DATA*>(sparse->pData)->pExtraInfo = new_block<PDU_EXTRA_INFO>();
  EXPECT_EQ(destroy_item(reinterpret_cast<PDU_ITEM*>(sparse.release())), PDU_STATUS_NOERROR);

  for (T_PDU_IT type : {PDU_IT_ERROR, PDU_IT_STATUS, PDU_IT_INFO}) {
    auto item = new_item<PDU_EVENT_ITEM>(type);
    item->pData = new_block<PDU_ERROR_DATA>();
    EXPECT_EQ(destroy_item(reinterpret_cast<PDU_ITEM*>(item.release())), PDU_STATUS_NOERROR) << type;
  }
  // No data at all.
  auto bare = new_item<PDU_EVENT_ITEM>(PDU_IT_ERROR);
  EXPECT_EQ(destroy_item(reinterpret_cast<PDU_ITEM*>(bare.release())), PDU_STATUS_NOERROR);
}

TEST(DestroyItem, ModuleAndResourceItemsWithEntries) {
  auto modules = new_item<PDU_MODULE_ITEM>(PDU_IT_MODULE_ID);
  modules->NumEntries = 2;
  modules->pModuleData = new_array<PDU_MODULE_DATA>(2);
  for (int i = 0; i < 2; ++i) {
    modules->pModuleData[i].pVendorModuleName = static_cast<CHAR8*>(std::malloc(8));
    modules->pModuleData[i].pVendorAdditionalInfo = static_cast<CHAR8*>(std::calloc(1, 1));
  }
  EXPECT_EQ(destroy_item(reinterpret_cast<PDU_ITEM*>(modules.release())), PDU_STATUS_NOERROR);

  auto resources = new_item<PDU_RSC_ID_ITEM>(PDU_IT_RSC_ID);
  resources->NumModules = 3;
  resources->pResourceIdDataArray = new_array<PDU_RSC_ID_ITEM_DATA>(3);
  resources->pResourceIdDataArray[0] = {0, 1, new_array<UNUM32>(1)};
  resources->pResourceIdDataArray[1] = {1, 0, new_array<UNUM32>(0)};  // an entry with no ids
  resources->pResourceIdDataArray[2] = {2, 2, new_array<UNUM32>(2)};
  EXPECT_EQ(destroy_item(reinterpret_cast<PDU_ITEM*>(resources.release())), PDU_STATUS_NOERROR);
}

TEST(DestroyItem, EmptyListsReleaseOnlyTheRecord) {
  auto modules = new_item<PDU_MODULE_ITEM>(PDU_IT_MODULE_ID);
  EXPECT_EQ(new_array<PDU_MODULE_DATA>(0), nullptr);
  EXPECT_EQ(destroy_item(reinterpret_cast<PDU_ITEM*>(modules.release())), PDU_STATUS_NOERROR);
  auto resources = new_item<PDU_RSC_ID_ITEM>(PDU_IT_RSC_ID);
  EXPECT_EQ(destroy_item(reinterpret_cast<PDU_ITEM*>(resources.release())), PDU_STATUS_NOERROR);
}

TEST(DestroyItem, OtherTypesAreRefusedAndLeftAlone) {
  for (T_PDU_IT type : {T_PDU_IT{PDU_IT_IO_UNUM32}, T_PDU_IT{PDU_IT_RSC_CONFLICT}, T_PDU_IT{PDU_IT_RSC_STATUS},
                        T_PDU_IT{0}, T_PDU_IT{0xFFFFFFFF}}) {
    PDU_DATA_ITEM item{type, reinterpret_cast<void*>(std::uintptr_t{0x1234})};
    EXPECT_EQ(destroy_item(reinterpret_cast<PDU_ITEM*>(&item)), PDU_ERR_INVALID_PARAMETERS) << type;
    EXPECT_EQ(item.ItemType, type);
    EXPECT_EQ(item.pData, reinterpret_cast<void*>(std::uintptr_t{0x1234}));
  }
}

TEST(DestroyItem, ItemPtrReleasesAHalfBuiltItem) {
  ItemPtr<PDU_EVENT_ITEM> item = new_item<PDU_EVENT_ITEM>(PDU_IT_RESULT);
  auto* result = new_block<PDU_RESULT_DATA>();
  item->pData = result;
  const UNUM8 data[] = {9};
  result->pDataBytes = new_bytes(data);
  EXPECT_EQ(result->pDataBytes[0], 9);
  EXPECT_EQ(new_bytes({}), nullptr);
}

TEST(DebugForms, EveryCodeShowsItsConstantName) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {debug_error(PDU_STATUS_NOERROR), "PDU_STATUS_NOERROR"},
      {debug_error(PDU_ERR_INVALID_HANDLE), "PDU_ERR_INVALID_HANDLE"},
      {debug_error(PDU_ERR_DOIP_ROUTING_ACTIVATION_NO_DATA_SOCKET_AVAILABLE),
       "PDU_ERR_DOIP_ROUTING_ACTIVATION_NO_DATA_SOCKET_AVAILABLE"},
      {debug_error(0xC3), "PDU_ERR_TLS_CIPHER_NOT_SUPPORTED"},
      {debug_error(0x02), "E_PDU_ERROR(0x2)"},
      {debug_status(PDU_MODST_AVAIL), "PDU_MODST_AVAIL"},
      {debug_status(PDU_COPST_IDLE), "PDU_COPST_IDLE"},
      {debug_status(0x8015), "E_PDU_STATUS(0x8015)"},
      {debug_item_type(PDU_IT_RESULT), "PDU_IT_RESULT"},
      {debug_item_type(PDU_IT_IO_UNUM32), "PDU_IT_IO_UNUM32"},
      {debug_item_type(PDU_IT_IO_ENTITY_STATUS), "PDU_IT_IO_ENTITY_STATUS"},
      {debug_item_type(0x1234), "E_PDU_IT(0x1234)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DebugForms, ErrorCodesAreDistinctAndComplete) {
  // All 52 members have their own names; a gap or a copy-paste slip shows
  // up as a fallback or a repeated name.
  const UNUM32 codes[] = {0x00, 0x01, 0x10, 0x11, 0x20, 0x21, 0x30, 0x31, 0x32, 0x40, 0x41, 0x50, 0x60,
                          0x61, 0x62, 0x63, 0x64, 0x70, 0x71, 0x80, 0x81, 0x82, 0x83, 0x84, 0x90, 0xA0,
                          0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
                          0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3};
  static_assert(sizeof codes / sizeof codes[0] == 52);
  std::set<std::string> names;
  for (UNUM32 code : codes) {
    std::string name = debug_error(code);
    EXPECT_TRUE(name.starts_with("PDU_")) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 52u);
}

TEST(DebugForms, EventItem) {
  PDU_ERROR_DATA error{};
  PDU_EVENT_ITEM item{PDU_IT_ERROR, PDU_HANDLE_UNDEF, nullptr, 1234, &error};
  EXPECT_EQ(debug_event_item(item), "PDU_EVENT_ITEM { ItemType: PDU_IT_ERROR, hCop: 4294967295, pCoPTag: 0x0, "
                                    "Timestamp: 1234, pData: " + address_text(&error) + " }");
  int tag = 0;
  PDU_EVENT_ITEM result{PDU_IT_RESULT, 7, &tag, 0, nullptr};
  EXPECT_EQ(debug_event_item(result), "PDU_EVENT_ITEM { ItemType: PDU_IT_RESULT, hCop: 7, pCoPTag: " +
                                          address_text(&tag) + ", Timestamp: 0, pData: 0x0 }");
}

}  // namespace
