/*
 * Test support for module tests. A global environment points the home folder at a temporary one,
 * with a configuration that logs to a file there. Two helpers copy the module and resource lists
 * out of D-PDU items and release the items. A fixture clears the simulated driver, adds one bus
 * and constructs the API around each test. Cards and channels go onto that bus, so SetUp must have
 * run before add_card.
 */
#include "module_session.h"

namespace velmora::testing {

void LogToFile::SetUp() {
  home_ = std::make_unique<TempDir>();
  use_as_home(home_->path());
  // The log file lies inside the same temporary home, so it is removed along with it; utf8()
  // writes the path in the form the library prints.
  write_file(*home_ / ".velmora.conf", "loglevel = debug\nlogpath = " + utf8(path()) + "\n");
}

LogToFile* add_log_environment() {
  // GoogleTest owns the environment and returns the same pointer, so the cast only restores the
  // derived type.
  return static_cast<LogToFile*>(::testing::AddGlobalTestEnvironment(new LogToFile));
}

std::vector<ListedModule> list_modules() {
  PDU_MODULE_ITEM* item = nullptr;
  std::vector<ListedModule> modules;
  EXPECT_EQ(PDUGetModuleIds(&item), PDU_STATUS_NOERROR);
  // A failed call may leave item null; the EXPECT above has already failed the test, and returning
  // empty avoids dereferencing it.
  if (!item) return modules;
  EXPECT_EQ(item->ItemType, PDU_IT_MODULE_ID);
  for (UNUM32 i = 0; i < item->NumEntries; ++i) {
    const PDU_MODULE_DATA& data = item->pModuleData[i];
    modules.push_back({data.ModuleTypeId, data.hMod, data.pVendorModuleName, data.pVendorAdditionalInfo,
                       data.ModuleStatus});
  }
  // Every field was copied into the vector before release, so the result does not point into the
  // released item.
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
  return modules;
}

std::vector<ResourceEntry> resource_ids(UNUM32 h_mod, UNUM32 bus_type_id, UNUM32 protocol_id) {
  // Only bus type and protocol are given; the zero count and null pointer pass no pin data.
  PDU_RSC_DATA wanted{bus_type_id, protocol_id, 0, nullptr};
  PDU_RSC_ID_ITEM* item = nullptr;
  std::vector<ResourceEntry> entries;
  EXPECT_EQ(PDUGetResourceIds(h_mod, &wanted, &item), PDU_STATUS_NOERROR);
  if (!item) return entries;
  EXPECT_EQ(item->ItemType, PDU_IT_RSC_ID);
  for (UNUM32 i = 0; i < item->NumModules; ++i) {
    const PDU_RSC_ID_ITEM_DATA& data = item->pResourceIdDataArray[i];
    // Copies NumIds entries from pResourceIdArray; for example, NumIds 3 gives a vector of three
    // ids for that module handle.
    entries.push_back({data.hMod, std::vector<UNUM32>(data.pResourceIdArray, data.pResourceIdArray + data.NumIds)});
  }
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
  return entries;
}

void ModuleSession::SetUp() {
  // ASSERT in SetUp stops the test before its body runs on a half-built driver.
  ASSERT_EQ(fsimConfigClear(), 0);
  bus_ = fsimAddBus("can0", 0);
  ASSERT_GE(bus_, 0);
  ASSERT_EQ(PDUConstruct(nullptr, &api_tag_), PDU_STATUS_NOERROR);
}

void ModuleSession::TearDown() {
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  // fsimReset comes after PDUDestruct, so the API has released its channels before the driver
  // state is cleared.
  fsimReset();
}

int ModuleSession::add_card(const Card& card, const std::vector<const char*>& names) {
  const int index = fsimAddCard(card.ean, card.serial, card.card_type, card.firmware, card.hardware);
  EXPECT_GE(index, 0);
  // first stays -1 when names is empty, since no slot was added.
  int first = -1;
  for (const char* name : names) {
    const int slot = fsimAddChannel(index, bus_, FSIM_CHANNEL_FD, name);
    EXPECT_GE(slot, 0);
    if (first < 0) first = slot;
  }
  return first;
}

void ModuleSession::add_cards(int count) {
  for (int i = 0; i < count; ++i) {
    Card card;
    // next_serial_ advances across calls, so add_cards(2) twice gives serials 1, 2, 3, 4.
    card.serial = next_serial_++;
    add_card(card, {nullptr});
  }
}

}  // namespace velmora::testing
