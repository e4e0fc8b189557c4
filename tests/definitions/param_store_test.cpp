/*
 * Tests ParamStore for a raw CAN link over the DWCAN bus type. A new store reports every ComParam
 * of the protocol's and the bus type's lists with its effective default and keeps no explicit
 * value. set_param_by_item stores only values that differ from the effective default, and it
 * removes the stored one when the default comes back. A refused item leaves everything unchanged.
 * Each item handed out is independent and carries its value in its own field, and an assigned copy
 * keeps the source's protocol, bus type and values without sharing later changes.
 */
#include "param_store.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "com_param.h"
#include "dpdu_mdf.h"
#include "module_type.h"
#include "protocol.h"

namespace velmora {
namespace {

ParamStore raw_can_store() { return ParamStore(PROTOCOL_ISO_11898_RAW, BUS_TYPE_ISO_11898_2_DWCAN); }

// The class is always PDU_PC_COM here, whatever the ComParam's real class; the store ignores the
// class.
PDU_PARAM_ITEM unum32_item(UNUM32 id, UNUM32* value) {
  return PDU_PARAM_ITEM{PDU_IT_PARAM, id, PDU_PT_UNUM32, PDU_PC_COM, value};
}

// value is a local; the store keeps a copy, so the pointer only has to live for the call.
T_PDU_ERROR set(ParamStore& store, UNUM32 id, UNUM32 value) {
  PDU_PARAM_ITEM item = unum32_item(id, &value);
  return store.set_param_by_item(item);
}

// Records a failure and returns 0, so the calling test goes on to its other checks.
UNUM32 reported(const ParamStore& store, UNUM32 id) {
  auto item = store.get_param_item_by_pid(id);
  if (!item) {
    ADD_FAILURE() << "no item for ComParam id " << id;
    return 0;
  }
  return item->value;
}

struct DefaultCase {
  const ComParam* com_param;
  UNUM32 id;
  UNUM32 value;
  T_PDU_PC com_param_class;
};

// Defaults of a new raw CAN link: the bus type's and protocol's entries win
// over the ComParams' own defaults (CP_BitSamplePoint, CP_CanRespUUDTId...).
const DefaultCase NEW_STORE_VALUES[] = {
    {&CP_CYCLIC_RESP_TIMEOUT, 5006, 0, PDU_PC_TIMING},
    {&CP_LOOPBACK, 5008, 0, PDU_PC_COM},
    {&CP_P2_MAX, 5010, 50000, PDU_PC_TIMING},
    {&CP_CAN_FILLER_BYTE, 6007, 0, PDU_PC_COM},
    {&CP_CAN_FILLER_BYTE_HANDLING, 6008, 0, PDU_PC_COM},
    {&CP_CAN_PHYS_REQ_EXT_ADDR, 6014, 0, PDU_PC_UNIQUE_ID},
    {&CP_CAN_PHYS_REQ_FORMAT, 6015, 5, PDU_PC_UNIQUE_ID},
    {&CP_CAN_PHYS_REQ_ID, 6016, 2016, PDU_PC_UNIQUE_ID},
    {&CP_CAN_RESP_UUDT_EXT_ADDR, 6020, 0, PDU_PC_UNIQUE_ID},
    {&CP_CAN_RESP_UUDT_FORMAT, 6021, 0, PDU_PC_UNIQUE_ID},
    {&CP_CAN_RESP_UUDT_ID, 6022, 0xFFFFFFFF, PDU_PC_UNIQUE_ID},
    {&CP_SEND_REMOTE_FRAME, 6028, 0, PDU_PC_COM},
    {&CP_CANFD_TX_MAX_DATA_LENGTH, 6031, 0, PDU_PC_COM},
    {&CP_BAUDRATE, 7000, 500000, PDU_PC_BUSTYPE},
    {&CP_BIT_SAMPLE_POINT, 7001, 80, PDU_PC_BUSTYPE},
    {&CP_LISTEN_ONLY, 7003, 0, PDU_PC_BUSTYPE},
    {&CP_SAMPLES_PER_BIT, 7004, 0, PDU_PC_BUSTYPE},
    {&CP_SYNC_JUMP_WIDTH, 7005, 15, PDU_PC_BUSTYPE},
    {&CP_CANFD_BAUDRATE, 7007, 0, PDU_PC_BUSTYPE},
    {&CP_CANFD_BIT_SAMPLE_POINT, 7008, 80, PDU_PC_BUSTYPE},
    {&CP_CANFD_SYNC_JUMP_WIDTH, 7009, 15, PDU_PC_BUSTYPE},
};

TEST(ParamStore, NewStoreReportsEveryComParamWithItsEffectiveDefault) {
  const ParamStore store = raw_can_store();
  // Defaults are derived from the lists, never stored, so a fresh store holds nothing.
  EXPECT_TRUE(store.explicit_values().empty());
  for (const DefaultCase& c : NEW_STORE_VALUES) {
    SCOPED_TRACE(c.com_param->short_name);
    auto item = store.get_param_item_by_pid(c.id);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->record.ItemType, UNUM32{PDU_IT_PARAM});
    EXPECT_EQ(item->record.ComParamId, c.id);
    EXPECT_EQ(item->record.ComParamDataType, UNUM32{PDU_PT_UNUM32});
    EXPECT_EQ(item->record.ComParamClass, c.com_param_class);
    // The item's data pointer is null; the value lives in the item's separate value field until
    // the caller places it.
    EXPECT_EQ(item->record.pComParamData, nullptr) << "the value goes into the item's own block";
    EXPECT_EQ(item->value, c.value);
    EXPECT_EQ(c.com_param->get_value(store), std::optional<UNUM32>(c.value));
  }
}

TEST(ParamStore, EachItemHasItsOwnValue) {
  const ParamStore store = raw_can_store();
  auto first = store.get_param_item_by_pid(7000);
  auto second = store.get_param_item_by_pid(7000);
  ASSERT_TRUE(first && second);
  // Changing one returned copy touches neither another copy nor the store, so every call builds a
  // fresh item.
  first->value = 1;
  EXPECT_EQ(second->value, 500000u);
  EXPECT_EQ(reported(store, 7000), 500000u);
}

TEST(ParamStore, AnItemHandedOutIsReleasedByTheLibrarysItemRelease) {
  const ParamStore store = raw_can_store();
  auto record = store.get_param_item_by_pid(5010);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->value, 50000u);
  EXPECT_EQ(record->record.ItemType, PDU_IT_PARAM);
  EXPECT_EQ(record->record.ComParamId, 5010u);
  ItemArena arena;
  // The plan asks for room for one UNUM32 beside the item; take hands out that room below, so one
  // destroy_item frees both.
  ItemPtr<PDU_PARAM_ITEM> item = new_item<PDU_PARAM_ITEM>(PDU_IT_PARAM, ItemPlan().add<UNUM32>(), &arena);
  *item = record->record;
  auto* value = arena.take<UNUM32>();
  *value = record->value;
  item->pComParamData = value;
  // The allocators must agree; the sanitizer builds catch a mismatch here.
  EXPECT_EQ(destroy_item(reinterpret_cast<PDU_ITEM*>(item.release())), PDU_STATUS_NOERROR);
}

