// Release of items and the debug forms of codes and event items. A missed
// or doubled release shows up under AddressSanitizer (host preset) as a leak
// or a double free.
#include "dpdu_mdf.h"
#include "message_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace velmora;

// One item of each kind that the library hands out, built as the library
// builds them, with every block filled in.
std::vector<PDU_ITEM*> items_of_every_kind() {
  std::vector<PDU_ITEM*> items;
  ItemArena arena;
  auto param = new_item<PDU_PARAM_ITEM>(PDU_IT_PARAM, ItemPlan().add<UNUM32>(), &arena);
  param->pComParamData = arena.take<UNUM32>();
  items.push_back(reinterpret_cast<PDU_ITEM*>(param.release()));

  auto result = new_result_item(4, 16, 12);
  items.push_back(reinterpret_cast<PDU_ITEM*>(result.release()));

  for (T_PDU_IT type : {PDU_IT_ERROR, PDU_IT_STATUS, PDU_IT_INFO}) {
    auto event = new_item<PDU_EVENT_ITEM>(type, ItemPlan().add<PDU_ERROR_DATA>(), &arena);
    event->pData = arena.take<PDU_ERROR_DATA>();
    items.push_back(reinterpret_cast<PDU_ITEM*>(event.release()));
  }

  auto modules = new_item<PDU_MODULE_ITEM>(
      PDU_IT_MODULE_ID, ItemPlan().add<PDU_MODULE_DATA>(2).add<CHAR8>(8).add<CHAR8>(1).add<CHAR8>(8).add<CHAR8>(1),
      &arena);
  modules->NumEntries = 2;
  modules->pModuleData = arena.take<PDU_MODULE_DATA>(2);
  for (int i = 0; i < 2; ++i) {
    modules->pModuleData[i].pVendorModuleName = arena.copy_c_text("channel");
    modules->pModuleData[i].pVendorAdditionalInfo = arena.copy_c_text("");
  }
  items.push_back(reinterpret_cast<PDU_ITEM*>(modules.release()));

  auto resources = new_item<PDU_RSC_ID_ITEM>(
      PDU_IT_RSC_ID, ItemPlan().add<PDU_RSC_ID_ITEM_DATA>(3).add<UNUM32>(1).add<UNUM32>(0).add<UNUM32>(2), &arena);
  resources->NumModules = 3;
  resources->pResourceIdDataArray = arena.take<PDU_RSC_ID_ITEM_DATA>(3);
  resources->pResourceIdDataArray[0] = {0, 1, arena.take<UNUM32>(1)};
  resources->pResourceIdDataArray[1] = {1, 0, arena.take<UNUM32>(0)};  // an entry with no ids
  resources->pResourceIdDataArray[2] = {2, 2, arena.take<UNUM32>(2)};
  items.push_back(reinterpret_cast<PDU_ITEM*>(resources.release()));
  return items;
}

TEST(DestroyItem, ReleasesEveryKindOfItemWithItsBlocks) {
  // A missed or doubled release shows up under the sanitizers.
  for (PDU_ITEM* item : items_of_every_kind()) {
    EXPECT_EQ(destroy_item(item), PDU_STATUS_NOERROR) << debug_item_type(item->ItemType);
  }
}

TEST(DestroyItem, ChangedFieldsNeverMakeItFreeWhatItDidNotAllocate) {
  // Whatever the application wrote into the records, the release frees the
  // item's own allocation and nothing else.
  PDU_EXTRA_INFO foreign_extra{};
  UNUM8 foreign_bytes[4] = {};
  for (PDU_ITEM* item : items_of_every_kind()) {
    switch (item->ItemType) {
      case PDU_IT_PARAM:
        reinterpret_cast<PDU_PARAM_ITEM*>(item)->pComParamData = foreign_bytes;
        break;
      case PDU_IT_RESULT: {
        auto* event = reinterpret_cast<PDU_EVENT_ITEM*>(item);
        auto* result = static_cast<PDU_RESULT_DATA*>(event->pData);
        result->pExtraInfo = nullptr;
        result->pDataBytes = foreign_bytes;
        result->RxFlag.pFlagData = nullptr;
        result->TimestampFlags.NumFlagBytes = 1000;
        break;
      }
      case PDU_IT_MODULE_ID:
        reinterpret_cast<PDU_MODULE_ITEM*>(item)->NumEntries = 1000;
        reinterpret_cast<PDU_MODULE_ITEM*>(item)->pModuleData[0].pVendorModuleName =
            reinterpret_cast<CHAR8*>(foreign_bytes);
        break;
      case PDU_IT_RSC_ID:
        reinterpret_cast<PDU_RSC_ID_ITEM*>(item)->pResourceIdDataArray = nullptr;
        break;
      default:
        reinterpret_cast<PDU_EVENT_ITEM*>(item)->pData = &foreign_extra;
    }
    EXPECT_EQ(destroy_item(item), PDU_STATUS_NOERROR) << debug_item_type(item->ItemType);
  }
  // A result item given back with another known type is still freed whole.
  auto result = new_result_item(4, 16, 4);
  result->ItemType = PDU_IT_PARAM;
  EXPECT_EQ(destroy_item(reinterpret_cast<PDU_ITEM*>(result.release())), PDU_STATUS_NOERROR);
}

TEST(DestroyItem, AnItemReleasedTwiceIsRefusedTheSecondTime) {
  // Kept allocated across both calls, so the second look at the header is
  // no use after free: an item from the recycled pool.
  ItemBlockCache cache;
  auto first = new_result_item(4, 16, 4);
  auto* item = reinterpret_cast<PDU_ITEM*>(first.release());
  ASSERT_EQ(destroy_item(item), PDU_STATUS_NOERROR);
  // The block is on the shared stack now, not freed: the header says that
  // it is no longer an item.
  EXPECT_EQ(destroy_item(item), PDU_ERR_INVALID_PARAMETERS);
  void* block = cache.take();
  EXPECT_NE(block, nullptr);
  give_back_item_block(block);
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

TEST(DestroyItem, ArenaHandsOutAlignedZeroFilledBlocksAndNothingBeyondThePlan) {
  ItemArena arena;
  auto item = new_item<PDU_RSC_ID_ITEM>(PDU_IT_RSC_ID, ItemPlan().add<UNUM8>(3).add<UNUM32>(2), &arena);
  UNUM8* bytes = arena.take<UNUM8>(3);
  auto* ids = arena.take<UNUM32>(2);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ids) % alignof(UNUM32), 0u);
  EXPECT_GE(reinterpret_cast<std::uintptr_t>(ids), reinterpret_cast<std::uintptr_t>(bytes + 3));
  EXPECT_EQ(bytes[0] | bytes[1] | bytes[2], 0);
  EXPECT_EQ(ids[0] | ids[1], 0u);
  EXPECT_EQ(arena.take<UNUM32>(0), nullptr);
  EXPECT_THROW(arena.take<UNUM32>(64), std::bad_alloc);
  const UNUM8 none[] = {1};
  EXPECT_EQ(arena.copy(std::span<const UNUM8>(none, 0)), nullptr);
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
