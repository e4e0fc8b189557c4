/*
 * Turns what the installer passes into the tool's settings: the first argument becomes a mode and
 * an install folder, and the name of the folder holding the running program becomes a version and
 * then a short name. Environment variables and the program's folder name are kept only when they
 * are valid UTF-8. The remaining helpers join paths and quote a path for the log. Each function
 * stands alone, and they share no state.
 */
#include "command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "utf8.h"

namespace drovane {
namespace {

constexpr std::string_view kInstallPrefix = "INSTALLFOLDER=";
constexpr const char* kDefaultVersion = "0.0.1";

// Every leading and trailing quote is removed, not one balanced pair: "\"\"x\"" gives x.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<Arguments> parse_first_argument(std::string_view argument) {
  // UNINSTALL is compared after stripping quotes, but the install form must begin with the bare
  // prefix, with quotes allowed only after it: INSTALLFOLDER="/opt/a" gives /opt/a.
  if (strip_quotes(argument) == "UNINSTALL") return Arguments{Mode::uninstall, ""};
  if (!argument.starts_with(kInstallPrefix)) return std::nullopt;
  argument.remove_prefix(kInstallPrefix.size());
  return Arguments{Mode::install, std::string(strip_quotes(argument))};
}

std::string version_from_folder(std::optional<std::string_view> folder_name) {
  if (!folder_name) return kDefaultVersion;
  // Prefixes are tried in order, so "velmora_1.2" gives "1.2"; any other name gets the default.
  for (std::string_view prefix : {"velmora_", "D-PDU-API-"}) {
    if (folder_name->starts_with(prefix)) return std::string(folder_name->substr(prefix.size()));
  }
  return kDefaultVersion;
}

std::optional<std::string> program_folder_name() {
  std::vector<char> buffer(4096);
  for (;;) {
    // readlink neither null-terminates nor reports truncation, so a result that fills the buffer
    // may be cut short; the buffer doubles until the length is strictly below its size.
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    if (static_cast<size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<size_t>(length));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  const std::string path(buffer.begin(), buffer.end());
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;  // no parent folder name
  // For "/opt/velmora_1.2/drovane" the slashes are at 16 and 4, giving "velmora_1.2". With no
  // earlier slash, start is npos and start + 1 wraps to 0.
  const size_t start = path.rfind('/', slash - 1);
  const std::string folder = path.substr(start + 1, slash - start - 1);
  if (folder.empty() || folder == "." || folder == ".." || !velmora::is_valid_utf8(folder)) return std::nullopt;
  return folder;
}

std::string short_name_from_version(std::string_view version) {
  std::string name = "Orlent_DPDU_API_";
  // Dots become underscores, so version "1.2.3" ends the name with "_1_2_3".
  for (char c : version) name += c == '.' ? '_' : c;
  return name;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !velmora::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string join_path(const std::string& first, const std::string& second) {
  // An empty first part returns the second unchanged, so it stays relative.
  if (first.empty() || first.back() == '/') return first + second;
  return first + "/" + second;
}

std::string quoted(std::string_view path) {
  std::string out = "\"";
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    char escape[16];
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\u{%x}", c);
      out += escape;
    } else if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(path[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the second block of control characters.
      std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned char>(path[i + 1]));
      out += escape;
      ++i;
    } else {
      // Every other byte passes through unchanged, including the bytes of other multi-byte UTF-8
      // sequences.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace drovane
