// Windows: the CAN driver DLL is found in a folder that only PATH names, as
// driver installers set it up, but never in the working folder nor through
// a PATH entry that is relative to it. The program's own folder holds no
// driver; the driver lies in a folder beside it.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "platform.h"
#include "module_count.h"
#include "temp_home.h"
#include "velmora/pdu_api.h"

namespace {

namespace fs = std::filesystem;
using velmora::testing::module_count;
using velmora::testing::TempDir;

fs::path program_folder() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, length)).parent_path();
}

void set_path(const std::wstring& value) { ASSERT_NE(SetEnvironmentVariableW(L"PATH", value.c_str()), 0); }

TEST(DriverOnPath, FoundOnlyThroughAbsoluteFoldersOnPath) {
  const fs::path driver_folder = program_folder().parent_path() / DRIVER_FOLDER_NAME;
  ASSERT_TRUE(fs::exists(driver_folder / "fendrel32.dll"));
  ASSERT_FALSE(fs::exists(program_folder() / "fendrel32.dll"));
  // The same driver planted in the working folder and a folder below it.
  TempDir work;
  fs::create_directory(work / "sub");
  fs::copy_file(driver_folder / "fendrel32.dll", work / "fendrel32.dll");
  fs::copy_file(driver_folder / "fendrel32.dll", work / "sub" / "fendrel32.dll");
  fs::current_path(work.path());
  velmora::testing::use_as_home(work.path());
  ASSERT_EQ(PDUConstruct(nullptr, nullptr), PDU_STATUS_NOERROR);

  // The driver folder without its drive is relative to the current drive.
  const std::wstring drive_relative = driver_folder.wstring().substr(driver_folder.root_name().wstring().size());
  const struct {
    const char* what;
    std::wstring path;
  } not_searched[] = {
      {"nothing on PATH", L""},
      {"the working folder", L"."},
      {"folders below the working folder", L"sub;.\\sub"},
      {"a folder relative to the current drive", drive_relative},
  };
  for (const auto& c : not_searched) {
    SCOPED_TRACE(c.what);
    set_path(c.path);
    EXPECT_EQ(module_count(), 0u);
    EXPECT_EQ(GetModuleHandleW(L"fendrel32.dll"), nullptr);
  }

  // A missing folder first, then the driver's, quoted as PATH may hold it.
  set_path((work / "missing").wstring() + L";\"" + driver_folder.wstring() + L"\"");
  EXPECT_EQ(module_count(), 2u);
  HMODULE driver = GetModuleHandleW(L"fendrel32.dll");
  ASSERT_NE(driver, nullptr);
  wchar_t loaded[MAX_PATH];
  DWORD length = GetModuleFileNameW(driver, loaded, MAX_PATH);
  EXPECT_TRUE(fs::equivalent(fs::path(std::wstring(loaded, length)), driver_folder / "fendrel32.dll"));

  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  fs::current_path(program_folder());
}

}  // namespace
