/*
 * Builds the hidden, marked name pattern for a file's replacement, and sweeps stale files of that
 * pattern from its folder. temporary_file_pattern serves both jobs: it gives new files their
 * names, and the sweep recovers from it the fixed stem that every such name shares. The sweep then
 * removes a name only if it is that stem followed by six letters or digits and its file passes the
 * owner, link and age checks.
 */
#include "temporary_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>

#include "paths.h"

namespace drovane {
namespace {

// What marks a temporary file as one of this tool's: an administrator's
// copies beside the root file (".pdu_api_root.xml.backup") never carry it.
constexpr std::string_view kMark = ".drovane-tmp.";
// mkostemp replaces these with letters and digits.
constexpr std::string_view kRandomPart = "XXXXXX";

// True only for exactly six ASCII letters or digits, the characters mkostemp writes in place of
// the X's; a tail of another length, or with any other character, keeps the file out of the sweep.
bool is_random_part(std::string_view text) {
  if (text.size() != kRandomPart.size()) return false;
  for (const char c : text) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) return false;
  }
  return true;
}

// Seconds are compared first, then nanoseconds; equal times are not before, so a file written in
// the same nanosecond as run_start is kept.
bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

// The name is the part of target after folder_of's prefix, with a dot put in front; name_that_fits
// may shorten it so that the name plus the mark and the six X's stays within the folder's limit.
std::string temporary_file_pattern(const std::string& target) {
  const std::string folder = folder_of(target);
  std::string hidden_name(1, '.');
  hidden_name.append(target, folder.size());
  std::string suffix(kMark);
  suffix.append(kRandomPart);
  return folder + name_that_fits(folder, hidden_name, suffix);
}

void remove_leftover_temporary_files(const std::string& path, const timespec& run_start) {
  std::string error;
  const std::optional<std::string> target = resolve_links(path, error);
  // A path that cannot be resolved gives no pattern, and an empty result or one ending in '/'
  // names no file, so nothing is swept.
  if (!target || target->empty() || target->back() == '/') return;
  const std::string pattern = temporary_file_pattern(*target);
  const std::string folder = folder_of(pattern);
  // The stem is the pattern's name without its six X's, so a leftover is the stem followed by
  // exactly six characters that is_random_part accepts.
  const std::string_view stem =
      std::string_view(pattern).substr(folder.size(), pattern.size() - folder.size() - kRandomPart.size());
  // An empty folder means the pattern lies in the working folder.
  const std::unique_ptr<DIR, DirectoryCloser> listing(::opendir(folder.empty() ? "." : folder.c_str()));
  if (!listing) return;
  // Checks and removal go through this descriptor, so both refer to the folder that was listed,
  // whatever happens to its path meanwhile.
  const int folder_fd = ::dirfd(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(stem) || !is_random_part(name.substr(stem.size()))) continue;
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW describes a link itself, so a link with a matching name fails the
    // regular-file test below and stays.
    if (::fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only regular files with one name that this user owns are removed; folders, links, files with
    // further hard links and other users' files stay.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_uid != ::geteuid()) continue;
    if (!before(status.st_mtim, run_start)) continue;
    (void)::unlinkat(folder_fd, entry->d_name, 0);
  }
}

}  // namespace drovane
