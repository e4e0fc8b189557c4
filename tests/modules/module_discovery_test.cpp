// How channels of the driver become modules: identities, handles that are
// never reused, channels that vanish and return, and failing channel data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "module_session.h"

namespace velmora::testing {
namespace {

using ModuleDiscovery = ModuleSession;

// Passed where an export takes a module handle, this asks for every module at once. With no
// modules at all, connect still answers PDU_ERR_INVALID_HANDLE, as the first test shows.
constexpr UNUM32 kAll = PDU_HANDLE_UNDEF;

// Writes the raw bytes of value, sizeof T of them, into the simulated item of a slot. T picks the
// width, so a test chooses between the 64-bit and the 32-bit serial item. Being an ASSERT, a
// failure returns only from this helper, not from the calling test.
template <class T>
void set_item(int slot, int item, T value) {
  ASSERT_EQ(fsimSetItem(slot, item, &value, sizeof value), 0);
}

// Module statuses in listed order, so that a whole refresh can be compared in one expectation.
std::vector<T_PDU_STATUS> statuses(const std::vector<ListedModule>& modules) {
  std::vector<T_PDU_STATUS> result;
  for (const auto& m : modules) result.push_back(m.status);
  return result;
}

// Vendor name strings in listed order, used to compare identities before and after channels move.
std::vector<std::string> names(const std::vector<ListedModule>& modules) {
  std::vector<std::string> result;
  for (const auto& m : modules) result.push_back(m.vendor_name);
  return result;
}

// The driver calls the refresh made, as "item@channel" for channel data.
std::vector<std::string> channel_reads() {
  std::vector<std::string> reads;
  // Record lines that do not parse as a channel data call with all three numbers are skipped. The
  // size is dropped, so reads are compared by item and channel only.
  for (const std::string& line : fsim::record()) {
    unsigned channel = 0, item = 0, size = 0;
    if (std::sscanf(line.c_str(), "fdrGetChannelData(%u, %u, %u)", &channel, &item, &size) == 3) {
      reads.push_back(std::to_string(item) + "@" + std::to_string(channel));
    }
  }
  return reads;
}

TEST_F(ModuleDiscovery, NoChannelsGiveAnEmptyListAndNothingToConnect) {
  PDU_MODULE_ITEM* item = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&item), PDU_STATUS_NOERROR);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->ItemType, PDU_IT_MODULE_ID);
  EXPECT_EQ(item->NumEntries, 0u);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
  // Both the all-modules handle and handle 0 fail because the refresh behind connect finds no
  // channel to make a module from.
  EXPECT_EQ(PDUModuleConnect(kAll), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDUModuleConnect(0), PDU_ERR_INVALID_HANDLE);
}

TEST_F(ModuleDiscovery, ChannelsBecomeModulesInChannelOrder) {
  Card first;
  first.ean = 0x7330130100017;
  first.serial = 42;
  add_card(first, {"Alpha", "Beta"});
  Card second;
  second.ean = 0;
  second.serial = 7;
  add_card(second, {"Gamma"});

  const auto modules = list_modules();
  ASSERT_EQ(modules.size(), 3u);
  // Handles are given from 0 in channel order across cards. Alpha and Beta on the first card take
  // 0 and 1, and Gamma on the second card takes 2.
  for (UNUM32 i = 0; i < 3; ++i) {
    EXPECT_EQ(modules[i].h_mod, i);
    EXPECT_EQ(modules[i].module_type_id, 1u);
    EXPECT_EQ(modules[i].status, PDU_MODST_AVAIL);
    EXPECT_EQ(modules[i].additional_info, "");
  }
  // Channel on card counts from 1 within each card. Serial and ean come from the card, and an ean
  // of 0 is formatted as all zeros.
  EXPECT_EQ(names(modules), (std::vector<std::string>{
                                "name='Alpha' serial='42' channel on card='1' ean='73-30130-10001-7'",
                                "name='Beta' serial='42' channel on card='2' ean='73-30130-10001-7'",
                                "name='Gamma' serial='7' channel on card='1' ean='0-00000-00000-0'",
                            }));
}