TEST(ParamStore, SettingAwayFromTheDefaultAndBackKeepsOnlyDifferingValues) {
  ParamStore store = raw_can_store();
  ASSERT_EQ(set(store, 7000, 250000), PDU_STATUS_NOERROR);
  EXPECT_EQ(reported(store, 7000), 250000u);
  EXPECT_EQ(CP_BAUDRATE.get_value(store), std::optional<UNUM32>(250000));
  EXPECT_EQ(store.explicit_values().size(), 1u);

  // 500000 is the effective default baud rate, so setting it again drops the explicit entry
  // instead of storing it.
  ASSERT_EQ(set(store, 7000, 500000), PDU_STATUS_NOERROR);
  EXPECT_EQ(reported(store, 7000), 500000u);
  EXPECT_TRUE(store.explicit_values().empty());
}

TEST(ParamStore, SettingTheCurrentValueChangesNothing) {
  ParamStore store = raw_can_store();
  // 80000 differs from CP_P2Max's default of 50000, so it is stored; setting it again leaves the
  // map as it was.
  ASSERT_EQ(set(store, 5010, 80000), PDU_STATUS_NOERROR);
  const auto before = store.explicit_values();
  EXPECT_EQ(set(store, 5010, 80000), PDU_STATUS_NOERROR);
  EXPECT_EQ(store.explicit_values(), before);

  // The default of a fresh store is current too: nothing gets stored for it.
  ParamStore fresh = raw_can_store();
  // 80 is already the bit sample point of a fresh store, so nothing is stored.
  EXPECT_EQ(set(fresh, 7001, 80), PDU_STATUS_NOERROR);
  EXPECT_TRUE(fresh.explicit_values().empty());
}

