// The module exports as an application calls them: argument checks,
// connecting and disconnecting, resources, the version record and the
// timestamp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module_session.h"

namespace velmora::testing {
namespace {

// The all-modules handle, accepted by connect and the resource query. Disconnect and timestamp
// reject it.
constexpr UNUM32 kAll = PDU_HANDLE_UNDEF;

// Log environment whose captured lines the tests read back through LOG->lines().
LogToFile* const LOG = add_log_environment();

// Goes through list_modules, so each call is also a refresh of the module list.
std::vector<T_PDU_STATUS> statuses() {
  std::vector<T_PDU_STATUS> result;
  for (const auto& m : list_modules()) result.push_back(m.status);
  return result;
}

// Without PDUConstruct, null out-pointers are still rejected with PDU_ERR_INVALID_PARAMETERS, so
// that check comes before the construction check. With valid pointers, every export reports not
// constructed and leaves its outputs as they were.
TEST(ModuleExportsUnconstructed, NullPointersComeFirstThenTheMissingApi) {
  PDU_RSC_DATA rsc{4000, 3001, 0, nullptr};
  PDU_RSC_ID_ITEM* rsc_item = nullptr;
  EXPECT_EQ(PDUGetModuleIds(nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUGetResourceIds(0, nullptr, &rsc_item), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUGetResourceIds(0, &rsc, nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUGetVersion(0, nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUGetTimestamp(0, nullptr), PDU_ERR_INVALID_PARAMETERS);

  PDU_MODULE_ITEM* module_item = nullptr;
  PDU_VERSION_DATA version{};
  UNUM32 timestamp = 5;
  EXPECT_EQ(PDUModuleConnect(kAll), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(PDUModuleDisconnect(0), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(PDUGetModuleIds(&module_item), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(PDUGetResourceIds(kAll, &rsc, &rsc_item), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(PDUGetVersion(0, &version), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(PDUGetTimestamp(0, &timestamp), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(module_item, nullptr);
  EXPECT_EQ(rsc_item, nullptr);
  EXPECT_EQ(timestamp, 5u);
}

using ModuleExports = ModuleSession;

TEST_F(ModuleExports, HandlesNameNothingUntilTheFirstRefresh) {
  add_cards(1);
  PDU_VERSION_DATA version{};
  UNUM32 timestamp = 5;
  // add_cards alone creates no module, so handle 0 names nothing until list_modules runs a
  // refresh.
  EXPECT_EQ(PDUGetVersion(0, &version), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDUGetTimestamp(0, &timestamp), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDUModuleDisconnect(0), PDU_ERR_INVALID_HANDLE);
  // Failed calls leave the timestamp output untouched.
  EXPECT_EQ(timestamp, 5u);

  ASSERT_EQ(list_modules().size(), 1u);
  EXPECT_EQ(PDUGetVersion(0, &version), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUGetTimestamp(0, &timestamp), PDU_STATUS_NOERROR);
  EXPECT_EQ(timestamp, 0u);
  // After the refresh only handle 0 exists, and the timestamp export does not accept the
  // all-modules handle.
  EXPECT_EQ(PDUGetVersion(1, &version), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDUGetTimestamp(kAll, &timestamp), PDU_ERR_INVALID_HANDLE);
}

TEST_F(ModuleExports, ConnectOneOrAll) {
  add_cards(3);
  // With three channels, handle 3 is out of range even though connect refreshes first.
  EXPECT_EQ(PDUModuleConnect(3), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDUModuleConnect(1), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUModuleConnect(1), PDU_STATUS_NOERROR);  // already connected
  EXPECT_EQ(statuses(), (std::vector<T_PDU_STATUS>{PDU_MODST_AVAIL, PDU_MODST_READY, PDU_MODST_AVAIL}));
  // Connect all takes every remaining module to READY, including the one that already was.
  EXPECT_EQ(PDUModuleConnect(kAll), PDU_STATUS_NOERROR);
  EXPECT_EQ(statuses(), (std::vector<T_PDU_STATUS>{PDU_MODST_READY, PDU_MODST_READY, PDU_MODST_READY}));
}

TEST_F(ModuleExports, EntryTableConnectsModules) {
  add_cards(2);
  const DPDU_API_TABLE* table = get_dpdu_api();
  ASSERT_NE(table, nullptr);
  ASSERT_NE(table->PDUModuleConnect, nullptr);
  // The entry table points at the exported function itself, so calls through it behave exactly
  // alike. Handle 2 does not exist with two channels.
  EXPECT_EQ(table->PDUModuleConnect, &PDUModuleConnect);
  EXPECT_EQ(table->PDUModuleConnect(1), PDU_STATUS_NOERROR);
  EXPECT_EQ(statuses(), (std::vector<T_PDU_STATUS>{PDU_MODST_AVAIL, PDU_MODST_READY}));
  EXPECT_EQ(table->PDUModuleConnect(2), PDU_ERR_INVALID_HANDLE);
}

TEST_F(ModuleExports, ConnectingAllStopsAtAModuleThatIsGone) {
  add_cards(3);
  ASSERT_EQ(list_modules().size(), 3u);
  ASSERT_EQ(fsimUnplug(1), 0);
  // Connect all goes in handle order and stops at the first failure. Module 0 is READY, module 1
  // fails and is not available, and module 2 is left AVAIL. The failure is logged at ERROR with
  // the module name and the error code.
  EXPECT_EQ(PDUModuleConnect(kAll), PDU_ERR_COMM_PC_TO_VCI_FAILED);
  EXPECT_EQ(statuses(), (std::vector<T_PDU_STATUS>{PDU_MODST_READY, PDU_MODST_NOT_AVAIL, PDU_MODST_AVAIL}));
  EXPECT_THAT(LOG->lines(), ::testing::Contains(LogLine{
                                "velmora", "ERROR",
                                "Failed to connect module Fendrel Sim CAN 2: PDU_ERR_COMM_PC_TO_VCI_FAILED"}));
}

TEST_F(ModuleExports, DisconnectByStatus) {
  add_cards(3);
  ASSERT_EQ(PDUModuleConnect(0), PDU_STATUS_NOERROR);
  ASSERT_EQ(fsimUnplug(2), 0);
  ASSERT_EQ(list_modules().size(), 3u);

  // Disconnecting a READY module returns it to AVAIL. A second disconnect, or one on a module that
  // was never connected, gives a sharing violation.
  EXPECT_EQ(PDUModuleDisconnect(0), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUModuleDisconnect(0), PDU_ERR_SHARING_VIOLATION);
  EXPECT_EQ(PDUModuleDisconnect(1), PDU_ERR_SHARING_VIOLATION);
  // The unplugged module 2 disconnects without error and stays not available. Neither handle 3 nor
  // the all-modules handle is accepted.
  EXPECT_EQ(PDUModuleDisconnect(2), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUModuleDisconnect(3), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDUModuleDisconnect(kAll), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(statuses(), (std::vector<T_PDU_STATUS>{PDU_MODST_AVAIL, PDU_MODST_AVAIL, PDU_MODST_NOT_AVAIL}));
}

TEST_F(ModuleExports, ResourceIdsMatchBusTypeAndProtocol) {
  add_cards(2);
  using Entries = std::vector<ResourceEntry>;
  // A module matching both the bus type and the protocol lists the single resource id 2101. A
  // mismatch in either still lists the module, with no ids. An unknown handle gives an empty
  // result.
  EXPECT_EQ(resource_ids(kAll, 4000, 3001), (Entries{{0, {2101}}, {1, {2101}}}));
  EXPECT_EQ(resource_ids(1, 4000, 3001), (Entries{{1, {2101}}}));
  EXPECT_EQ(resource_ids(kAll, 4000, 1), (Entries{{0, {}}, {1, {}}}));
  EXPECT_EQ(resource_ids(0, 4001, 3001), (Entries{{0, {}}}));
  EXPECT_EQ(resource_ids(2, 4000, 3001), Entries{});
}

TEST_F(ModuleExports, ResourceQueryReadsOnlyBusTypeAndProtocol) {
  add_cards(1);
  // Pin data that an application left unset must not be looked at.
  PDU_RSC_DATA wanted{4000, 3001, 0xFFFFFFFF, reinterpret_cast<PDU_PIN_DATA*>(0x10)};
  PDU_RSC_ID_ITEM* item = nullptr;
  ASSERT_EQ(PDUGetResourceIds(kAll, &wanted, &item), PDU_STATUS_NOERROR);
  ASSERT_EQ(item->NumModules, 1u);
  EXPECT_EQ(item->pResourceIdDataArray[0].NumIds, 1u);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
}

TEST_F(ModuleExports, VersionRecordDescribesModuleAndLibrary) {
  Card card;
  card.serial = 0x1'0000'002A;  // only the low 32 bits fit the record
  card.card_type = 48;
  card.firmware = 0x00030002;
  card.hardware = 0x00020001;
  add_card(card, {"Dev"});
  ASSERT_EQ(list_modules().size(), 1u);

  PDU_VERSION_DATA version;
  std::memset(&version, 0xAA, sizeof version);
  ASSERT_EQ(PDUGetVersion(0, &version), PDU_STATUS_NOERROR);
  EXPECT_EQ(version.MVCI_Part1StandardVersion, 0x03000000u);
  EXPECT_EQ(version.MVCI_Part2StandardVersion, 0x02000000u);
  // The serial 0x1'0000'002A keeps only its low 32 bits, 0x2A.
  EXPECT_EQ(version.HwSerialNumber, 0x2Au);
  EXPECT_STREQ(version.HwName, "Dev");
  EXPECT_EQ(version.HwVersion, 0x00020001u);
  EXPECT_EQ(version.HwDate, 0x19700101u);
  EXPECT_EQ(version.HwInterface, 48u);
  EXPECT_STREQ(version.FwName, "Dev");
  EXPECT_EQ(version.FwVersion, 0x00030002u);
  EXPECT_EQ(version.FwDate, 0x19700101u);
  EXPECT_STREQ(version.VendorName, "Orlent AB");
  EXPECT_STREQ(version.PDUApiSwName, "velmora");
  EXPECT_EQ(version.PDUApiSwVersion, 0x01000000u);
  EXPECT_EQ(version.PDUApiSwDate, 0x20260130u);
  // Only the text and its NUL are written.
  EXPECT_EQ(static_cast<unsigned char>(version.HwName[4]), 0xAA);
  EXPECT_EQ(static_cast<unsigned char>(version.VendorName[63]), 0xAA);

  // A module that is gone still reports what was read when it was found.
  ASSERT_EQ(fsimUnplug(0), 0);
  ASSERT_EQ(list_modules()[0].status, PDU_MODST_NOT_AVAIL);
  PDU_VERSION_DATA again{};
  ASSERT_EQ(PDUGetVersion(0, &again), PDU_STATUS_NOERROR);
  EXPECT_STREQ(again.HwName, "Dev");
  EXPECT_EQ(again.FwVersion, 0x00030002u);
}

TEST_F(ModuleExports, LongAndWideNamesAreCutAndReplaced) {
  const std::string long_name(70, 'n');
  add_card(Card{}, {long_name.c_str(), "Caf\xC3\xA9 \xE2\x82\xAC"});  // "Café €"
  const auto modules = list_modules();
  ASSERT_EQ(modules.size(), 2u);

  PDU_VERSION_DATA version{};
  ASSERT_EQ(PDUGetVersion(0, &version), PDU_STATUS_NOERROR);
  // The 70-character name is cut to 63 characters in each record field, leaving room for the NUL.
  // The vendor name string keeps it whole.
  EXPECT_EQ(std::string(version.HwName), std::string(63, 'n'));
  EXPECT_EQ(std::string(version.FwName), std::string(63, 'n'));
  EXPECT_EQ(modules[0].vendor_name.rfind("name='" + long_name + "' ", 0), 0u);

  // é is within one byte and kept as Latin-1; € is not and becomes '?'.
  ASSERT_EQ(PDUGetVersion(1, &version), PDU_STATUS_NOERROR);
  EXPECT_STREQ(version.HwName, "Caf\xE9 ?");
  EXPECT_STREQ(version.FwName, "Caf\xE9 ?");
  EXPECT_EQ(modules[1].vendor_name.rfind("name='Caf\xE9 ?' ", 0), 0u) << modules[1].vendor_name;
}

TEST_F(ModuleExports, TimestampIsAlwaysZero) {
  add_cards(2);
  ASSERT_EQ(PDUModuleConnect(kAll), PDU_STATUS_NOERROR);
  for (UNUM32 h_mod : {0u, 1u}) {
    UNUM32 timestamp = 1234;
    // Connected or not, every module answers with timestamp 0, overwriting the 1234 given.
    EXPECT_EQ(PDUGetTimestamp(h_mod, &timestamp), PDU_STATUS_NOERROR);
    EXPECT_EQ(timestamp, 0u);
  }
}

}  // namespace
}  // namespace velmora::testing
