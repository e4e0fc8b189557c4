// ComLogicalLinks through the exports, as an application drives them, over
// the simulated driver (default configuration: modules 0 and 1 are the two
// channels of one card on one bus, with a peer node that answers standard
// identifiers with the identifier plus 8).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "link_support.h"

namespace velmora::testing {
namespace {

// Resource id that creates a raw CAN link when no resource record is passed; with a record the id
// is not read.
constexpr UNUM32 RAW_CAN_RESOURCE = 2101;

// Each test starts from a reset simulated driver and a freshly constructed API with two modules.
// TearDown clears the collector before destructing, then lifts every driver fault the test set.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestLog::instance();
    ASSERT_EQ(fsimReset(), 0);
    ASSERT_EQ(PDUConstruct(nullptr, &api_tag_), PDU_STATUS_NOERROR);
    PDU_MODULE_ITEM* modules = nullptr;
    ASSERT_EQ(PDUGetModuleIds(&modules), PDU_STATUS_NOERROR);
    module_count_ = modules->NumEntries;
    ASSERT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules)), PDU_STATUS_NOERROR);
    // module_count_ doubles as the first module handle past the last, so the default configuration
    // must give exactly two.
    ASSERT_EQ(module_count_, 2u);
  }

  void TearDown() override {
    EventCollector::instance().clear();
    EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
    fsimClearFaults();
  }

  // A link on the module with the collector watching it.
  UNUM32 watched_link(UNUM32 h_mod) {
    // create_link returns the new handle, or the error code negated, which the -int64_t
    // comparisons below rely on.
    int64_t h_cll = create_link(h_mod);
    EXPECT_GE(h_cll, 0);
    EventCollector::instance().watch(h_mod, static_cast<UNUM32>(h_cll));
    return static_cast<UNUM32>(h_cll);
  }

  // Of a slot's driver handles, the one with init access carries the bus rates. After ADD_FAILURE,
  // an empty info lets the calling test go on with zeroed fields.
  static fsimHandleInfo primary_of_slot(int32_t slot) {
    for (const fsimHandleInfo& info : handles_of_slot(slot)) {
      if (info.init_access) return info;
    }
    ADD_FAILURE() << "no handle with init access on slot " << slot;
    return {};
  }

  // True once the channel's reader thread has taken every frame waiting in
  // the driver for the link's read handle (the one without init access).
  static bool reader_drained(int32_t slot) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    // Polls every millisecond until no read handle on the slot has frames pending, or until WAIT
    // has passed.
    for (;;) {
      bool drained = true;
      for (const fsimHandleInfo& info : handles_of_slot(slot)) {
        // The init-access handle's pending count is left out; only the read handle is drained by
        // the reader thread.
        if (!info.init_access && info.rx_pending != 0) drained = false;
      }
      if (drained) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  // A connected link on module 1, with no callback, whose reader thread has
  // taken these frames from the driver.
  static UNUM32 link_with_frames(std::initializer_list<uint32_t> ids) {
    const int64_t h_cll = create_link(1);
    EXPECT_GE(h_cll, 0);
    EXPECT_EQ(PDUConnect(1, static_cast<UNUM32>(h_cll)), PDU_STATUS_NOERROR);
    // A positive result means the driver took the frame; after a disconnect the same call returns
    // 0.
    for (uint32_t id : ids) EXPECT_GT(fsimInject(1, id, 0, nullptr, 0), 0);
    // Once drained, the frames sit in the link queue, since no callback takes them.
    EXPECT_TRUE(reader_drained(1));
    return static_cast<UNUM32>(h_cll);
  }

  static std::size_t on_bus_handles(int32_t slot) {
    auto handles = handles_of_slot(slot);
    // Counts the slot's handles still on the bus; 0 after a disconnect shows that every handle of
    // the link went off.
    return std::count_if(handles.begin(), handles.end(), [](const fsimHandleInfo& h) { return h.on_bus != 0; });
  }

  int api_tag_ = 0;
  UNUM32 module_count_ = 0;
};

// ---- Arguments, construction and handles -----------------------------------

