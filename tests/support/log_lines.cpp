/*
 * Writes a log configuration into a temporary home, and parses a log file back into one target,
 * level and message per line.
 */
#include "log_lines.h"

#include <regex>
#include <sstream>

#include "temp_home.h"

namespace velmora::testing {

std::filesystem::path log_in_home(const TempDir& home, const std::string& level) {
  use_as_home(home.path());
  const std::filesystem::path log = home / "velmora.log";
  write_file(home / ".velmora.conf", "loglevel = " + level + "\nlogpath = " + utf8(log) + "\n");
  return log;
}

std::vector<LogLine> read_log(const std::filesystem::path& path) {
  // The pattern is static, so it is compiled once. Groups 1 to 3 capture target, level and
  // message; the date and time are matched but dropped.
  static const std::regex format(
      R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([^\]]+)\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] (.*)$)");
  std::vector<LogLine> lines;
  std::istringstream text(read_file(path));
  std::string line;
  while (std::getline(text, line)) {
    std::smatch match;
    if (std::regex_match(line, match, format)) {
      lines.push_back({match[1], match[2], match[3]});
    } else {
      // Non-matching lines are kept rather than skipped, so a comparison of whole line lists shows
      // them.
      lines.push_back({"<malformed>", "", line});
    }
  }
  return lines;
}

}  // namespace velmora::testing
