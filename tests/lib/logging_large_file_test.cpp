// The log may be a file of 2 GiB or more, and its timestamps run past 2038:
// on 32-bit builds both need 64-bit offsets and time throughout.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "logging.h"
#include "velmora/pdu_api.h"
#include "platform.h"
#include "temp_home.h"

namespace {

namespace fs = std::filesystem;

// Past 2^31 bytes, so that 32-bit offsets can neither open nor extend it.
constexpr std::uintmax_t LARGE = (std::uintmax_t{1} << 31) + 4096;
const std::string OLD_TAIL = "old record at the end\n";

// A sparse file: its size costs no disk.
void make_sparse_log(const fs::path& path) {
  { std::ofstream(path, std::ios::binary).put('x'); }
  fs::resize_file(path, LARGE - OLD_TAIL.size());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << OLD_TAIL;
}

std::string read_from(const fs::path& path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LargeLogFile, RecordsAreAppendedAfterTwoGiB) {
  velmora::testing::TempDir home;
  velmora::testing::use_as_home(home.path());
  auto log = home / "big.log";
  make_sparse_log(log);
  ASSERT_EQ(fs::file_size(log), LARGE);
  velmora::testing::write_file(home / ".velmora.conf",
                               "loglevel = info\nlogpath = " + velmora::testing::utf8(log) + "\n");

  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);
  ASSERT_TRUE(velmora::logging::enabled(velmora::logging::Level::Info));
  VLOG_INFO("first record past the old end");
  VLOG_INFO("second record");
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);

  std::string tail = read_from(log, LARGE - OLD_TAIL.size());
  ASSERT_EQ(tail.substr(0, OLD_TAIL.size()), OLD_TAIL);
  std::string added = tail.substr(OLD_TAIL.size());
  // Two whole records, nothing torn.
  auto first = added.find("[velmora][INFO] first record past the old end\n");
  auto second = added.find("[velmora][INFO] second record\n");
  EXPECT_NE(first, std::string::npos) << added;
  EXPECT_NE(second, std::string::npos) << added;
  EXPECT_LT(first, second);
  EXPECT_EQ(added.back(), '\n');
  EXPECT_GT(fs::file_size(log), LARGE);
}

TEST(LargeLogFile, LocalTimeGoesOnPast2038) {
  ASSERT_EQ(sizeof(std::time_t), 8u);
  // 2040-01-01T00:00:00Z, past the 32-bit limit of 2038-01-19.
  const std::time_t t = 2208988800;
  std::tm local = velmora::platform::local_time(t);
  // Whatever the zone, the local date is 31 Dec 2039 or 1 Jan 2040.
  int year = local.tm_year + 1900;
  EXPECT_TRUE(year == 2040 || (year == 2039 && local.tm_mon == 11 && local.tm_mday == 31)) << year;
}

}  // namespace