TEST_F(ModuleDiscovery, IdentityReadsComeFirstThenTheDataOfNewModulesOnly) {
  add_cards(2);
  // A 64-bit serial of 0 makes the refresh read one more item for channel 1 (the extra 5@1 below).
  // That is how its name comes to carry the 32-bit serial 77.
  set_item<std::uint64_t>(1, FDR_ITEM_SERIAL, 0);
  set_item<std::uint32_t>(1, FDR_ITEM_SERIAL_U32, 77);
  fsimRecordClear();

  const auto modules = list_modules();
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_NE(modules[1].vendor_name.find("serial='77'"), std::string::npos) << modules[1].vendor_name;
  // The identity items of every channel are read before any module data. Then the data items of
  // each new module follow, one module after the other in handle order.
  EXPECT_EQ(channel_reads(), (std::vector<std::string>{
                                 "11@0", "7@0", "6@0",           //
                                 "11@1", "7@1", "5@1", "6@1",    //
                                 "26@0", "9@0", "10@0", "4@0",   //
                                 "26@1", "9@1", "10@1", "4@1"}));

  // Known modules are not read again.
  fsimRecordClear();
  // Only identity reads are made this time. Channel 1 still takes its extra read because its
  // 64-bit serial is still 0.
  list_modules();
  EXPECT_EQ(channel_reads(), (std::vector<std::string>{"11@0", "7@0", "6@0", "11@1", "7@1", "5@1", "6@1"}));
}

TEST_F(ModuleDiscovery, ChannelWhoseIdentityCannotBeReadIsSkipped) {
  add_card(Card{}, {"Zero", "One", "Two", "Three"});
  // Channel 1 cannot give its ean. Channel 2 cannot give a usable serial, as the next lines set
  // up.
  ASSERT_EQ(fsimFailItem(1, FDR_ITEM_EAN, FDR_ERR_PARAM), 0);
  // Serial item 7 reads 0 and its 32-bit replacement fails.
  set_item<std::uint64_t>(2, FDR_ITEM_SERIAL, 0);
  ASSERT_EQ(fsimFailItem(2, FDR_ITEM_SERIAL_U32, FDR_ERR_PARAM), 0);

  const auto modules = list_modules();
  // The two unreadable channels are left out and handles stay contiguous: driver channel 0 takes
  // handle 0 and driver channel 3 takes handle 1.
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].h_mod, 0u);
  EXPECT_EQ(modules[1].h_mod, 1u);
  // Handle 1 belongs to driver channel 3, and its data is read there.
  EXPECT_EQ(modules[1].vendor_name.rfind("name='Three' ", 0), 0u) << modules[1].vendor_name;
  EXPECT_NE(modules[1].vendor_name.find("channel on card='4'"), std::string::npos);
}

TEST_F(ModuleDiscovery, FailingDataReadsGiveFallbacks) {
  add_card(Card{}, {"Zero", "One", "Two", "Three"});
  ASSERT_EQ(fsimFailItem(3, FDR_ITEM_NAME, FDR_ERR_PARAM), 0);
  for (int item : {FDR_ITEM_FIRMWARE, FDR_ITEM_HARDWARE, FDR_ITEM_CARD_TYPE}) {
    ASSERT_EQ(fsimFailItem(3, item, FDR_ERR_PARAM), 0);
  }

  const auto modules = list_modules();
  ASSERT_EQ(modules.size(), 4u);
  // The name falls back to "Unknown channel" plus the driver channel number. Serial and ean still
  // come from their own items, which did not fail.
  EXPECT_EQ(modules[3].vendor_name, "name='Unknown channel 3' serial='10001' channel on card='4' ean='73-30130-10001-7'");
  PDU_VERSION_DATA version{};
  ASSERT_EQ(PDUGetVersion(3, &version), PDU_STATUS_NOERROR);
  EXPECT_STREQ(version.HwName, "Unknown channel 3");
  // Each unreadable numeric item is reported as 0xFFFFFFFF in the version record.
  EXPECT_EQ(version.FwVersion, 0xFFFFFFFFu);
  EXPECT_EQ(version.HwVersion, 0xFFFFFFFFu);
  EXPECT_EQ(version.HwInterface, 0xFFFFFFFFu);
}