TEST(ParamStore, ValuesAreNeitherRangeCheckedNorTruncated) {
  ParamStore store = raw_can_store();
  // 7 lies outside CP_Loopback's limits but is kept as given: the store checks no range.
  EXPECT_EQ(set(store, 5008, 7), PDU_STATUS_NOERROR);  // CP_Loopback allows 0 to 1
  EXPECT_EQ(reported(store, 5008), 7u);
  EXPECT_EQ(set(store, 7000, 0xFFFFFFFF), PDU_STATUS_NOERROR);  // below and above any bit rate
  EXPECT_EQ(reported(store, 7000), 0xFFFFFFFFu);
  EXPECT_EQ(set(store, 7000, 0), PDU_STATUS_NOERROR);
  EXPECT_EQ(reported(store, 7000), 0u);
}

TEST(ParamStore, TheComParamsOwnDefaultIsAnExplicitValueWhereTheListGivesAnother) {
  // CP_CanRespUUDTId is 0 by itself but 0xFFFFFFFF on the raw CAN protocol.
  ParamStore store = raw_can_store();
  // 0 is the ComParam's own default but not this protocol's, so it counts as differing and is
  // stored.
  ASSERT_EQ(set(store, 6022, 0), PDU_STATUS_NOERROR);
  EXPECT_EQ(reported(store, 6022), 0u);
  ASSERT_EQ(store.explicit_values().count(6022), 1u);
  EXPECT_EQ(store.explicit_values().at(6022), 0u);

  // 0xFFFFFFFF is the protocol's value for it again, so the entry goes.
  ASSERT_EQ(set(store, 6022, 0xFFFFFFFF), PDU_STATUS_NOERROR);
  EXPECT_TRUE(store.explicit_values().empty());
}

TEST(ParamStore, OnlyIdDataTypeAndValueOfTheItemAreRead) {
  ParamStore store = raw_can_store();
  UNUM32 value = 125000;
  // Item type 0xDEAD and class 0xBEEF are not valid for the API, yet the item is accepted because
  // only id, data type and value pointer are read.
  PDU_PARAM_ITEM item{0xDEAD, 7000, PDU_PT_UNUM32, 0xBEEF, &value};
  ASSERT_EQ(store.set_param_by_item(item), PDU_STATUS_NOERROR);
  // The store keeps the value, not a pointer into the caller's item.
  value = 1000;
  EXPECT_EQ(reported(store, 7000), 125000u);
}