TEST(LinkExportsUnconstructed, NullPointersAreRefusedFirst) {
  PDU_FLAG_DATA flags{};
  UNUM32 handle = 0;
  // No API is constructed, yet a null output pointer gets PDU_ERR_INVALID_PARAMETERS rather than
  // not constructed, so pointer checks come first.
  EXPECT_EQ(PDUCreateComLogicalLink(0, nullptr, RAW_CAN_RESOURCE, nullptr, nullptr, &flags),
            PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUCreateComLogicalLink(0, nullptr, RAW_CAN_RESOURCE, nullptr, &handle, nullptr),
            PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUGetComParam(0, 0, 7000, nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUSetComParam(0, 0, nullptr), PDU_ERR_INVALID_PARAMETERS);
  UNUM8 data[4] = {};
  // A null handle output is refused even with valid data and length.
  EXPECT_EQ(PDUStartComPrimitive(0, 0, 0, 4, data, nullptr, nullptr, nullptr), PDU_ERR_INVALID_PARAMETERS);
}

// Calls all eight with valid pointers; each must answer `expected` and
// write no output.
void expect_all_eight(UNUM32 h_mod, T_PDU_ERROR expected) {
  PDU_FLAG_DATA flags{};
  // 0x1234 and the null param let any write to an output be seen; handle serves as the output of
  // both create and start.
  UNUM32 handle = 0x1234;
  PDU_PARAM_ITEM* param = nullptr;
  UNUM32 value = 1;
  // A well-formed item, so only the handle state can decide the answer.
  PDU_PARAM_ITEM item{PDU_IT_PARAM, 7000, PDU_PT_UNUM32, 5, &value};
  UNUM8 data[4] = {};
  EXPECT_EQ(PDUCreateComLogicalLink(h_mod, nullptr, RAW_CAN_RESOURCE, nullptr, &handle, &flags), expected);
  EXPECT_EQ(PDUDestroyComLogicalLink(h_mod, 0), expected);
  EXPECT_EQ(PDUConnect(h_mod, 0), expected);
  EXPECT_EQ(PDUDisconnect(h_mod, 0), expected);
  EXPECT_EQ(PDUGetComParam(h_mod, 0, 7000, &param), expected);
  EXPECT_EQ(PDUSetComParam(h_mod, 0, &item), expected);
  EXPECT_EQ(PDUStartComPrimitive(h_mod, 0, 0, 4, data, nullptr, nullptr, &handle), expected);
  EXPECT_EQ(PDUIoCtl(h_mod, 0, 1, nullptr, nullptr), expected);
  // Neither the refused create nor the refused start wrote its handle.
  EXPECT_EQ(handle, 0x1234u);
  EXPECT_EQ(param, nullptr);
}

TEST(LinkExportsUnconstructed, EveryLinkExportNeedsTheConstructedApi) {
  expect_all_eight(0, PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
}

TEST_F(LinkTest, ModuleHandleOutOfRangeIsRefusedByAllEight) {
  // module_count_ is one past the last module. PDU_HANDLE_UNDEF is refused as well, so no link
  // export takes it as every module.
  for (UNUM32 h_mod : {module_count_, PDU_HANDLE_UNDEF}) expect_all_eight(h_mod, PDU_ERR_INVALID_HANDLE);
  // No channel was opened and no link queue made.
  EXPECT_EQ(fsimOpenHandleCount(), 0);
  PDU_EVENT_ITEM* event = nullptr;
  // Also refused: the event queue of a module that does not exist.
  EXPECT_EQ(PDUGetEventItem(module_count_, 0, &event), PDU_ERR_INVALID_HANDLE);
}

TEST_F(LinkTest, OnlyTheRawCanResourceCarriesALink) {
  struct Case {
    bool with_record;
    UNUM32 bus_type, protocol, resource_id;
    T_PDU_ERROR expected;
  } cases[] = {
      {true, 4000, 3001, 0, PDU_STATUS_NOERROR},  // resource id not read with a record
      {true, 4000, 3001, 77, PDU_STATUS_NOERROR},
      {true, 4000, 1, RAW_CAN_RESOURCE, PDU_ERR_INVALID_PARAMETERS},  // ISO_15765_2: known, no resource
      {true, 4000, 3002, RAW_CAN_RESOURCE, PDU_ERR_INVALID_PARAMETERS},
      {true, 4001, 3001, RAW_CAN_RESOURCE, PDU_ERR_INVALID_PARAMETERS},
      {false, 0, 0, RAW_CAN_RESOURCE, PDU_STATUS_NOERROR},
      {false, 0, 0, 2102, PDU_ERR_INVALID_PARAMETERS},
  };
  // The open-handle count taken before each call shows that a refused creation opened no channel.
  for (const Case& c : cases) {
    PDU_RSC_DATA record{c.bus_type, c.protocol, 0, nullptr};
    PDU_FLAG_DATA flags{};
    UNUM32 h_cll = 0x1234;
    const int before = fsimOpenHandleCount();
    T_PDU_ERROR error = PDUCreateComLogicalLink(1, c.with_record ? &record : nullptr, c.resource_id, nullptr,
                                                &h_cll, &flags);
    EXPECT_EQ(error, c.expected) << c.bus_type << "/" << c.protocol << "/" << c.resource_id;
    if (error == PDU_STATUS_NOERROR) {
      // The first link on module 1 gets handle 0, and destroying it frees 0 for the next case.
      EXPECT_EQ(h_cll, 0u);
      EXPECT_EQ(PDUDestroyComLogicalLink(1, h_cll), PDU_STATUS_NOERROR);
    } else {
      // A refusal leaves the output handle untouched.
      EXPECT_EQ(h_cll, 0x1234u);
      EXPECT_EQ(fsimOpenHandleCount(), before);
    }
  }
}

TEST_F(LinkTest, LinkHandlesAreTheSmallestFreeNumberPerModule) {
  EXPECT_EQ(create_link(0), 0);
  EXPECT_EQ(create_link(0), 1);
  EXPECT_EQ(create_link(1), 0);
  EXPECT_EQ(PDUDestroyComLogicalLink(0, 0), PDU_STATUS_NOERROR);
  // After 0 was freed, module 0 holds only 1, so this create reuses 0 and the next one gets 2;
  // module 1 numbers its links on its own.
  EXPECT_EQ(create_link(0), 0);
  EXPECT_EQ(create_link(0), 2);
  EXPECT_EQ(PDUDestroyComLogicalLink(0, 1), PDU_STATUS_NOERROR);
  EXPECT_EQ(create_link(0), 1);
  // A second destroy of the same handle finds nothing.
  EXPECT_EQ(PDUDestroyComLogicalLink(1, 0), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestroyComLogicalLink(1, 0), PDU_ERR_INVALID_HANDLE);
}

TEST_F(LinkTest, ChannelIsOpenedWithTheFirstAttemptThatWorks) {
  // Filters these calls out of the record, leaving only channel opens to compare.
  fsimRecordIgnore("fdrGetChannelData,fdrEnumHardwareEx,fdrIoCtl,fdrGetErrorText,qzReadTimer");
  fsimRecordClear();
  // CAN FD with init access refused: the classic attempt follows.
  ASSERT_EQ(fsimFailCall("fdrOpenChannel", -19, FSIM_FAIL_ONCE, 0), 0);
  ASSERT_EQ(create_link(0), 0);
  // The last open is the link's second handle on the channel, made after the first attempt that
  // worked.
  EXPECT_EQ(fsim::record(), (std::vector<std::string>{"fdrOpenChannel(0, 0x4a0)", "fdrOpenChannel(0, 0xa0)",
                                                      "fdrOpenChannel(0, 0x160)"}));
  // A second link on the same channel cannot get init access: the attempts
  // without it follow, CAN FD first.
  fsimRecordClear();
  ASSERT_EQ(create_link(0), 1);
  // Both init-access attempts fail while the first link holds init access; then two opens with the
  // same flags give this link its two handles.
  EXPECT_EQ(fsim::record(),
            (std::vector<std::string>{"fdrOpenChannel(0, 0x4a0)", "fdrOpenChannel(0, 0xa0)",
                                      "fdrOpenChannel(0, 0x560)", "fdrOpenChannel(0, 0x560)"}));
  // Records every call again.
  fsimRecordIgnore(nullptr);
}

TEST_F(LinkTest, ChannelIsFoundByIdentityAtItsCurrentNumber) {
  // Channel 0 can no longer tell its identity; module 1's channel is still
  // channel number 1 and is opened there.
  ASSERT_EQ(fsimFailItem(0, FDR_ITEM_EAN, -1), 0);
  fsimRecordIgnore("fdrGetChannelData,fdrEnumHardwareEx,fdrIoCtl,fdrGetErrorText,qzReadTimer");
  fsimRecordClear();
  ASSERT_EQ(create_link(1), 0);
  std::vector<std::string> record = fsim::record();
  ASSERT_FALSE(record.empty());
  // Module 1 is found by its identity at channel number 1 on the first attempt, whatever channel 0
  // answers.
  EXPECT_EQ(record.front(), "fdrOpenChannel(1, 0x4a0)");
  fsimRecordIgnore(nullptr);

  // Module 0 has no channel with its identity any more.
  const std::size_t mark = TestLog::instance().mark();
  EXPECT_EQ(create_link(0), -int64_t{PDU_ERR_INVALID_HANDLE});
  EXPECT_TRUE(TestLog::instance().contains_since(
      mark, "[ERROR] Could not find connected channel for identity: ChannelIdentity { ean: 2026405031313431, "
            "serial: 10001, channel_on_card: 0 }"));
  // Status 0 lifts the item fault, so channel 0 tells its identity again.
  ASSERT_EQ(fsimFailItem(0, FDR_ITEM_EAN, 0), 0);
}

TEST_F(LinkTest, ChannelThatCannotBeOpenedFailsTheCreation) {
  struct Case {
    int32_t status;
    T_PDU_ERROR expected;
    const char* message;
  } cases[] = {
      {-31, PDU_ERR_RESOURCE_BUSY, "Init access is held by another handle"},
      {-4, PDU_ERR_FCT_FAILED, "Out of memory"},
  };
  for (const Case& c : cases) {
    // FSIM_FAIL_ALWAYS fails every attempt, so the code comes from the driver's status: -31 maps
    // to busy, -4 to function failed.
    ASSERT_EQ(fsimFailCall("fdrOpenChannel", c.status, FSIM_FAIL_ALWAYS, 0), 0);
    const std::size_t mark = TestLog::instance().mark();
    EXPECT_EQ(create_link(0), -int64_t{c.expected});
    // At least four opens show that the chain of attempts ran to its end before giving up.
    EXPECT_EQ(fsimCallCount("fdrOpenChannel") >= 4, true);
    EXPECT_TRUE(TestLog::instance().contains_since(
        mark, "[ERROR] Failed to create CAN channel FendrelError { status: " + std::to_string(c.status) +
                  ", message: \"" + c.message + "\" }"));
    // Lifts the fault so that the next case and the final create start clean.
    ASSERT_EQ(fsimClearFault("fdrOpenChannel"), 0);
    fsimRecordClear();
  }
  // Nothing was inserted: the first link still gets handle 0.
  EXPECT_EQ(create_link(0), 0);
}

// ---- ComParams and I/O controls -------------------------------------------

TEST_F(LinkTest, ComParamsAreSetAndReadOnTheWorkingSet) {
  const UNUM32 h_cll = static_cast<UNUM32>(create_link(0));
  PDU_PARAM_ITEM* item = nullptr;
  ASSERT_EQ(PDUGetComParam(0, h_cll, 7000, &item), PDU_STATUS_NOERROR);
  EXPECT_EQ(item->ItemType, PDU_IT_PARAM);
  EXPECT_EQ(item->ComParamId, 7000u);
  EXPECT_EQ(item->ComParamDataType, PDU_PT_UNUM32);
  EXPECT_EQ(item->ComParamClass, PDU_PC_BUSTYPE);
  EXPECT_EQ(*static_cast<UNUM32*>(item->pComParamData), 500000u);
  // The returned item belongs to the caller and is released with PDUDestroyItem.
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);

  EXPECT_EQ(set_com_param(0, h_cll, "CP_Baudrate", 250000), PDU_STATUS_NOERROR);
  EXPECT_EQ(get_com_param(0, h_cll, "CP_Baudrate"), 250000);
  EXPECT_EQ(set_com_param(0, h_cll, "CP_Loopback", 7), PDU_STATUS_NOERROR);  // no range check
  EXPECT_EQ(get_com_param(0, h_cll, "CP_Loopback"), 7);
  // Read without being set, so this is its default value.
  EXPECT_EQ(get_com_param(0, h_cll, "CP_CanRespUUDTId"), 0xFFFFFFFF);

  // A second link keeps its own values.
  const UNUM32 other = static_cast<UNUM32>(create_link(0));
  // Values are kept per link: the first link's 250000 did not reach this one.
  EXPECT_EQ(get_com_param(0, other, "CP_Baudrate"), 500000);
}

TEST_F(LinkTest, ComParamErrorsLeaveEverythingAsItWas) {
  const UNUM32 h_cll = static_cast<UNUM32>(create_link(0));
  // 0x1000 is a marker that is never dereferenced; finding it unchanged shows the refused read
  // wrote no output.
  PDU_PARAM_ITEM* untouched = reinterpret_cast<PDU_PARAM_ITEM*>(0x1000);
  const std::size_t mark = TestLog::instance().mark();
  // Parameter 4000 is refused with an error line naming the module, the link and the parameter.
  EXPECT_EQ(PDUGetComParam(0, h_cll, 4000, &untouched), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(untouched, reinterpret_cast<PDU_PARAM_ITEM*>(0x1000));
  EXPECT_TRUE(TestLog::instance().contains_since(
      mark, "[ERROR] PDUGetComParam failed for called with hMod: 0, hCLL: " + std::to_string(h_cll) +
                ", ParamId: 4000"));

  UNUM32 value = 125000;
  // 0x106 is a data type other than PDU_PT_UNUM32 for parameter 7000. The items with it, with a
  // null value or with id 5007 are each refused, and CP_Baudrate keeps 500000 afterwards.
  PDU_PARAM_ITEM wrong_type{PDU_IT_PARAM, 7000, 0x106, 5, &value};
  PDU_PARAM_ITEM no_value{PDU_IT_PARAM, 7000, PDU_PT_UNUM32, 5, nullptr};
  PDU_PARAM_ITEM unknown{PDU_IT_PARAM, 5007, PDU_PT_UNUM32, 5, &value};
  for (PDU_PARAM_ITEM* item : {&wrong_type, &no_value, &unknown}) {
    EXPECT_EQ(PDUSetComParam(0, h_cll, item), PDU_ERR_INVALID_PARAMETERS);
  }
  EXPECT_EQ(get_com_param(0, h_cll, "CP_Baudrate"), 500000);
  // A link handle that names no link.
  EXPECT_EQ(get_com_param(0, h_cll + 1, "CP_Baudrate"), -int64_t{PDU_ERR_INVALID_HANDLE});
}

TEST_F(LinkTest, IoControlsAnswerWithoutChangingTheLink) {
  const UNUM32 h_cll = static_cast<UNUM32>(create_link(0));
  PDU_DATA_ITEM filter{PDU_IT_IO_FILTER, nullptr};
  PDU_DATA_ITEM unum{PDU_IT_IO_UNUM32, nullptr};
  PDU_DATA_ITEM* output = reinterpret_cast<PDU_DATA_ITEM*>(0x2000);
  // Control 11 accepts a filter item as input; it refuses a PDU_IT_IO_UNUM32 item or no input.
  EXPECT_EQ(PDUIoCtl(0, h_cll, 11, &filter, &output), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUIoCtl(0, h_cll, 11, &unum, &output), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUIoCtl(0, h_cll, 11, nullptr, &output), PDU_ERR_INVALID_PARAMETERS);
  // The other controls accept any input and a null output.
  for (UNUM32 id : {1u, 2u, 12u, 13u, 99u}) {
    EXPECT_EQ(PDUIoCtl(0, h_cll, id, nullptr, &output), PDU_STATUS_NOERROR) << id;
    EXPECT_EQ(PDUIoCtl(0, h_cll, id, &unum, nullptr), PDU_STATUS_NOERROR) << id;
  }
  // No call wrote the output pointer, so the marker 0x2000 is still there.
  EXPECT_EQ(output, reinterpret_cast<PDU_DATA_ITEM*>(0x2000));

  const std::size_t mark = TestLog::instance().mark();
  EXPECT_EQ(PDUIoCtl(0, PDU_HANDLE_UNDEF, 1, nullptr, nullptr), PDU_ERR_INVALID_HANDLE);
  // An undefined link handle is refused with a debug line.
  EXPECT_TRUE(TestLog::instance().contains_since(mark, "[DEBUG] Invalid logical link handle: 4294967295"));
}

// ---- Connection -------------------------------------------------------------

TEST_F(LinkTest, DefaultConnectIsClassicHalfMegabitWithEchoOff) {
  const UNUM32 h_cll = static_cast<UNUM32>(create_link(0));
  const std::size_t mark = TestLog::instance().mark();
  ASSERT_EQ(PDUConnect(0, h_cll), PDU_STATUS_NOERROR);
  std::vector<std::string> lines = TestLog::instance().lines_since(mark);
  // Connect logs bus on and the start of the receive thread for this module and link.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[INFO] Bus on h_mod=0 h_cll=0"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[INFO] Started CAN RX thread for h_mod=0 h_cll=0"),
            lines.end());

  const fsimHandleInfo primary = primary_of_slot(0);
  EXPECT_EQ(primary.rate, -2);
  EXPECT_EQ(primary.data_rate, 0);
  // Every handle of the slot is on the bus; local echo is checked only on read handles, those
  // without init access.
  for (const fsimHandleInfo& handle : handles_of_slot(0)) {
    EXPECT_EQ(handle.on_bus, 1);
    if (!handle.init_access) {
      EXPECT_EQ(handle.local_echo, 0);
    }
  }
  // A value set now reaches the bus only at the next connect.
  ASSERT_EQ(set_com_param(0, h_cll, "CP_Baudrate", 125000), PDU_STATUS_NOERROR);
  // Still -2: the working set changed, but the channel keeps its rates until the next bus on.
  EXPECT_EQ(primary_of_slot(0).rate, -2);
  ASSERT_EQ(PDUDisconnect(0, h_cll), PDU_STATUS_NOERROR);
  EXPECT_EQ(on_bus_handles(0), 0u);
  ASSERT_EQ(PDUConnect(0, h_cll), PDU_STATUS_NOERROR);
  // 125000 reaches the channel as -4 at this connect.
  EXPECT_EQ(primary_of_slot(0).rate, -4);
}

TEST_F(LinkTest, ClassicBaudratesMapToTheDriverTable) {
  struct Case {
    UNUM32 baudrate;
    T_PDU_ERROR expected;
    int32_t rate;
  } cases[] = {
      {1000000, PDU_STATUS_NOERROR, -1}, {62000, PDU_STATUS_NOERROR, -6}, {83000, PDU_STATUS_NOERROR, -8},
      {10000, PDU_STATUS_NOERROR, -9},   {62500, PDU_ERR_INVALID_PARAMETERS, 0},
      {20000, PDU_ERR_INVALID_PARAMETERS, 0},
  };
  for (const Case& c : cases) {
    // Reset between cases, so a refused baudrate shows rate 0 instead of the previous case's
    // value.
    ASSERT_EQ(fsimReset(), 0);  // forget the channel's rate
    const UNUM32 h_cll = static_cast<UNUM32>(create_link(0));
    ASSERT_EQ(set_com_param(0, h_cll, "CP_Baudrate", c.baudrate), PDU_STATUS_NOERROR);
    const std::size_t mark = TestLog::instance().mark();
    EXPECT_EQ(PDUConnect(0, h_cll), c.expected) << c.baudrate;
    // A rate of 0 after a refused connect is the reset value: no rate reached the channel.
    EXPECT_EQ(primary_of_slot(0).rate, c.rate) << c.baudrate;
    // A refused rate logs its value and leaves every handle off the bus.
    if (c.expected) {
      EXPECT_TRUE(TestLog::instance().contains_since(mark, "[ERROR] Invalid baudrate value: " +
                                                               std::to_string(c.baudrate)));
      EXPECT_EQ(on_bus_handles(0), 0u);
    }
    EXPECT_EQ(PDUDestroyComLogicalLink(0, h_cll), PDU_STATUS_NOERROR);
  }
}

TEST_F(LinkTest, CanFdConnectSetsBothPhases) {
  struct Case {
    UNUM32 baudrate, fd_baudrate, fd_sample_point;
    T_PDU_ERROR expected;
    int32_t rate, data_rate;
    const char* log;  // error line expected, or null for none
  } cases[] = {
      {500000, 2000000, 80, PDU_STATUS_NOERROR, -1000, -1002, nullptr},
      {1000000, 8000000, 80, PDU_STATUS_NOERROR, -1001, -1005, nullptr},
      {500000, 8000000, 60, PDU_STATUS_NOERROR, -1000, -1004, nullptr},
      {500000, 8000000, 70, PDU_STATUS_NOERROR, -1000, -1006, nullptr},
      {500000, 2000000, 60, PDU_STATUS_NOERROR, -1000, -1007, nullptr},
      {500000, 2000000, 75, PDU_ERR_INVALID_PARAMETERS, 0, 0, "[ERROR] Invalid sample point value for CAN FD: 75"},
      {500000, 2000000, 70, PDU_ERR_INVALID_PARAMETERS, 0, 0, nullptr},
      // The arbitration phase has CAN FD rates for these two baudrates only.
      {250000, 2000000, 80, PDU_ERR_INVALID_PARAMETERS, 0, 0,
       "[ERROR] Invalid baudrate value for the CAN FD arbitration phase: 250000"},
      {125000, 1000000, 80, PDU_ERR_INVALID_PARAMETERS, 0, 0,
       "[ERROR] Invalid baudrate value for the CAN FD arbitration phase: 125000"},
  };
  // The data rate depends on the pair of FD baudrate and sample point. 2000000 gives -1002 at 80
  // and -1007 at 60; 8000000 gives -1005, -1004 and -1006 at 80, 60 and 70. A sample point of 70
  // with 2000000 is refused without an error line.
  for (const Case& c : cases) {
    ASSERT_EQ(fsimReset(), 0);
    const UNUM32 h_cll = static_cast<UNUM32>(create_link(0));
    ASSERT_EQ(set_com_param(0, h_cll, "CP_Baudrate", c.baudrate), PDU_STATUS_NOERROR);
    ASSERT_EQ(set_com_param(0, h_cll, "CP_CANFDBaudrate", c.fd_baudrate), PDU_STATUS_NOERROR);
    ASSERT_EQ(set_com_param(0, h_cll, "CP_CANFDBitSamplePoint", c.fd_sample_point), PDU_STATUS_NOERROR);
    fsimRecordClear();
    const std::size_t mark = TestLog::instance().mark();
    EXPECT_EQ(PDUConnect(0, h_cll), c.expected) << c.baudrate << " " << c.fd_baudrate << " " << c.fd_sample_point;
    const fsimHandleInfo primary = primary_of_slot(0);
    EXPECT_EQ(primary.rate, c.rate);
    EXPECT_EQ(primary.data_rate, c.data_rate);
    std::vector<std::string> errors;
    for (const std::string& line : TestLog::instance().lines_since(mark)) {
      if (line.starts_with("[ERROR]")) errors.push_back(line);
    }
    if (c.log) {
      EXPECT_EQ(errors, std::vector<std::string>{c.log});
    } else {
      EXPECT_TRUE(errors.empty()) << errors.front();
    }
    if (c.expected) {
      // Refused before anything reached the channel's rates.
      EXPECT_EQ(fsimCallCount("fdrSetBusParams"), 0);
      EXPECT_EQ(fsimCallCount("fdrSetBusParamsFd"), 0);
    }
    EXPECT_EQ(PDUDestroyComLogicalLink(0, h_cll), PDU_STATUS_NOERROR);
  }
}

TEST_F(LinkTest, RefusedBusParametersMapToCodes) {
  const UNUM32 h_cll = static_cast<UNUM32>(create_link(0));
  struct Case {
    int32_t status;
    T_PDU_ERROR expected;
  } cases[] = {{-19, PDU_ERR_INVALID_PARAMETERS}, {-31, PDU_ERR_RESOURCE_BUSY}, {-4, PDU_ERR_FCT_FAILED}};
  for (const Case& c : cases) {
    ASSERT_EQ(fsimFailCall("fdrSetBusParams", c.status, FSIM_FAIL_ONCE, 0), 0);
    const std::size_t mark = TestLog::instance().mark();
    // The same link is used each time: a failed connect leaves it off the bus and able to connect
    // again.
    EXPECT_EQ(PDUConnect(0, h_cll), c.expected) << c.status;
    bool logged = false;
    for (const std::string& line : TestLog::instance().lines_since(mark)) {
      logged |= line.starts_with("[ERROR] Failed to set bus params: FendrelError { status: " +
                                 std::to_string(c.status) + ", message: ");
    }
    EXPECT_TRUE(logged) << c.status;
    EXPECT_EQ(on_bus_handles(0), 0u);
  }
}

TEST_F(LinkTest, CanFdOnAClassicChannelIsNotSupported) {
  // Replaces the default configuration with one card whose only channel is classic.
  ASSERT_EQ(fsimConfigClear(), 0);
  const int32_t bus = fsimAddBus("can0", 1);
  const int32_t card = fsimAddCard(0x7330130100017ULL, 20002, 48, 0x30002, 0x20001);
  ASSERT_GE(fsimAddChannel(card, bus, 0, "Classic"), 0);
  PDU_MODULE_ITEM* modules = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&modules), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules)), PDU_STATUS_NOERROR);
  const UNUM32 h_mod = module_count_;  // the new card's channel is appended

  const int64_t h_cll = create_link(h_mod);
  ASSERT_GE(h_cll, 0);
  // 0x400 is the bit by which the CAN FD attempt 0x4a0 differs from the classic 0xa0, so this
  // handle was opened as classic.
  EXPECT_EQ(handles_of_slot(0).front().open_flags & 0x400, 0);
  ASSERT_EQ(set_com_param(h_mod, h_cll, "CP_CANFDBaudrate", 2000000), PDU_STATUS_NOERROR);
  const std::size_t mark = TestLog::instance().mark();
  // The driver refuses the FD rates with -19, which maps to invalid parameters.
  EXPECT_EQ(PDUConnect(h_mod, h_cll), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_TRUE(TestLog::instance().contains_since(
      mark, "[ERROR] Failed to set bus params: FendrelError { status: -19, message: \"Not supported by this "
            "channel\" }"));
  // Classic works.
  ASSERT_EQ(set_com_param(h_mod, h_cll, "CP_CANFDBaudrate", 0), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUConnect(h_mod, h_cll), PDU_STATUS_NOERROR);
}

