// PDUGetObjectId through the library's export. The API is never constructed
// in this process: the lookup needs no constructed API.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "velmora/pdu_api.h"

namespace {

// Written into the id before each call, so a test can tell whether the export wrote anything.
constexpr UNUM32 UNTOUCHED = 0x5A5A5A5A;

struct Known {
  T_PDU_OBJT type;
  const char* name;
  UNUM32 id;
};

// Ids repeat across object types (ISO_15765_2 and PDU_IOCTL_RESET are both 1), so a lookup has to
// be made within its object type.
const Known KNOWN[] = {
    {PDU_OBJT_PROTOCOL, "ISO_11898_RAW", 3001},
    {PDU_OBJT_PROTOCOL, "ISO_15765_2", 1},
    {PDU_OBJT_BUSTYPE, "ISO_11898_2_DWCAN", 4000},
    {PDU_OBJT_RESOURCE, "ISO_RAWCAN_CAN1", 2101},
    {PDU_OBJT_IO_CTRL, "PDU_IOCTL_RESET", 1},
    {PDU_OBJT_IO_CTRL, "PDU_IOCTL_CLEAR_TX_QUEUE", 2},
    {PDU_OBJT_IO_CTRL, "PDU_IOCTL_START_MSG_FILTER", 11},
    {PDU_OBJT_IO_CTRL, "PDU_IOCTL_STOP_MSG_FILTER", 12},
    {PDU_OBJT_IO_CTRL, "PDU_IOCTL_CLEAR_MSG_FILTER", 13},
    {PDU_OBJT_COMPARAM, "CP_CyclicRespTimeout", 5006},
    {PDU_OBJT_COMPARAM, "CP_Loopback", 5008},
    {PDU_OBJT_COMPARAM, "CP_P2Max", 5010},
    {PDU_OBJT_COMPARAM, "CP_CanFillerByte", 6007},
    {PDU_OBJT_COMPARAM, "CP_CanFillerByteHandling", 6008},
    {PDU_OBJT_COMPARAM, "CP_CanPhysReqExtAddr", 6014},
    {PDU_OBJT_COMPARAM, "CP_CanPhysReqFormat", 6015},
    {PDU_OBJT_COMPARAM, "CP_CanPhysReqId", 6016},
    {PDU_OBJT_COMPARAM, "CP_CanRespUUDTExtAddr", 6020},
    {PDU_OBJT_COMPARAM, "CP_CanRespUUDTFormat", 6021},
    {PDU_OBJT_COMPARAM, "CP_CanRespUUDTId", 6022},
    {PDU_OBJT_COMPARAM, "CP_SendRemoteFrame", 6028},
    {PDU_OBJT_COMPARAM, "CP_CANFDTxMaxDataLength", 6031},
    {PDU_OBJT_COMPARAM, "CP_Baudrate", 7000},
    {PDU_OBJT_COMPARAM, "CP_BitSamplePoint", 7001},
    {PDU_OBJT_COMPARAM, "CP_ListenOnly", 7003},
    {PDU_OBJT_COMPARAM, "CP_SamplesPerBit", 7004},
    {PDU_OBJT_COMPARAM, "CP_SyncJumpWidth", 7005},
    {PDU_OBJT_COMPARAM, "CP_CANFDBaudrate", 7007},
    {PDU_OBJT_COMPARAM, "CP_CANFDBitSamplePoint", 7008},
    {PDU_OBJT_COMPARAM, "CP_CANFDSyncJumpWidth", 7009},
};

// The object types whose unknown names give PDU_ID_UNDEF; pin types are left out because they are
// refused as invalid.
const T_PDU_OBJT LOOKUP_TYPES[] = {PDU_OBJT_PROTOCOL, PDU_OBJT_BUSTYPE, PDU_OBJT_IO_CTRL, PDU_OBJT_COMPARAM,
                                   PDU_OBJT_RESOURCE};

T_PDU_ERROR get_id(T_PDU_OBJT type, const std::string& name, UNUM32* id) {
  // The copy also keeps the caller's string unchanged if the export were to write through the
  // pointer.
  std::string copy = name;  // the export takes a non-const pointer
  return PDUGetObjectId(type, copy.data(), id);
}

TEST(PDUGetObjectId, EveryKnownShortNameGivesItsId) {
  for (const Known& k : KNOWN) {
    SCOPED_TRACE(k.name);
    UNUM32 id = UNTOUCHED;
    EXPECT_EQ(get_id(k.type, k.name, &id), PDU_STATUS_NOERROR);
    EXPECT_EQ(id, k.id);
  }
}

TEST(PDUGetObjectId, NamesMatchOnlyByteForByteWithinTheirOwnObjectType) {
  for (T_PDU_OBJT type : LOOKUP_TYPES) {
    // Names that no object type knows, among them the empty name and non-ASCII bytes.
    std::vector<std::string> names = {"", "OrlentChannel", "\xE9t\xE9", "unknown"};
    for (const Known& k : KNOWN) {
      const std::string name = k.name;
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Each known name is also tried lowercased, with a space after, with a space before and
      // without its last character; none of these may match.
      names.insert(names.end(), {lower, name + " ", " " + name, name.substr(0, name.size() - 1)});
      // The exact name under a different object type must miss too, since each type has its own
      // table.
      if (k.type != type) names.push_back(name);
    }
    for (const std::string& name : names) {
      SCOPED_TRACE(testing::Message() << std::hex << type << " '" << name << "'");
      UNUM32 id = UNTOUCHED;
      EXPECT_EQ(get_id(type, name, &id), PDU_STATUS_NOERROR);
      // An unknown name is not an error: the call succeeds and writes PDU_ID_UNDEF.
      EXPECT_EQ(id, PDU_ID_UNDEF);
    }
  }
}

TEST(PDUGetObjectId, PinTypesAndUnknownObjectTypesAreInvalidAndWriteNothing) {
  // Pin type, an unassigned value, zero, all ones and others outside the known types, each with
  // names that exist in some table.
  const T_PDU_OBJT types[] = {PDU_OBJT_PINTYPE, 0x8027, 0, 0x8020, 0xFFFFFFFF, 0x0021};
  for (T_PDU_OBJT type : types) {
    for (const char* name : {"ISO_RAWCAN_CAN1", "CP_P2Max", "", "nothing"}) {
      SCOPED_TRACE(testing::Message() << std::hex << type << " " << name);
      UNUM32 id = UNTOUCHED;
      EXPECT_EQ(get_id(type, name, &id), PDU_ERR_INVALID_PARAMETERS);
      // A refused call leaves the id exactly as it was.
      EXPECT_EQ(id, UNTOUCHED);
    }
  }
}

TEST(PDUGetObjectId, NullPointersAreInvalidParameters) {
  char name[] = "CP_Baudrate";
  UNUM32 id = UNTOUCHED;
  // Null pointers are refused with a valid type, with the pin type and with zero alike.
  for (T_PDU_OBJT type : {T_PDU_OBJT{PDU_OBJT_COMPARAM}, T_PDU_OBJT{PDU_OBJT_PINTYPE}, T_PDU_OBJT{0}}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(PDUGetObjectId(type, nullptr, &id), PDU_ERR_INVALID_PARAMETERS);
    EXPECT_EQ(PDUGetObjectId(type, name, nullptr), PDU_ERR_INVALID_PARAMETERS);
    EXPECT_EQ(PDUGetObjectId(type, nullptr, nullptr), PDU_ERR_INVALID_PARAMETERS);
  }
  // None of the nine refused calls wrote the id.
  EXPECT_EQ(id, UNTOUCHED);
}

TEST(PDUGetObjectId, AnswersTheSameOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Each thread counts its misses in its own slot, so the threads share no counter while they run.
  std::vector<int> wrong(4, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&wrong, t] {
      for (int round = 0; round < 50; ++round) {
        for (const Known& k : KNOWN) {
          UNUM32 id = UNTOUCHED;
          if (get_id(k.type, k.name, &id) != PDU_STATUS_NOERROR || id != k.id) ++wrong[t];
          // A failing lookup is interleaved with the successful ones, so the threads' table reads
          // also cross misses.
          if (get_id(PDU_OBJT_COMPARAM, "cp_p2max", &id) != PDU_STATUS_NOERROR || id != PDU_ID_UNDEF) ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
