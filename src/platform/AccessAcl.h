#pragma once
// The POSIX access ACL of a file or folder, read without libacl: the kernel keeps it in the extended
// attribute "system.posix_acl_access" as a 4-byte version (2) followed by 8-byte entries, each a tag
// (u16), permissions (u16) and an id (u32), all little-endian. An entry naming a user or a group lets
// that user or group write beside the owner, the owning group and others, which the mode bits do not
// show (the group bits then show the ACL's mask).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The name of the attribute that holds a file's access ACL.
constexpr const char* kAccessAclAttribute = "system.posix_acl_access";

// A named entry of an access ACL that grants write, within the ACL's mask.
struct AclWriter {
  bool group = false;  // a named group; else a named user
  std::uint32_t id = 0;

  bool operator==(const AclWriter& other) const { return group == other.group && id == other.id; }
};

// Parses the value of the access ACL attribute: 0 with `writers` (in the order of the entries), or
// EINVAL when it is no ACL of the form above, with `why` saying what is wrong. An empty value (no
// ACL) has no writers.
int aclNamedWriters(const std::string& value, std::vector<AclWriter>* writers, std::string* why);

// Reads the access ACL of the object open on `fd`, which may be an O_PATH descriptor (fgetxattr
// refuses those): through /proc/self/fd, so that the object read is the one open. 0 with `value`
// (empty when it has none or its file system keeps no ACLs), or the errno of the call with `why`
// naming `path`.
int readAccessAcl(int fd, const std::string& path, std::string* value, std::string* why);

}  // namespace platform