TEST_F(LinkTest, SecondConnectIsRefusedAndTheLinkStaysConnected) {
  const UNUM32 sender = static_cast<UNUM32>(create_link(0));
  const UNUM32 receiver = watched_link(1);
  ASSERT_EQ(PDUConnect(0, sender), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(1, receiver), PDU_STATUS_NOERROR);
  const std::size_t mark = TestLog::instance().mark();
  // The second connect tries to change local echo while the read thread runs. The driver's refusal
  // fails the call, but the link stays connected.
  EXPECT_EQ(PDUConnect(1, receiver), PDU_ERR_FCT_FAILED);
  EXPECT_TRUE(TestLog::instance().contains_since(
      mark, "[ERROR] Failed to unset local_tx_echo FendrelError { status: -37, message: \"Can't change setting "
            "while read thread is running\" }"));

  UNUM32 h_cop = 0;
  // The first four data bytes are the identifier, here 0x123, followed by payload 0xAA; the peer
  // answers 0x123 + 8 = 0x12B.
  ASSERT_EQ(start(0, sender, {0, 0, 0x01, 0x23, 0xAA}, &h_cop), PDU_STATUS_NOERROR);
  auto items = EventCollector::instance().wait_for(1, receiver, 2);  // the frame and the peer's answer
  ASSERT_EQ(items.size(), 2u);
  // Sorted by identifier, since the frame and the answer may arrive in either order.
  std::sort(items.begin(), items.end(),
            [](const HeldItem& x, const HeldItem& y) { return frame_id(*x) < frame_id(*y); });
  EXPECT_EQ(frame_id(*items[0]), 0x123u);
  EXPECT_EQ(frame_id(*items[1]), 0x12Bu);
  EXPECT_EQ(PDUDisconnect(1, receiver), PDU_STATUS_NOERROR);
  EXPECT_EQ(on_bus_handles(1), 0u);
}

