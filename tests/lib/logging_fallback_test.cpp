// The fallback log file /tmp/velmora.log lies in a folder every local user
// can write to. Whatever another user planted under its name (a link to a
// file the application may write, a FIFO, a folder) is not written through,
// and construction neither blocks nor fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "logging.h"
#include "platform.h"
#include "temp_home.h"
#include "velmora/pdu_api.h"

namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Something planted under a name, with what must hold after the open.
struct Plant {
  const char* what;
  // Puts the thing under `name`; `dir` is a private folder for its targets.
  // Fails with file_exists when something else holds the name already.
  std::function<std::error_code(const fs::path& name, const fs::path& dir)> plant;
};

const Plant PLANTS[] = {
    {"link to a file",
     [](const fs::path& name, const fs::path& dir) {
       write_file(dir / "victim", "precious\n");
       std::error_code error;
       fs::create_symlink(dir / "victim", name, error);
       return error;
     }},
    {"dangling link",
     [](const fs::path& name, const fs::path& dir) {
       std::error_code error;
       fs::create_symlink(dir / "created-through-link", name, error);
       return error;
     }},
    {"folder",
     [](const fs::path& name, const fs::path&) {
       std::error_code error;
       if (!fs::create_directory(name, error) && !error) error = std::make_error_code(std::errc::file_exists);
       return error;
     }},
    {"FIFO without a reader",
     [](const fs::path& name, const fs::path&) {
       return ::mkfifo(name.c_str(), 0600) == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
     }},
};

velmora::platform::OpenedFile open_in_shared_folder(const fs::path& path) {
  return velmora::platform::open_regular_file(path, velmora::platform::FileMode::Append,
                                              velmora::platform::FinalLink::Refuse);
}

// Nothing reached a target of the plant.
void expect_targets_untouched(const fs::path& dir) {
  EXPECT_FALSE(fs::exists(dir / "created-through-link"));
  if (fs::exists(dir / "victim")) {
    EXPECT_EQ(read_file(dir / "victim"), "precious\n");
  }
}

TEST(LogInSharedFolder, RegularFilesAreCreatedOrAppendedTo) {
  TempDir dir;
  for (bool exists : {false, true}) {
    const fs::path path = dir / (exists ? "existing.log" : "new.log");
    if (exists) write_file(path, "earlier\n");
    velmora::platform::OpenedFile opened = open_in_shared_folder(path);
    ASSERT_NE(opened.file, nullptr) << opened.error;
    EXPECT_EQ(std::fputs("line\n", opened.file.get()), 1);
    EXPECT_EQ(std::fclose(opened.file.release()), 0);
    EXPECT_EQ(read_file(path), exists ? "earlier\nline\n" : "line\n");
  }
}

TEST(LogInSharedFolder, WhatIsNotARegularFileIsRefused) {
  for (const Plant& plant : PLANTS) {
    SCOPED_TRACE(plant.what);
    TempDir shared, targets;
    const fs::path name = shared / "velmora.log";
    ASSERT_FALSE(plant.plant(name, targets.path()));
    velmora::platform::OpenedFile opened = open_in_shared_folder(name);
    EXPECT_EQ(opened.file, nullptr);
    EXPECT_NE(opened.error, "");
    expect_targets_untouched(targets.path());
  }
}

TEST(LogInSharedFolder, FifoWithAReaderIsRefusedToo) {
  TempDir shared;
  const fs::path name = shared / "velmora.log";
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  const int reader = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(open_in_shared_folder(name).file, nullptr);
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
  ::close(reader);
}

// Through PDUConstruct with no HOME, so that the log goes to the fallback.
// The real /tmp/velmora.log is used only when nothing is there yet; a copy
// of this test from another build may take it between the look and the
// plant, and then this one stands aside rather than fail.
TEST(FallbackLog, PlantedFallbackIsNotWrittenThrough) {
  const fs::path fallback = velmora::platform::fallback_log_path();
  ASSERT_EQ(fallback, fs::path("/tmp/velmora.log"));
  TempDir config;
  write_file(config / ".velmora.conf", "loglevel = error\n");
  ASSERT_TRUE(velmora::platform::set_env("USERPROFILE", velmora::testing::utf8(config.path()).c_str()));
  ASSERT_TRUE(velmora::platform::set_env("HOME", nullptr));
  for (const Plant& plant : PLANTS) {
    SCOPED_TRACE(plant.what);
    TempDir targets;
    std::error_code error;
    if (fs::symlink_status(fallback, error).type() != fs::file_type::not_found) {
      GTEST_SKIP() << fallback << " exists already";
    }
    error = plant.plant(fallback, targets.path());
    if (error == std::errc::file_exists) GTEST_SKIP() << fallback << " was taken meanwhile";
    ASSERT_FALSE(error) << error.message();
    ::testing::internal::CaptureStderr();
    const T_PDU_ERROR constructed = PDUConstruct(nullptr, nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    fs::remove(fallback);
    EXPECT_EQ(constructed, PDU_STATUS_NOERROR);
    EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
    EXPECT_TRUE(err.starts_with("Error creating log file /tmp/velmora.log: ")) << err;
    EXPECT_FALSE(velmora::logging::enabled(velmora::logging::Level::Error));
    expect_targets_untouched(targets.path());
  }
}

}  // namespace
