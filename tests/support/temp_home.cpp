/*
 * Creates uniquely named temporary folders and removes them with their contents on destruction. It
 * points the home variables at such a folder and reads and writes whole files in binary mode.
 */
#include "temp_home.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "platform.h"
#include "utf8.h"

namespace velmora::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name joins a random number with a process-wide counter. create_directory returns false
    // if the name already exists, so a taken name only costs another of the 100 attempts.
    auto name = "velmora-test-" + std::to_string(random()) + "-" + std::to_string(counter++);
    fs::path candidate = fs::temp_directory_path() / name;
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner permissions are added back first, so a test that made the folder read-only does not
  // block removal; errors are ignored so the destructor does not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void use_as_home(const fs::path& dir) {
  std::string text = utf8(dir);
  // USERPROFILE and LOCALAPPDATA are the Windows variables and HOME the Unix one, so the same call
  // redirects home on either platform.
  for (const char* name : {"USERPROFILE", "HOME", "LOCALAPPDATA"}) platform::set_env(name, text.c_str());
}

void clear_home_variables() {
  for (const char* name : {"USERPROFILE", "HOME", "LOCALAPPDATA"}) platform::set_env(name, nullptr);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file yields an empty string, because the failed stream makes the iterators meet at
  // once.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The single check after writing catches both a failed open and a failed write.
  if (!out) throw std::runtime_error("cannot write " + utf8(path));
}

std::string utf8(const fs::path& path) { return path_to_utf8(path); }

}  // namespace velmora::testing
