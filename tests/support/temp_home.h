// Temporary folders standing in for the user's home, and small file helpers
// for tests. Nothing here touches the real home folder.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::testing {

// A fresh, empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points USERPROFILE, HOME and LOCALAPPDATA of this process at `dir`.
void use_as_home(const std::filesystem::path& dir);

// Removes the three variables from this process's environment.
void clear_home_variables();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The path as UTF-8 text, the form the library prints.
std::string utf8(const std::filesystem::path& path);

}  // namespace velmora::testing
