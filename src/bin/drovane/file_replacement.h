// Replacing a file without ever leaving it half-written, and what the new
// file keeps of the old one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace drovane {

// The mode of a new root file, whatever the umask: every D-PDU application
// on the machine reads it, and only its owner may change which libraries
// they load.
constexpr mode_t kNewFileMode = 0644;

// Hands a file this run made to the owner and group of the file it stands
// beside, wherever what it got differs from them: a privileged run gives
// both, an unprivileged one at least the group where it may.
void take_owner_of(int fd, const struct stat& model);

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
