#pragma once
// Access ACLs for tests, written as the kernel keeps them in "system.posix_acl_access": a 4-byte
// version (2), then 8-byte entries tag (u16), permissions (u16), id (u32), little-endian. Entries
// must come in the kernel's order (owner, named users by id, owning group, named groups by id, mask,
// others) for setxattr to take them.

#include <sys/xattr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

enum AclTag : std::uint16_t {
  kAclOwner = 0x01,
  kAclUser = 0x02,
  kAclOwningGroup = 0x04,
  kAclGroup = 0x08,
  kAclMask = 0x10,
  kAclOthers = 0x20,
};
constexpr std::uint32_t kAclNoId = 0xffffffffu;

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t permissions;  // 4 read, 2 write, 1 search
  std::uint32_t id;           // kAclNoId for all but named users and groups
};

inline void appendLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline std::string aclValue(const std::vector<AclEntry>& entries, std::uint32_t version = 2) {
  std::string value;
  appendLittleEndian(value, version, 4);
  for (const AclEntry& entry : entries) {
    appendLittleEndian(value, entry.tag, 2);
    appendLittleEndian(value, entry.permissions, 2);
    appendLittleEndian(value, entry.id, 4);
  }
  return value;
}

// An ACL of mode `mode`'s owner, group and others' bits with named users and groups given `named`
// (each with its own permissions), the mask `mask`.
inline std::vector<AclEntry> aclWith(unsigned mode, const std::vector<AclEntry>& named, std::uint16_t mask) {
  std::vector<AclEntry> entries{{kAclOwner, static_cast<std::uint16_t>((mode >> 6) & 7), kAclNoId}};
  for (const AclEntry& entry : named) {
    if (entry.tag == kAclUser) entries.push_back(entry);
  }
  entries.push_back({kAclOwningGroup, static_cast<std::uint16_t>((mode >> 3) & 7), kAclNoId});
  for (const AclEntry& entry : named) {
    if (entry.tag == kAclGroup) entries.push_back(entry);
  }
  entries.push_back({kAclMask, mask, kAclNoId});
  entries.push_back({kAclOthers, static_cast<std::uint16_t>(mode & 7), kAclNoId});
  return entries;
}

inline std::string namedAclValue(unsigned mode, const std::vector<AclEntry>& named, std::uint16_t mask) {
  return aclValue(aclWith(mode, named, mask));
}

// Gives the file or folder `path` the access ACL: 0, or -1 with errno set.
inline int setAccessAcl(const std::string& path, const std::vector<AclEntry>& entries) {
  const std::string value = aclValue(entries);
  return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0);
}

inline int setNamedAcl(const std::string& path, unsigned mode, const std::vector<AclEntry>& named, std::uint16_t mask) {
  return setAccessAcl(path, aclWith(mode, named, mask));
}

}  // namespace testsupport