// Driver handles open on each slot, in slot order.
std::vector<int32_t> slots_of_open_handles() {
  // There is room for 64 handles. Handles whose info cannot be fetched are skipped. Sorting makes
  // the result independent of the order in which the simulator lists its handles.
  std::vector<int32_t> handles(64);
  const int32_t count = fsimOpenHandles(handles.data(), static_cast<uint32_t>(handles.size()));
  std::vector<int32_t> slots;
  for (int32_t i = 0; i < count; ++i) {
    fsimHandleInfo info{};
    if (fsimGetHandleInfo(handles[static_cast<std::size_t>(i)], &info) == 0) slots.push_back(info.slot);
  }
  std::sort(slots.begin(), slots.end());
  return slots;
}

// Opens a link on h_mod with resource id 2101, the id the resource queries report, and null name
// and parameters. Only the status is returned; the link handle is dropped.
T_PDU_ERROR create_link(UNUM32 h_mod) {
  PDU_FLAG_DATA flags{};
  UNUM32 h_cll = 0;
  return PDUCreateComLogicalLink(h_mod, nullptr, 2101, nullptr, &h_cll, &flags);
}

// Without its channel on card, a channel of a card looks like the card's
// first channel: it must not take that channel's module, nor its link.
TEST_F(ModuleDiscovery, ChannelWhoseChannelOnCardCannotBeReadWaitsForTheNextRefresh) {
  add_card(Card{}, {"First", "Second"});
  ASSERT_EQ(fsimFailItem(1, FDR_ITEM_CHANNEL_ON_CARD, FDR_ERR_PARAM), 0);
  auto modules = list_modules();
  // While channel 1 cannot say where it sits on the card, it is not made a module. Only the first
  // channel is listed.
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].vendor_name.rfind("name='First' ", 0), 0u) << modules[0].vendor_name;

  // Passing error 0 lifts the forced failure, so the next refresh reads the item normally.
  ASSERT_EQ(fsimFailItem(1, FDR_ITEM_CHANNEL_ON_CARD, 0), 0);
  modules = list_modules();
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[1].vendor_name.rfind("name='Second' ", 0), 0u) << modules[1].vendor_name;
  EXPECT_NE(modules[1].vendor_name.find("channel on card='2'"), std::string::npos) << modules[1].vendor_name;

  // A known channel whose read fails once is not available for that refresh
  // and no new module appears.
  ASSERT_EQ(fsimFailItem(1, FDR_ITEM_CHANNEL_ON_CARD, FDR_ERR_PARAM), 0);
  modules = list_modules();
  // Handle 1 is kept but marked not available, and the list still has two entries.
  EXPECT_EQ(statuses(modules), (std::vector<T_PDU_STATUS>{PDU_MODST_AVAIL, PDU_MODST_NOT_AVAIL}));
  // Meanwhile a link on its module finds no channel; the first channel stays
  // untouched.
  EXPECT_EQ(create_link(1), PDU_ERR_INVALID_HANDLE);
  // No driver handle is left open, so nothing was opened on slot 0 in place of the missing
  // channel.
  EXPECT_TRUE(slots_of_open_handles().empty());

  ASSERT_EQ(fsimFailItem(1, FDR_ITEM_CHANNEL_ON_CARD, 0), 0);
  modules = list_modules();
  EXPECT_EQ(statuses(modules), (std::vector<T_PDU_STATUS>{PDU_MODST_AVAIL, PDU_MODST_AVAIL}));
  ASSERT_EQ(create_link(1), PDU_STATUS_NOERROR);
  // Once the channel is readable again, the link opens its driver handles on slot 1 only, its own
  // channel.
  EXPECT_EQ(slots_of_open_handles(), (std::vector<int32_t>{1, 1}));
}

