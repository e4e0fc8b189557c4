// The file operations of one run: directories for new files, reading the
// root file whole and replacing it without ever leaving it half-written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace drovane {

// Closes on every path out, so a failed step never leaks the descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The mode of a new root file, whatever the umask: every D-PDU application
// on the machine reads it, and only its owner may change which libraries
// they load.
constexpr mode_t kNewFileMode = 0644;

std::string system_error_text(int error);

// The folder part of a path with its trailing "/", or "" for a bare name.
std::string folder_of(const std::string& path);

// The parent folder of a path ("" for a bare file name); nullopt for "/"
// and the empty path, which have none.
std::optional<std::string> parent_path(const std::string& path);

// Creates the folder and every missing parent (`mode` less the umask). An
// empty path needs nothing. False with the system's reason otherwise.
bool create_directories(const std::string& path, std::string& error, mode_t mode = 0777);

bool file_exists(const std::string& path);

// What a file that is not a regular one is, in the system's own words for a
// directory ("Is a directory"); "" for a regular file.
std::string not_regular(mode_t mode);

// The path's file, links followed, when it exists but is not a regular file
// (see not_regular); nullopt otherwise, a missing file included.
std::optional<std::string> special_file(const std::string& path);

// Reads a regular file whole, at most `limit` bytes of it: a larger one, or
// a file of another kind, fails without waiting on it.
bool read_file(const std::string& path, std::string& content, std::string& error, size_t limit);

// Hands a file this run made to the owner and group of the file it stands
// beside, wherever what it got differs from them: a privileged run gives
// both, an unprivileged one at least the group where it may.
void take_owner_of(int fd, const struct stat& model);

// The file a path stands for once every symbolic link on it has been
// followed. A dangling link gives the file it names, which a write then
// creates. nullopt (with the reason) for a loop of links.
std::optional<std::string> resolve_links(const std::string& path, std::string& error);

// `name` followed by `suffix`, shortened where the pair would outgrow the
// longest file name the folder allows. The result is always the same for the
// same name, so every run agrees on it.
std::string name_that_fits(const std::string& folder, const std::string& name, const std::string& suffix);

// Writes the content to a new file beside the target, flushes it to disk and
// renames it over the target, so the target holds either its old or its new
// content, never a mix. A symbolic link is written through, not replaced.
// An existing file must be one this user may open for writing: the rename
// needs only the folder's permission, and that must not stand in for the
// file's. It keeps its permission bits (and owner and group, where allowed);
// a new one gets kNewFileMode. The new file also keeps the old one's ACL,
// and has none where the old one had none, and the extended attributes this
// user may set.
bool replace_file(const std::string& path, const std::string& content, std::string& error);

}  // namespace drovane