TEST_F(LinkTest, DisconnectWithoutConnectionSucceedsWithALog) {
  const UNUM32 h_cll = static_cast<UNUM32>(create_link(0));
  for (int round = 0; round < 2; ++round) {
    const std::size_t mark = TestLog::instance().mark();
    EXPECT_EQ(PDUDisconnect(0, h_cll), PDU_STATUS_NOERROR);
    // No receive thread exists, so disconnect logs and still succeeds, on every call.
    EXPECT_TRUE(TestLog::instance().contains_since(mark, "[ERROR] No thread to join on disconnect"));
  }
  ASSERT_EQ(PDUConnect(0, h_cll), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDisconnect(0, h_cll), PDU_STATUS_NOERROR);
  const std::size_t mark = TestLog::instance().mark();
  EXPECT_EQ(PDUDisconnect(0, h_cll), PDU_STATUS_NOERROR);
  // The earlier disconnect already joined the thread, so this one finds none.
  EXPECT_TRUE(TestLog::instance().contains_since(mark, "[ERROR] No thread to join on disconnect"));
}

TEST_F(LinkTest, FailedBusOnAndBusOffAreReported) {
  const UNUM32 h_cll = static_cast<UNUM32>(create_link(0));
  ASSERT_EQ(fsimFailCall("fdrBusOn", -4, FSIM_FAIL_ONCE, 0), 0);
  const std::size_t mark = TestLog::instance().mark();
  // With FSIM_FAIL_ONCE only this bus on fails; the next connect goes through.
  EXPECT_EQ(PDUConnect(0, h_cll), PDU_ERR_FCT_FAILED);
  EXPECT_TRUE(TestLog::instance().contains_since(
      mark, "[ERROR] Failed to start CAN channel: FendrelError { status: -4, message: \"Out of memory\" }"));
  ASSERT_EQ(PDUConnect(0, h_cll), PDU_STATUS_NOERROR);

  // Off the bus fails: the receive thread is kept, a later disconnect
  // joins it.
  ASSERT_EQ(fsimFailCall("fdrBusOff", -4, FSIM_FAIL_ONCE, 0), 0);
  EXPECT_EQ(PDUDisconnect(0, h_cll), PDU_ERR_FCT_FAILED);
  const std::size_t after = TestLog::instance().mark();
  EXPECT_EQ(PDUDisconnect(0, h_cll), PDU_STATUS_NOERROR);
  // This disconnect joined the thread kept after the failed bus off, so there is no missing-thread
  // error.
  EXPECT_FALSE(TestLog::instance().contains_since(after, "[ERROR] No thread to join on disconnect"));
  EXPECT_EQ(on_bus_handles(0), 0u);
}