TEST_F(ModuleDiscovery, UnpluggedChannelKeepsItsHandleAndReturnsAvailable) {
  add_cards(3);
  ASSERT_EQ(list_modules().size(), 3u);
  ASSERT_EQ(PDUModuleConnect(1), PDU_STATUS_NOERROR);
  const std::string name_before = list_modules()[1].vendor_name;

  ASSERT_EQ(fsimUnplug(1), 0);
  auto modules = list_modules();
  EXPECT_EQ(statuses(modules), (std::vector<T_PDU_STATUS>{PDU_MODST_AVAIL, PDU_MODST_NOT_AVAIL, PDU_MODST_AVAIL}));
  // Connecting an unplugged module fails as a communication error, not as an unknown handle.
  EXPECT_EQ(PDUModuleConnect(1), PDU_ERR_COMM_PC_TO_VCI_FAILED);

  // What the channel reports meanwhile is not read again: the module keeps
  // the data of its first discovery.
  const char new_name[] = "Renamed";
  ASSERT_EQ(fsimSetItem(1, FDR_ITEM_NAME, new_name, sizeof new_name), 0);
  // Passing -1 puts the slot back. The module's name still equals name_before, because a known
  // module's data is not read again.
  ASSERT_EQ(fsimReplug(1, -1), 0);
  modules = list_modules();
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(statuses(modules), (std::vector<T_PDU_STATUS>{PDU_MODST_AVAIL, PDU_MODST_AVAIL, PDU_MODST_AVAIL}));
  EXPECT_EQ(modules[1].vendor_name, name_before);
  EXPECT_EQ(PDUModuleConnect(1), PDU_STATUS_NOERROR);
}

TEST_F(ModuleDiscovery, ChannelReturningAtAnotherNumberKeepsItsHandle) {
  add_cards(3);
  const auto before = names(list_modules());
  ASSERT_EQ(fsimUnplug(0), 0);
  list_modules();
  // Handles follow a channel's identity, not its driver channel number. After moving to channel 2,
  // the slot still maps to its old handle and name.
  ASSERT_EQ(fsimReplug(0, 2), 0);  // now the last driver channel
  ASSERT_EQ(fsimChannelOfSlot(0), 2);
  const auto after = list_modules();
  EXPECT_EQ(names(after), before);
  EXPECT_EQ(statuses(after), (std::vector<T_PDU_STATUS>{PDU_MODST_AVAIL, PDU_MODST_AVAIL, PDU_MODST_AVAIL}));
}

TEST_F(ModuleDiscovery, NewChannelIsAppendedAndNoHandleIsReused) {
  add_cards(2);
  ASSERT_EQ(list_modules().size(), 2u);
  ASSERT_EQ(fsimUnplug(0), 0);
  Card late;
  late.serial = 99;
  add_card(late, {"Late"});

  const auto modules = list_modules();
  // The unplugged slot 0 keeps handle 0 as not available. The new card is appended at handle 2, so
  // no handle is given out twice.
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0].status, PDU_MODST_NOT_AVAIL);
  EXPECT_EQ(modules[2].h_mod, 2u);
  EXPECT_EQ(modules[2].vendor_name.rfind("name='Late' serial='99'", 0), 0u) << modules[2].vendor_name;
}

TEST_F(ModuleDiscovery, FailedEnumerationMarksEveryModuleNotAvailable) {
  add_cards(2);
  ASSERT_EQ(list_modules().size(), 2u);
  ASSERT_EQ(fsimFailCall("fdrEnumHardwareEx", FDR_ERR_NOT_INITIALIZED, FSIM_FAIL_ALWAYS, 0), 0);
  auto modules = list_modules();
  // A failed enumeration keeps both modules but marks every one not available. Connect all then
  // fails, while the resource query still lists both modules.
  EXPECT_EQ(statuses(modules), (std::vector<T_PDU_STATUS>{PDU_MODST_NOT_AVAIL, PDU_MODST_NOT_AVAIL}));
  EXPECT_EQ(PDUModuleConnect(kAll), PDU_ERR_COMM_PC_TO_VCI_FAILED);
  EXPECT_EQ(resource_ids(kAll, 4000, 3001).size(), 2u);  // the list itself stays

  ASSERT_EQ(fsimClearFault("fdrEnumHardwareEx"), 0);

  modules = list_modules();
  EXPECT_EQ(statuses(modules), (std::vector<T_PDU_STATUS>{PDU_MODST_AVAIL, PDU_MODST_AVAIL}));
}

