// What a replaced file keeps besides its content, mode and owner: its POSIX
// ACL, which the kernel keeps as the extended attribute
// "system.posix_acl_access", and its other extended attributes.
#pragma once

namespace drovane {

// Copies every extended attribute of `from` that this user may read to
// `to`. One that this user may not set (trusted.*, security.*, an ACL on a
// file of another owner) or that the file system does not take is left out;
// any other failure returns false with errno set.
bool copy_extended_attributes(int from, int to);

// Removes the file's ACL, as a folder's default ACL gives it to every file
// made there. A file system without ACLs has none to remove. False with
// errno set otherwise.
bool remove_access_acl(int fd);

}  // namespace drovane