// ---- Traffic ------------------------------------------------------------------

TEST_F(LinkTest, FramesTravelAndLoopbackReportsCarryTheirTags) {
  const UNUM32 a = watched_link(0);
  const UNUM32 b = watched_link(1);
  ASSERT_EQ(set_com_param(0, a, "CP_Loopback", 1), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(1, b), PDU_STATUS_NOERROR);

  int tag0 = 0, tag1 = 0;
  UNUM8 ext_flags[4] = {0x00, 0x00, 0x01, 0x00};
  PDU_COP_CTRL_DATA extended{};
  // A four-byte TxFlag with byte 2 set to 1 marks the frame as extended; the receiver's flags show
  // the same bytes.
  extended.TxFlag = {4, ext_flags};
  UNUM32 h_cop = 99;
  ASSERT_EQ(start(0, a, {0x00, 0x00, 0x07, 0xE0, 0x02, 0x10, 0x03}, &h_cop, nullptr, &tag0), PDU_STATUS_NOERROR);
  // 99 is overwritten: the link's first ComPrimitive gets handle 0, the next one gets 1.
  EXPECT_EQ(h_cop, 0u);
  ASSERT_EQ(start(0, a, {0x18, 0xDA, 0xF1, 0x10}, &h_cop, &extended, &tag1), PDU_STATUS_NOERROR);
  EXPECT_EQ(h_cop, 1u);

  // B: the two frames and the peer's answer to the standard one.
  auto received = EventCollector::instance().wait_for(1, b, 3);
  ASSERT_EQ(received.size(), 3u);
  std::sort(received.begin(), received.end(),
            [](const HeldItem& x, const HeldItem& y) { return frame_id(*x) < frame_id(*y); });
  EXPECT_EQ(data_bytes(*received[0]), (std::vector<UNUM8>{0x00, 0x00, 0x07, 0xE0, 0x02, 0x10, 0x03}));
  EXPECT_EQ(data_bytes(*received[1]), (std::vector<UNUM8>{0x00, 0x00, 0x07, 0xE8, 0x02, 0x10, 0x03}));
  EXPECT_EQ(data_bytes(*received[2]), (std::vector<UNUM8>{0x18, 0xDA, 0xF1, 0x10}));
  EXPECT_EQ(rx_flag_bytes(*received[0]), (std::vector<UNUM8>{0, 0, 0, 0}));
  EXPECT_EQ(rx_flag_bytes(*received[2]), (std::vector<UNUM8>{0, 0, 1, 0}));
  for (const HeldItem& item : received) {
    EXPECT_EQ(item->ItemType, PDU_IT_RESULT);
    // Frames received from the bus belong to no ComPrimitive and carry no tag.
    EXPECT_EQ(item->hCop, PDU_HANDLE_UNDEF);
    EXPECT_EQ(item->pCoPTag, nullptr);
  }

  // A: two transmit reports with their tags, and the peer's answer.
  auto own = EventCollector::instance().wait_for(0, a, 3);
  ASSERT_EQ(own.size(), 3u);
  // Keyed by hCop, so all three distinct handles must be present: 0, 1, and PDU_HANDLE_UNDEF for
  // the peer's answer.
  std::map<UNUM32, const PDU_EVENT_ITEM*> by_handle;
  for (const HeldItem& item : own) by_handle[item->hCop] = item.get();
  ASSERT_EQ(by_handle.size(), 3u);
  EXPECT_EQ(by_handle[0]->pCoPTag, &tag0);
  EXPECT_EQ(by_handle[0]->ItemType, PDU_IT_RESULT);
  EXPECT_EQ(data_bytes(*by_handle[0]), (std::vector<UNUM8>{0x00, 0x00, 0x07, 0xE0, 0x02, 0x10, 0x03}));
  EXPECT_EQ(rx_flag_bytes(*by_handle[0]), (std::vector<UNUM8>{0, 0, 0, 0}));
  EXPECT_EQ(by_handle[1]->pCoPTag, &tag1);
  EXPECT_EQ(rx_flag_bytes(*by_handle[1]), (std::vector<UNUM8>{0, 0, 1, 0}));
  EXPECT_EQ(frame_id(*by_handle[PDU_HANDLE_UNDEF]), 0x7E8u);
  EXPECT_EQ(by_handle[PDU_HANDLE_UNDEF]->pCoPTag, nullptr);
}