TEST_F(ModuleDiscovery, NegativeChannelCountMeansNoChannels) {
  add_cards(1);
  ASSERT_EQ(fsimOverrideChannelCount(1, -3), 0);
  // A negative channel count is taken as zero channels, so the list is empty. After the second
  // override call, the card's one channel is listed again.
  EXPECT_TRUE(list_modules().empty());
  ASSERT_EQ(fsimOverrideChannelCount(0, 0), 0);
  EXPECT_EQ(list_modules().size(), 1u);
}

TEST_F(ModuleDiscovery, ChannelsWithEqualIdentitiesAreTwoModules) {
  add_cards(2);
  // The second channel reports exactly what the first does.
  set_item<std::uint64_t>(1, FDR_ITEM_SERIAL, 1);
  set_item<std::uint32_t>(1, FDR_ITEM_CHANNEL_ON_CARD, 0);
  auto modules = list_modules();
  ASSERT_EQ(modules.size(), 2u);
  // Everything from " serial" on matches; only the name part before it may differ. Even so, the
  // refresh keeps two modules.
  EXPECT_EQ(modules[0].vendor_name.substr(modules[0].vendor_name.find(" serial")),
            modules[1].vendor_name.substr(modules[1].vendor_name.find(" serial")));

  // With one of the two gone, one module is left available.
  ASSERT_EQ(fsimUnplug(1), 0);
  modules = list_modules();
  // Equal identities are tracked as separate modules. Unplugging the second one marks only handle
  // 1 not available, and replugging brings it back.
  EXPECT_EQ(statuses(modules), (std::vector<T_PDU_STATUS>{PDU_MODST_AVAIL, PDU_MODST_NOT_AVAIL}));
  ASSERT_EQ(fsimReplug(1, -1), 0);
  modules = list_modules();
  EXPECT_EQ(statuses(modules), (std::vector<T_PDU_STATUS>{PDU_MODST_AVAIL, PDU_MODST_AVAIL}));
}

TEST_F(ModuleDiscovery, ListingAfterReconstructionStartsAgainAtHandleZero) {
  add_cards(2);
  ASSERT_EQ(list_modules().size(), 2u);
  ASSERT_EQ(fsimUnplug(0), 0);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  // A fresh construction forgets the old list. Slot 0 is unplugged at this point, so only the
  // second card will be found.
  ASSERT_EQ(PDUConstruct(nullptr, &api_tag_), PDU_STATUS_NOERROR);
  // The list is filled only by the first refresh after construction.
  PDU_VERSION_DATA version{};
  EXPECT_EQ(PDUGetVersion(0, &version), PDU_ERR_INVALID_HANDLE);

  const auto modules = list_modules();
  ASSERT_EQ(modules.size(), 1u);
  // The remaining card starts at handle 0 again, and it is recognised by its serial 2.
  EXPECT_EQ(modules[0].h_mod, 0u);
  EXPECT_NE(modules[0].vendor_name.find("serial='2'"), std::string::npos) << modules[0].vendor_name;
}

TEST_F(ModuleDiscovery, ModuleListIsRefreshedByConnectAndResourceQueriesToo) {
  add_cards(1);
  // Connect runs its own refresh, so handle 0 connects without a prior list_modules. The resource
  // query counts the card added after that, and the next connect notices the unplugging.
  EXPECT_EQ(PDUModuleConnect(0), PDU_STATUS_NOERROR);
  add_cards(1);
  EXPECT_EQ(resource_ids(kAll, 4000, 3001).size(), 2u);
  ASSERT_EQ(fsimUnplug(0), 0);
  EXPECT_EQ(PDUModuleConnect(0), PDU_ERR_COMM_PC_TO_VCI_FAILED);
}

}  // namespace
}  // namespace velmora::testing
