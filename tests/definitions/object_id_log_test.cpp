// What PDUGetObjectId writes to the log file: unknown ComParam names at
// error level, unknown bus type and resource names at debug level, unknown
// protocol and I/O control names not at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_lines.h"
#include "temp_home.h"
#include "velmora/pdu_api.h"

namespace {

using velmora::testing::LogLine;

T_PDU_ERROR get_id(T_PDU_OBJT type, std::string name, UNUM32* id) { return PDUGetObjectId(type, name.data(), id); }

TEST(PDUGetObjectIdLog, UnknownNamesAreLoggedByObjectTypeAsLatin1Text) {
  velmora::testing::TempDir home;
  velmora::testing::use_as_home(home.path());
  const auto log = home / "object_id.log";
  velmora::testing::write_file(home / ".velmora.conf",
                               "loglevel = debug\nlogpath = " + velmora::testing::utf8(log) + "\n");
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);

  UNUM32 id = 0;
  // Known names of every type: no line.
  EXPECT_EQ(get_id(PDU_OBJT_COMPARAM, "CP_Baudrate", &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(get_id(PDU_OBJT_BUSTYPE, "ISO_11898_2_DWCAN", &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(get_id(PDU_OBJT_RESOURCE, "ISO_RAWCAN_CAN1", &id), PDU_STATUS_NOERROR);
  // Unknown protocol and I/O control names, and object types outside the
  // standard's: no line either.
  EXPECT_EQ(get_id(PDU_OBJT_PROTOCOL, "ISO_14230_3", &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(get_id(PDU_OBJT_IO_CTRL, "PDU_IOCTL_SUSPEND_TX_QUEUE", &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(get_id(0x8027, "CP_P2Max", &id), PDU_ERR_INVALID_PARAMETERS);

  EXPECT_EQ(get_id(PDU_OBJT_COMPARAM, "cp_baudrate", &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(get_id(PDU_OBJT_COMPARAM, "CP_Baudrate ", &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(get_id(PDU_OBJT_COMPARAM, "CP_T\xE9st\xFF", &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(get_id(PDU_OBJT_BUSTYPE, "ISO_11898_RAW", &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(get_id(PDU_OBJT_RESOURCE, "", &id), PDU_STATUS_NOERROR);
  EXPECT_EQ(get_id(PDU_OBJT_PINTYPE, "ISO_RAWCAN_CAN1", &id), PDU_ERR_INVALID_PARAMETERS);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);

  const std::vector<LogLine> want = {
      {"velmora", "ERROR", "Unknown PDU object communication parameter short name cp_baudrate"},
      {"velmora", "ERROR", "Unknown PDU object communication parameter short name CP_Baudrate "},
      {"velmora", "ERROR", "Unknown PDU object communication parameter short name CP_T\xC3\xA9st\xC3\xBF"},
      {"velmora", "DEBUG", "Unknown PDU object bus type short name ISO_11898_RAW"},
      {"velmora", "DEBUG", "Unknown PDU object resource short name "},
      {"velmora", "ERROR", "Invalid PDU object type"},
  };
  EXPECT_EQ(velmora::testing::read_log(log), want);
}

}  // namespace