TEST_F(LinkTest, TxFlagNeedsFourBytesAndData) {
  const UNUM32 a = static_cast<UNUM32>(create_link(0));
  const UNUM32 b = watched_link(1);
  // The peer is set to 0 here, so only A's two frames reach B.
  ASSERT_EQ(fsimSetPeer(0, 0), 0);
  ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(1, b), PDU_STATUS_NOERROR);
  UNUM8 ext_flags[4] = {0x00, 0x00, 0x01, 0x00};
  PDU_COP_CTRL_DATA three_bytes{};
  three_bytes.TxFlag = {3, ext_flags};
  PDU_COP_CTRL_DATA no_bytes{};
  no_bytes.TxFlag = {4, nullptr};
  UNUM32 h_cop = 0;
  ASSERT_EQ(start(0, a, {0, 0, 0x01, 0x11}, &h_cop, &three_bytes), PDU_STATUS_NOERROR);
  ASSERT_EQ(start(0, a, {0, 0, 0x01, 0x22}, &h_cop, &no_bytes), PDU_STATUS_NOERROR);
  auto items = EventCollector::instance().wait_for(1, b, 2);
  ASSERT_EQ(items.size(), 2u);
  // A TxFlag of three bytes, or one with no data pointer, is ignored: both frames still go out,
  // without the extended flag.
  for (const HeldItem& item : items) EXPECT_EQ(rx_flag_bytes(*item), (std::vector<UNUM8>{0, 0, 0, 0}));
}

TEST_F(LinkTest, ShortDataIsRefusedWithoutSending) {
  const UNUM32 a = static_cast<UNUM32>(create_link(0));
  ASSERT_EQ(set_com_param(0, a, "CP_Loopback", 1), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);
  UNUM32 h_cop = 0xABCD;
  // Fewer than four bytes leave no room for the identifier and are refused, as is a null data
  // pointer.
  EXPECT_EQ(start(0, a, {0, 0, 7}, &h_cop), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(start(0, a, {}, &h_cop), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(PDUStartComPrimitive(0, a, 0, 8, nullptr, nullptr, nullptr, &h_cop), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(h_cop, 0xABCDu);
  EXPECT_EQ(fsimCallCount("fdrWrite"), 0);
  // Four bytes, an identifier with no payload, are enough; handle 0 shows that the refusals used
  // none.
  ASSERT_EQ(start(0, a, {0, 0, 7, 0xE0}, &h_cop), PDU_STATUS_NOERROR);
  EXPECT_EQ(h_cop, 0u);
}

TEST_F(LinkTest, RefusedWritesMapToCodesAndKeepTheHandle) {
  const UNUM32 a = static_cast<UNUM32>(create_link(0));
  ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);
  struct Case {
    int32_t status;
    T_PDU_ERROR expected;
    bool logged;
  } cases[] = {{-13, PDU_ERR_TX_QUEUE_FULL, false}, {-10, PDU_ERR_INVALID_HANDLE, false},
               {-4, PDU_ERR_FCT_FAILED, true}};
  UNUM32 h_cop = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(fsimFailCall("fdrWrite", c.status, FSIM_FAIL_ONCE, 0), 0);
    const std::size_t mark = TestLog::instance().mark();
    EXPECT_EQ(start(0, a, {0, 0, 7, 0xE0, 1}, &h_cop), c.expected);
    bool logged = false;
    for (const std::string& line : TestLog::instance().lines_since(mark)) {
      logged |= line.starts_with("[ERROR] Failed to write CAN frame: FendrelWriteError { status: " +
                                 std::to_string(c.status) + ", ");
    }
    EXPECT_EQ(logged, c.logged) << c.status;
  }
  // An identifier of 2^31 or more never reaches the driver.
  const int64_t writes = fsimCallCount("fdrWrite");
  // 0x80 in the first byte puts the identifier at 2^31 or above, which is refused as function
  // failed.
  EXPECT_EQ(start(0, a, {0x80, 0, 0, 1}, &h_cop), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(fsimCallCount("fdrWrite"), writes);
  // None of them used up a handle.
  ASSERT_EQ(start(0, a, {0, 0, 7, 0xE0}, &h_cop), PDU_STATUS_NOERROR);
  EXPECT_EQ(h_cop, 0u);
}

TEST_F(LinkTest, FailedSendsWithLoopbackBecomeErrorItemsOfTheirComPrimitive) {
  const UNUM32 a = watched_link(0);
  ASSERT_EQ(set_com_param(0, a, "CP_Loopback", 1), PDU_STATUS_NOERROR);
  ASSERT_EQ(fsimSetPeer(0, 0), 0);
  ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);

  // Refused by the driver: no handle is handed out, but the report names the
  // handle the refused ComPrimitive used up, with its tag.
  int refused_tag = 0, sent_tag = 0;
  UNUM32 h_cop = 0;
  // The refused write still yields an error report under handle 0 carrying refused_tag, although
  // start returns an error.
  ASSERT_EQ(fsimFailCall("fdrWrite", -13, FSIM_FAIL_ONCE, 0), 0);
  EXPECT_EQ(start(0, a, {0, 0, 1, 0}, &h_cop, nullptr, &refused_tag), PDU_ERR_TX_QUEUE_FULL);
  auto refused = EventCollector::instance().wait_for(0, a, 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]->ItemType, PDU_IT_ERROR);
  EXPECT_EQ(refused[0]->hCop, 0u);
  EXPECT_EQ(refused[0]->pCoPTag, &refused_tag);
  ASSERT_NE(error_data(*refused[0]), nullptr);
  EXPECT_EQ(error_data(*refused[0])->ErrorCodeId, 0x104u);
  EXPECT_EQ(error_data(*refused[0])->ExtraErrorInfoId, 10004u);

  // The next ComPrimitive does not share the refused one's handle, so an
  // application never sees its successful ComPrimitive reported as failed.
  ASSERT_EQ(start(0, a, {0, 0, 1, 1}, &h_cop, nullptr, &sent_tag), PDU_STATUS_NOERROR);
  // The refused one used up 0, so this one gets 1.
  EXPECT_EQ(h_cop, 1u);
  auto sent = EventCollector::instance().wait_for(0, a, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->ItemType, PDU_IT_RESULT);
  EXPECT_EQ(sent[0]->hCop, 1u);
  EXPECT_EQ(sent[0]->pCoPTag, &sent_tag);

  // Queued but not confirmed in time: the ComPrimitive starts, its report is
  // an error item with its tag.
  int late_tag = 0;
  // fdrWriteSync fails once, so the frame is queued but not confirmed. start succeeds with handle
  // 2, and the report is an error item.
  ASSERT_EQ(fsimFailCall("fdrWriteSync", -7, FSIM_FAIL_ONCE, 0), 0);
  ASSERT_EQ(start(0, a, {0, 0, 1, 2}, &h_cop, nullptr, &late_tag), PDU_STATUS_NOERROR);
  EXPECT_EQ(h_cop, 2u);
  auto late = EventCollector::instance().wait_for(0, a, 1);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]->ItemType, PDU_IT_ERROR);
  EXPECT_EQ(late[0]->hCop, 2u);
  EXPECT_EQ(late[0]->pCoPTag, &late_tag);
}

TEST_F(LinkTest, EveryReportCarriesExactlyItsOwnComPrimitivesTag) {
  const UNUM32 a = watched_link(0);
  ASSERT_EQ(set_com_param(0, a, "CP_Loopback", 1), PDU_STATUS_NOERROR);
  ASSERT_EQ(fsimSetPeer(0, 0), 0);
  ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);
  // Refused and repeated at once, many times over, with and without tags:
  // the refused one's report is still in flight while the next one starts.
  constexpr int ROUNDS = 50;
  std::vector<int> tags(2 * ROUNDS);
  std::map<UNUM32, void*> given;  // handle -> the tag its ComPrimitive was given
  UNUM32 h_cop = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    // Every third round leaves one of the two without a tag. Round 1 refuses handle 2 with no tag
    // and sends handle 3 with tags[3].
    int* refused_tag = round % 3 == 1 ? nullptr : &tags[2 * round];
    int* sent_tag = round % 3 == 2 ? nullptr : &tags[2 * round + 1];
    ASSERT_EQ(fsimFailCall("fdrWrite", -13, FSIM_FAIL_ONCE, 0), 0);
    EXPECT_EQ(start(0, a, {0, 0, 1, 0}, &h_cop, nullptr, refused_tag), PDU_ERR_TX_QUEUE_FULL);
    // The refused start of round r used handle 2r and the sent one 2r + 1, so parity tells which
    // is which.
    given[static_cast<UNUM32>(2 * round)] = refused_tag;
    ASSERT_EQ(start(0, a, {0, 0, 1, 0}, &h_cop, nullptr, sent_tag), PDU_STATUS_NOERROR);
    EXPECT_EQ(h_cop, static_cast<UNUM32>(2 * round + 1));
    given[h_cop] = sent_tag;
  }
  auto items = EventCollector::instance().wait_for(0, a, 2 * ROUNDS);
  ASSERT_EQ(items.size(), std::size_t{2 * ROUNDS});
  std::set<UNUM32> reported;
  for (const HeldItem& item : items) {
    // Every report names a handle that was given out, appears once and carries exactly that
    // handle's tag, a null tag included.
    ASSERT_TRUE(given.contains(item->hCop)) << item->hCop;
    EXPECT_TRUE(reported.insert(item->hCop).second) << "two reports for " << item->hCop;
    EXPECT_EQ(item->ItemType, item->hCop % 2 == 0 ? PDU_IT_ERROR : PDU_IT_RESULT) << item->hCop;
    EXPECT_EQ(item->pCoPTag, given[item->hCop]) << item->hCop;
  }
}

