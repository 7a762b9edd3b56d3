/*
 * Reads and parses POSIX access ACLs from their raw extended-attribute bytes. readAccessAcl
 * fetches the attribute through the /proc/self/fd link of an open descriptor: it sizes the buffer
 * with a first getxattr call and retries if the value grows. aclNamedWriters checks the header,
 * decodes the fixed-size entries with the little-endian helpers, applies the mask and collects the
 * named user and group entries that may write.
 */
#include "platform/AccessAcl.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;

// Entry tags and the write permission, as the kernel stores them.
constexpr unsigned kTagNamedUser = 0x02;
constexpr unsigned kTagNamedGroup = 0x08;
constexpr unsigned kTagMask = 0x10;
constexpr unsigned kPermissionWrite = 0x02;

unsigned littleEndian16(const std::string& value, std::size_t at) {
  // Low byte first, so the bytes 0x02 0x00 give 2; the caller must ensure that at+1 lies inside
  // the value.
  return static_cast<unsigned char>(value[at]) | static_cast<unsigned>(static_cast<unsigned char>(value[at + 1])) << 8;
}

std::uint32_t littleEndian32(const std::string& value, std::size_t at) {
  return static_cast<std::uint32_t>(littleEndian16(value, at)) |
         static_cast<std::uint32_t>(littleEndian16(value, at + 2)) << 16;
}

struct AclEntry {
  unsigned tag;
  unsigned permissions;
  std::uint32_t id;
};

AclEntry entryAt(const std::string& value, std::size_t index) {
  // Index 0 starts at byte 4, just after the header, and index 1 at byte 12; callers pass only
  // indices below the entry count, so all eight bytes exist.
  const std::size_t at = kHeaderSize + index * kEntrySize;
  return AclEntry{littleEndian16(value, at), littleEndian16(value, at + 2), littleEndian32(value, at + 4)};
}

}  // namespace

int aclNamedWriters(const std::string& value, std::vector<AclWriter>* writers, std::string* why) {
  writers->clear();
  if (value.empty()) return 0;
  // A 12-byte value passes the shape test with one entry, but a 10-byte value fails because the 6
  // bytes after the header are not a multiple of 8.
  if (value.size() < kHeaderSize || (value.size() - kHeaderSize) % kEntrySize != 0 ||
      littleEndian32(value, 0) != kAclVersion) {
    if (why != nullptr) {
      *why = "holds an access ACL of unknown form (" + std::to_string(value.size()) + " bytes" +
             (value.size() >= kHeaderSize ? ", version " + std::to_string(littleEndian32(value, 0)) : std::string()) +
             ")";
    }
    return EINVAL;
  }
  const std::size_t count = (value.size() - kHeaderSize) / kEntrySize;
  // Named entries grant only what the mask grants too; an ACL without a mask (which the kernel does
  // not keep beside named entries) limits nothing.
  unsigned mask = kPermissionWrite;
  // The mask is found in a separate first pass because it may come after the named entries; if
  // several mask entries appear, the last one wins.
  for (std::size_t index = 0; index < count; ++index) {
    const AclEntry entry = entryAt(value, index);
    if (entry.tag == kTagMask) mask = entry.permissions;
  }
  // A mask without write cancels write for every named entry, so the result is empty even when
  // named entries carry the write bit.
  if ((mask & kPermissionWrite) == 0) return 0;
  for (std::size_t index = 0; index < count; ++index) {
    const AclEntry entry = entryAt(value, index);
    if ((entry.tag == kTagNamedUser || entry.tag == kTagNamedGroup) && (entry.permissions & kPermissionWrite) != 0) {
      writers->push_back(AclWriter{entry.tag == kTagNamedGroup, entry.id});
    }
  }
  return 0;
}

int readAccessAcl(int fd, const std::string& path, std::string* value, std::string* why) {
  const std::string through = "/proc/self/fd/" + std::to_string(fd);
  value->clear();
  for (;;) {
    // A size query with a null buffer; a result of 0 means an empty attribute and skips the second
    // read.
    const ssize_t size = ::getxattr(through.c_str(), kAccessAclAttribute, nullptr, 0);
    ssize_t read = size;
    if (size > 0) {
      value->resize(static_cast<std::size_t>(size));
      read = ::getxattr(through.c_str(), kAccessAclAttribute, &(*value)[0], value->size());
      if (read < 0 && errno == ERANGE) continue;  // it grew in between
    }
    if (read >= 0) {
      value->resize(static_cast<std::size_t>(read));
      return 0;
    }
    const int error = errno;
    value->clear();
    // ENODATA (no ACL) and ENOTSUP (no ACL support) both count as success with an empty value.
    if (error == ENODATA || error == ENOTSUP) return 0;
    if (why != nullptr) {
      *why = "getxattr(" + path + ", " + kAccessAclAttribute + ") failed: " + std::strerror(error);
      // The way to the object is /proc: without it every folder would seem to be missing.
      struct stat proc {};
      if (error == ENOENT && ::stat("/proc/self/fd", &proc) != 0) {
        *why += " (read through " + through + ": /proc is not mounted)";
      }
    }
    return error;
  }
}

}  // namespace platform
