// Who may write a file: the lock beside the root file is a lock of this
// tool's only when it belongs to one of them. Anyone else could have made
// it to hold every installer up, in a folder that other users may write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace drovane {

// Whether `user` may write the file open as `fd` with the status `file`:
// root, this user, the file's owner, and those whom its mode or its ACL
// let write it (a class's entry after the ACL's mask, group entries
// through the group database).
bool may_write(uid_t user, int fd, const struct stat& file);

// The user's name and number, "nobody (uid 65534)", or the number alone
// where the user database has no name for it.
std::string user_name(uid_t user);

}  // namespace drovane