TEST_F(LinkTest, ARefusedComPrimitiveLeavesNoTagBehind) {
  const UNUM32 a = watched_link(0);
  ASSERT_EQ(fsimSetPeer(0, 0), 0);
  // Refusals that publish no report: with loopback, an identifier the
  // channel refuses before sending; without loopback, any refusal. The next
  // ComPrimitive, started without a tag, gets the same handle and a report
  // without a tag.
  struct Case {
    const char* what;
    UNUM32 loopback;
    std::vector<UNUM8> data;
    int32_t driver_status;  // 0: the driver is not made to fail
    T_PDU_ERROR expected;
  } cases[] = {
      {"identifier of 2^31 with loopback", 1, {0x80, 0, 0, 1}, 0, PDU_ERR_FCT_FAILED},
      {"driver refusal without loopback", 0, {0, 0, 1, 0}, -4, PDU_ERR_FCT_FAILED},
      {"full queue without loopback", 0, {0, 0, 1, 0}, -13, PDU_ERR_TX_QUEUE_FULL},
  };
  UNUM32 expected_handle = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case reconnects with its own loopback setting before the refusal.
    ASSERT_EQ(set_com_param(0, a, "CP_Loopback", c.loopback), PDU_STATUS_NOERROR);
    ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);
    if (c.driver_status) {
      ASSERT_EQ(fsimFailCall("fdrWrite", c.driver_status, FSIM_FAIL_ONCE, 0), 0);
    }
    int tag = 0;
    UNUM32 h_cop = 0xABCD;
    EXPECT_EQ(start(0, a, c.data, &h_cop, nullptr, &tag), c.expected);
    // Refused starts never write the handle.
    EXPECT_EQ(h_cop, 0xABCDu);
    ASSERT_EQ(PDUDisconnect(0, a), PDU_STATUS_NOERROR);
    // Disconnect waited for the receive thread: every report is in.
    EXPECT_TRUE(EventCollector::instance().take(0, a).empty());

    ASSERT_EQ(set_com_param(0, a, "CP_Loopback", 1), PDU_STATUS_NOERROR);
    ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);
    // Started without a tag, it gets the handle the refusal left unused. That is 0 in the first
    // case, then one more per case, since each success uses one up.
    ASSERT_EQ(start(0, a, {0, 0, 1, 1}, &h_cop), PDU_STATUS_NOERROR);
    EXPECT_EQ(h_cop, expected_handle);
    auto items = EventCollector::instance().wait_for(0, a, 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->hCop, expected_handle);
    EXPECT_EQ(items[0]->ItemType, PDU_IT_RESULT);
    // No tag from the refused start carried over to its handle.
    EXPECT_EQ(items[0]->pCoPTag, nullptr);
    ASSERT_EQ(PDUDisconnect(0, a), PDU_STATUS_NOERROR);
    ++expected_handle;
  }
}

TEST_F(LinkTest, ComPrimitivesNeedAConnectedLink) {
  // Loopback on, so a frame that reached the driver would block its caller
  // and later come back as a report.
  const UNUM32 a = watched_link(0);
  const UNUM32 b = watched_link(1);
  ASSERT_EQ(fsimSetPeer(0, 0), 0);
  ASSERT_EQ(set_com_param(0, a, "CP_Loopback", 1), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(1, b), PDU_STATUS_NOERROR);
  int tag = 0;
  UNUM32 h_cop = 0xABCD;
  // Each refusal answers not connected and leaves the handle output alone.
  auto refused = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(start(0, a, {0, 0, 1, 0x23, 0x55}, &h_cop, nullptr, &tag), PDU_ERR_CLL_NOT_CONNECTED);
    EXPECT_EQ(h_cop, 0xABCDu);
  };
  refused("never connected");
  // A connect that fails leaves the link not connected.
  ASSERT_EQ(set_com_param(0, a, "CP_Baudrate", 62500), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(0, a), PDU_ERR_INVALID_PARAMETERS);
  refused("after a failed connect");
  ASSERT_EQ(set_com_param(0, a, "CP_Baudrate", 500000), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDisconnect(0, a), PDU_STATUS_NOERROR);
  refused("after disconnect");
  // None of the three refused starts reached the driver.
  EXPECT_EQ(fsimCallCount("fdrWrite"), 0);

  // Nothing was kept for the next bus on: B receives only the frame sent
  // while connected, and its report carries no stale tag.
  ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);
  ASSERT_EQ(start(0, a, {0, 0, 1, 0x24}, &h_cop), PDU_STATUS_NOERROR);
  // Handle 0, because the refusals used no handle.
  EXPECT_EQ(h_cop, 0u);
  auto report = EventCollector::instance().wait_for(0, a, 1);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]->pCoPTag, nullptr);
  auto received = EventCollector::instance().wait_for(1, b, 1);
  ASSERT_EQ(received.size(), 1u);
  // Only 0x124 arrives; nothing from the refused starts, which carried 0x123, reached the bus.
  EXPECT_EQ(frame_id(*received[0]), 0x124u);
  ASSERT_EQ(PDUDisconnect(0, a), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDisconnect(1, b), PDU_STATUS_NOERROR);
  EXPECT_TRUE(EventCollector::instance().take(1, b).empty());

  // A second connect is refused but the link stays connected and sends.
  ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(0, a), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(start(0, a, {0, 0, 1, 0x25}, &h_cop), PDU_STATUS_NOERROR);
  // Handle 1 follows the one used for 0x124.
  EXPECT_EQ(h_cop, 1u);
  EXPECT_EQ(EventCollector::instance().wait_for(0, a, 1).size(), 1u);
}