TEST(ParamStore, RefusedItemsLeaveTheStoreUnchanged) {
  ParamStore store = raw_can_store();
  ASSERT_EQ(set(store, 7000, 250000), PDU_STATUS_NOERROR);
  const auto before = store.explicit_values();

  UNUM32 value = 1;
  struct Case {
    const char* what;
    PDU_PARAM_ITEM item;
  };
  // Refused for a data type other than PDU_PT_UNUM32, an id that is no ComParam, the bus type's
  // own id, and a null value with a known or unknown id.
  const Case cases[] = {
      {"data type 0x106", {PDU_IT_PARAM, 7000, 0x106, PDU_PC_BUSTYPE, &value}},
      {"id 5007, no ComParam", {PDU_IT_PARAM, 5007, PDU_PT_UNUM32, PDU_PC_COM, &value}},
      {"id 4000, the bus type", {PDU_IT_PARAM, 4000, PDU_PT_UNUM32, PDU_PC_COM, &value}},
      {"null value", {PDU_IT_PARAM, 7000, PDU_PT_UNUM32, PDU_PC_BUSTYPE, nullptr}},
      {"null value, unknown id", {PDU_IT_PARAM, 5007, PDU_PT_UNUM32, PDU_PC_COM, nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store.set_param_by_item(c.item), PDU_ERR_INVALID_PARAMETERS);
    EXPECT_EQ(store.explicit_values(), before);
  }
  EXPECT_EQ(reported(store, 7000), 250000u);
}

TEST(ParamStore, IdsThatNeitherListHoldsGiveNoItem) {
  const ParamStore store = raw_can_store();
  // Bus type, protocol and resource ids, an unused ComParam id, 0 and PDU_ID_UNDEF all miss; only
  // ComParam ids from the store's lists give items.
  for (UNUM32 id : {UNUM32{4000}, UNUM32{3001}, UNUM32{2101}, UNUM32{5007}, UNUM32{0}, PDU_ID_UNDEF}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(store.get_param_item_by_pid(id).has_value());
  }
}

TEST(ParamStore, ComParamsOutsideTheStoresListsHaveNoValue) {
  // A protocol without ComParams leaves only the bus type's.
  ParamStore store(PROTOCOL_ISO_15765_2, BUS_TYPE_ISO_11898_2_DWCAN);
  EXPECT_EQ(CP_LOOPBACK.get_value(store), std::nullopt);
  EXPECT_FALSE(store.get_param_item_by_pid(5008).has_value());
  EXPECT_EQ(set(store, 5008, 1), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_TRUE(store.explicit_values().empty());

  // CP_Baudrate belongs to the bus type's list, so it keeps its default and can still be set.
  EXPECT_EQ(CP_BAUDRATE.get_value(store), std::optional<UNUM32>(500000));
  EXPECT_EQ(set(store, 7000, 1000000), PDU_STATUS_NOERROR);
  EXPECT_EQ(CP_BAUDRATE.get_value(store), std::optional<UNUM32>(1000000));
}

TEST(ParamStore, CopiesCarryEveryValueAndThenGoTheirOwnWay) {
  ParamStore working = raw_can_store();
  ASSERT_EQ(set(working, 7000, 250000), PDU_STATUS_NOERROR);
  ASSERT_EQ(set(working, 5008, 1), PDU_STATUS_NOERROR);

  ParamStore active = raw_can_store();
  // Assignment copies protocol, bus type and explicit values; the later change to working must not
  // reach active.
  active = working;
  EXPECT_EQ(&active.protocol(), &PROTOCOL_ISO_11898_RAW);
  EXPECT_EQ(&active.bus_type(), &BUS_TYPE_ISO_11898_2_DWCAN);
  EXPECT_EQ(active.explicit_values(), working.explicit_values());
  EXPECT_EQ(CP_LOOPBACK.get_value(active), std::optional<UNUM32>(1));

  ASSERT_EQ(set(working, 7000, 125000), PDU_STATUS_NOERROR);
  EXPECT_EQ(CP_BAUDRATE.get_value(active), std::optional<UNUM32>(250000));
}

}  // namespace
}  // namespace velmora
