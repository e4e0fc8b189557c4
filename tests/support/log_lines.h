// Reading back the library's log file in tests.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::testing {

struct LogLine {
  std::string target;
  std::string level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

// As GoogleTest shows a line in a failed comparison.
inline void PrintTo(const LogLine& line, std::ostream* out) {
  *out << "[" << line.target << "][" << line.level << "] " << line.message;
}

class TempDir;

// Points the home variables at `home` and writes a configuration there that
// logs at `level` into the file it returns, in `home`.
std::filesystem::path log_in_home(const TempDir& home, const std::string& level);

// The lines of a log file, each checked against the line format
// "[YYYY-MM-DD][hh:mm:ss][target][LEVEL] message"; a line that does not
// match comes back with target "<malformed>" and the whole line as message.
std::vector<LogLine> read_log(const std::filesystem::path& path);

}  // namespace velmora::testing