TEST_F(LinkTest, ReceivedErrorFramesAndFlagsBecomeItems) {
  const UNUM32 b = watched_link(1);
  ASSERT_EQ(PDUConnect(1, b), PDU_STATUS_NOERROR);
  const UNUM8 eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Flag 0x20 injects an error frame, delivered as an error item of no ComPrimitive.
  ASSERT_GT(fsimInject(1, 0, 0x20, nullptr, 0), 0);
  ASSERT_GT(fsimInject(1, 0x321, 0x1, nullptr, 0), 0);
  // Flag 0x4 gives an extended frame: the first four data bytes hold 0x1ABCDEF0, followed by the
  // eight payload bytes.
  ASSERT_GT(fsimInject(1, 0x1ABCDEF0, 0x4, eight, 8), 0);
  // Own transmissions are not delivered.
  ASSERT_GT(fsimInject(1, 0x400, 0x40, nullptr, 0), 0);
  ASSERT_GT(fsimInject(1, 0x401, 0x0, nullptr, 0), 0);
  // Four items in injection order, with 0x400 and its flag 0x40 left out.
  auto items = EventCollector::instance().wait_for(1, b, 4);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]->ItemType, PDU_IT_ERROR);
  EXPECT_EQ(items[0]->hCop, PDU_HANDLE_UNDEF);
  ASSERT_NE(error_data(*items[0]), nullptr);
  EXPECT_EQ(error_data(*items[0])->ErrorCodeId, 0x104u);
  EXPECT_EQ(error_data(*items[0])->ExtraErrorInfoId, 10004u);
  // Flag 0x1 shows up as 0x80 in the first receive flag byte.
  EXPECT_EQ(rx_flag_bytes(*items[1]), (std::vector<UNUM8>{0x80, 0, 0, 0}));
  EXPECT_EQ(rx_flag_bytes(*items[2]), (std::vector<UNUM8>{0, 0, 1, 0}));
  EXPECT_EQ(data_bytes(*items[2]), (std::vector<UNUM8>{0x1A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(frame_id(*items[3]), 0x401u);
}

TEST_F(LinkTest, WithoutLoopbackNoReportIsQueued) {
  const UNUM32 a = watched_link(0);
  const UNUM32 b = watched_link(1);
  ASSERT_EQ(fsimSetPeer(0, 0), 0);
  ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(1, b), PDU_STATUS_NOERROR);
  int tag = 0;
  UNUM32 h_cop = 0;
  ASSERT_EQ(start(0, a, {0, 0, 1, 0}, &h_cop, nullptr, &tag), PDU_STATUS_NOERROR);
  // Without loopback, no write waits for confirmation.
  EXPECT_EQ(fsimCallCount("fdrWriteSync"), 0);
  // B's frame proves the bus delivered; A, which sent it, has nothing.
  ASSERT_EQ(EventCollector::instance().wait_for(1, b, 1).size(), 1u);
  ASSERT_EQ(PDUDisconnect(0, a), PDU_STATUS_NOERROR);
  // Disconnect joined the receive thread, so an empty collector and an empty queue mean no report
  // was ever made.
  EXPECT_TRUE(EventCollector::instance().take(0, a).empty());
  PDU_EVENT_ITEM* item = nullptr;
  EXPECT_EQ(PDUGetEventItem(0, a, &item), PDU_ERR_EVENT_QUEUE_EMPTY);
}

// ---- Disconnect, destroy, unplug ----------------------------------------------------

TEST_F(LinkTest, AfterDisconnectNothingArrivesAndQueuedItemsStay) {
  // No callback: the items stay in the queue.
  const UNUM32 b = link_with_frames({0x100, 0x101});
  // Frames already in the queue outlive the disconnect.
  ASSERT_EQ(PDUDisconnect(1, b), PDU_STATUS_NOERROR);
  // Off the bus: the channel takes nothing more.
  EXPECT_EQ(fsimInject(1, 0x102, 0, nullptr, 0), 0);
  std::vector<uint32_t> ids;
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(1, b, &item) == PDU_STATUS_NOERROR) {
    ids.push_back(frame_id(*item));
    EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
  }
  // Disconnect waited for the receive thread, which took what was buffered.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x100, 0x101}));
}

TEST_F(LinkTest, DestroyingAConnectedLinkClosesItsChannelAndKeepsItsQueue) {
  const UNUM32 b = link_with_frames({0x100});
  // Destroying without disconnecting takes the link off the bus and closes all its handles.
  ASSERT_EQ(PDUDestroyComLogicalLink(1, b), PDU_STATUS_NOERROR);
  EXPECT_EQ(fsimOpenHandleCount(), 0);

  // The ending receive thread still delivers what was buffered.
  PDU_EVENT_ITEM* item = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  T_PDU_ERROR error = PDU_ERR_EVENT_QUEUE_EMPTY;
  // Polls until WAIT, because the ending receive thread may still be queueing the buffered frame
  // after destroy returned.
  while ((error = PDUGetEventItem(1, b, &item)) == PDU_ERR_EVENT_QUEUE_EMPTY &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(error, PDU_STATUS_NOERROR);
  EXPECT_EQ(frame_id(*item), 0x100u);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);

  const std::size_t mark = TestLog::instance().mark();
  // The handle is gone, so connect refuses with a debug line.
  EXPECT_EQ(PDUConnect(1, b), PDU_ERR_INVALID_HANDLE);
  EXPECT_TRUE(TestLog::instance().contains_since(mark, "[DEBUG] Invalid logical link handle: 0"));
  const std::size_t second = TestLog::instance().mark();
  EXPECT_EQ(PDUDestroyComLogicalLink(1, b), PDU_ERR_INVALID_HANDLE);
  // A repeated destroy refuses without logging.
  EXPECT_TRUE(TestLog::instance().lines_since(second).empty());
}

TEST_F(LinkTest, RecreatedLinkGetsANewQueueWithTheModuleCallbackOfThatMoment) {
  const UNUM32 first = link_with_frames({0x100});
  ASSERT_EQ(PDUDisconnect(1, first), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDestroyComLogicalLink(1, first), PDU_STATUS_NOERROR);

  // The module's callback now is the collector's: the new link has it.
  ASSERT_EQ(PDURegisterEventCallback(1, PDU_HANDLE_UNDEF, &EventCollector::callback), PDU_STATUS_NOERROR);
  int cll_tag = 0;
  // The first handle was freed, so the new link takes the same number.
  const int64_t second = create_link(1, &cll_tag);
  ASSERT_EQ(second, first);
  PDU_EVENT_ITEM* item = nullptr;
  // The new link's queue is empty: 0x100, left in the old queue, went with it.
  EXPECT_EQ(PDUGetEventItem(1, first, &item), PDU_ERR_EVENT_QUEUE_EMPTY);  // old items are gone
  // Changing the module's callback later does not reach the link.
  ASSERT_EQ(PDURegisterEventCallback(1, PDU_HANDLE_UNDEF, nullptr), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(1, first), PDU_STATUS_NOERROR);
  ASSERT_GT(fsimInject(1, 0x200, 0, nullptr, 0), 0);
  // Still delivered to the collector, because the callback was copied when the link was created.
  auto items = EventCollector::instance().wait_for(1, first, 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(frame_id(*items[0]), 0x200u);
}

TEST_F(LinkTest, UnpluggedChannelWhileConnected) {
  const UNUM32 a = static_cast<UNUM32>(create_link(0));
  ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);
  // Unplugging channel 0 removes its driver handles while the link is connected.
  ASSERT_EQ(fsimUnplug(0), 0);

  // The channel's handles are gone: off the bus fails, the link stays.
  EXPECT_EQ(PDUDisconnect(0, a), PDU_ERR_FCT_FAILED);
  UNUM32 h_cop = 0;
  // Sending fails too; only success is ruled out, not a particular code.
  EXPECT_NE(start(0, a, {0, 0, 1, 0}, &h_cop), PDU_STATUS_NOERROR);
  // Destroying it still closes everything.
  EXPECT_EQ(PDUDestroyComLogicalLink(0, a), PDU_STATUS_NOERROR);
  EXPECT_EQ(fsimOpenHandleCount(), 0);

  const std::size_t mark = TestLog::instance().mark();
  // Module 0's identity is now on no connected channel.
  EXPECT_EQ(create_link(0), -int64_t{PDU_ERR_INVALID_HANDLE});
  EXPECT_TRUE(TestLog::instance().contains_since(
      mark, "[ERROR] Could not find connected channel for identity: ChannelIdentity { ean: 2026405031313431, "
            "serial: 10001, channel_on_card: 0 }"));
  // Module 1 moved to channel number 0 and is still reachable.
  EXPECT_EQ(create_link(1), 0);

  // Replugging lets module 0 be found again, and its new link connects.
  ASSERT_EQ(fsimReplug(0, -1), 0);
  const int64_t again = create_link(0);
  ASSERT_EQ(again, 0);
  EXPECT_EQ(PDUConnect(0, static_cast<UNUM32>(again)), PDU_STATUS_NOERROR);
}

TEST_F(LinkTest, DestructReleasesConnectedLinks) {
  const UNUM32 a = watched_link(0);
  const UNUM32 b = watched_link(1);
  ASSERT_EQ(PDUConnect(0, a), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(1, b), PDU_STATUS_NOERROR);
  EventCollector::instance().clear();
  // Destruct with both links connected must close every handle by itself.
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_EQ(fsimOpenHandleCount(), 0);
  // TearDown destructs again.
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
}

}  // namespace
}  // namespace velmora::testing
