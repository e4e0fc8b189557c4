/*
 * Decides whether a given user may write an open file from its owner, its mode bits and, where it
 * carries one, its access ACL read raw from the system.posix_acl_access extended attribute. The
 * user's groups come from the user database through getpwuid_r and getgrouplist. may_write checks
 * the cheap cases first and looks up groups and the ACL only after them. user_name builds a
 * message label from the same passwd lookup.
 */
#include "file_writers.h"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace drovane {
namespace {

// The kernel's form of an access ACL: a version, then entries of a tag, the
// permission bits and the user or group they name.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kUserObject = 0x01;
constexpr uint16_t kUser = 0x02;
constexpr uint16_t kGroupObject = 0x04;
constexpr uint16_t kGroup = 0x08;
constexpr uint16_t kMask = 0x10;
constexpr uint16_t kWrite = 0x02;

struct AclEntry {
  uint16_t tag;
  uint16_t permissions;
  uint32_t id;
};

// The file's ACL entries; none where it has no ACL or it cannot be read.
std::vector<AclEntry> access_acl(int fd) {
  std::vector<AclEntry> entries;
  // Asking for the size first; zero or an error (no ACL, or no support for ACLs) leaves the list
  // empty.
  const ssize_t wanted = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
  if (wanted <= 0) return entries;
  std::vector<unsigned char> raw(static_cast<size_t>(wanted));
  const ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", raw.data(), raw.size());
  uint32_t version = 0;
  // A failed second read gives -1, which this check also turns away.
  if (size < static_cast<ssize_t>(sizeof version)) return entries;
  std::memcpy(&version, raw.data(), sizeof version);
  if (version != kAclVersion) return entries;
  // Each entry is 8 bytes after the 4-byte version, copied field by field in native byte order; a
  // 28-byte value gives three entries, and a tail shorter than 8 bytes is skipped.
  for (size_t at = sizeof version; at + 8 <= static_cast<size_t>(size); at += 8) {
    AclEntry entry{};
    std::memcpy(&entry.tag, raw.data() + at, 2);
    std::memcpy(&entry.permissions, raw.data() + at + 2, 2);
    std::memcpy(&entry.id, raw.data() + at + 4, 4);
    entries.push_back(entry);
  }
  return entries;
}

struct UserRecord {
  std::string name;
  gid_t group;
};

std::optional<UserRecord> user_record(uid_t user) {
  std::vector<char> buffer(4096);
  for (;;) {
    passwd entry {};
    passwd* found = nullptr;
    const int failure = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
    // The buffer starts at 4096 bytes and doubles on each ERANGE up to 1 MiB; an ERANGE at that
    // size falls through to the check below and gives nullopt.
    if (failure == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (failure != 0 || found == nullptr) return std::nullopt;
    return UserRecord{entry.pw_name, entry.pw_gid};
  }
}

// The groups the user database gives the user: its own and those that
// list it.
std::vector<gid_t> groups_of(uid_t user) {
  const std::optional<UserRecord> record = user_record(user);
  if (!record) return {};
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(record->name.c_str(), record->group, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    // When the array is too short, getgrouplist returns -1 and sets count to the size it needs; a
    // count that does not grow cannot be met, so only the primary group is kept.
    if (static_cast<size_t>(count) <= groups.size()) return {record->group};
    groups.resize(static_cast<size_t>(count));
  }
}

bool member_of(const std::vector<gid_t>& groups, gid_t group) {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace

bool may_write(uid_t user, int fd, const struct stat& file) {
  // These cases need no lookup, so the user database and the ACL are consulted only when they can
  // change the answer.
  if (user == 0 || user == ::geteuid() || user == file.st_uid || (file.st_mode & S_IWOTH)) return true;
  const std::vector<gid_t> groups = groups_of(user);
  const std::vector<AclEntry> acl = access_acl(fd);
  if (acl.empty()) return (file.st_mode & S_IWGRP) && member_of(groups, file.st_gid);
  // With an ACL the mode's group bits are its mask.
  const bool mask_allows = std::none_of(acl.begin(), acl.end(), [](const AclEntry& e) { return e.tag == kMask; }) ||
                           (file.st_mode & S_IWGRP);
  if (!mask_allows) return false;
  // One entry that grants write and names the user, or a group the user is in, is enough; mask and
  // other-class entries grant nothing here.
  return std::any_of(acl.begin(), acl.end(), [&](const AclEntry& entry) {
    if (!(entry.permissions & kWrite)) return false;
    switch (entry.tag) {
      case kUser: return entry.id == user;
      case kGroupObject: return member_of(groups, file.st_gid);
      case kGroup: return member_of(groups, entry.id);
      // The owner entry needs no check, since an owner has already returned true above.
      case kUserObject:
      default: return false;
    }
  });
}

std::string user_name(uid_t user) {
  const std::string number = "uid " + std::to_string(user);
  const std::optional<UserRecord> record = user_record(user);
  return record ? record->name + " (" + number + ")" : number;
}

}  // namespace drovane
