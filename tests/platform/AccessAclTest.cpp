// A folder's access ACL is read from its extended attribute without libacl: the named users and
// groups that may write, within the mask, whatever descriptor the folder is held by.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/AccessAcl.h"
#include "platform/OwnedFd.h"
#include "support/AclSupport.h"
#include "support/TestSupport.h"

namespace {

using platform::AclWriter;
using testsupport::AclEntry;
using testsupport::kAclGroup;
using testsupport::kAclMask;
using testsupport::kAclNoId;
using testsupport::kAclUser;

// Each case gives the raw attribute bytes, the error aclNamedWriters must return and the writers
// it must leave; an AclWriter pairs whether the entry is a group with its id. For example, user
// 65534 with 7 and group 100 with 6 under mask 7 both keep the write bit 2, while user 65534 with
// 7 under mask 5 keeps 7 & 5 = 5, which has no write bit.
TEST(AccessAclTest, NamedEntriesThatMayWriteWithinTheMask) {
  // The refused cases carry version 1 or are cut short of a whole header or entry, and each must
  // give EINVAL.
  const struct {
    const char* name;
    std::string value;
    int error;
    std::vector<AclWriter> writers;
  } cases[] = {
      {"none", "", 0, {}},
      {"mode bits only", testsupport::aclValue({{1, 7, kAclNoId}, {4, 7, kAclNoId}, {0x20, 7, kAclNoId}}), 0, {}},
      {"a user and a group", testsupport::namedAclValue(0755, {{kAclUser, 7, 65534}, {kAclGroup, 6, 100}}, 7), 0,
       {{false, 65534}, {true, 100}}},
      {"read only", testsupport::namedAclValue(0755, {{kAclUser, 5, 65534}, {kAclGroup, 4, 100}}, 7), 0, {}},
      {"the mask takes write away", testsupport::namedAclValue(0755, {{kAclUser, 7, 65534}}, 5), 0, {}},
      {"ids over 16 bits", testsupport::namedAclValue(0700, {{kAclUser, 2, 0x12345678}}, 2), 0, {{false, 0x12345678}}},
      {"version 1", testsupport::aclValue({{1, 7, kAclNoId}}, 1), EINVAL, {}},
      {"a cut entry", testsupport::aclValue({{1, 7, kAclNoId}}).substr(0, 9), EINVAL, {}},
      {"a cut version", std::string("\x02\x00", 2), EINVAL, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with a writer that no case expects shows that the list is replaced, and emptied on
    // error, rather than appended to.
    std::vector<AclWriter> writers{{true, 1}};
    std::string why;
    EXPECT_EQ(platform::aclNamedWriters(c.value, &writers, &why), c.error) << why;
    EXPECT_EQ(writers, c.writers);
    if (c.error != 0) {
      // Every refused form is reported with the same phrase, whatever part of the value was wrong.
      EXPECT_NE(why.find("holds an access ACL of unknown form"), std::string::npos) << why;
    }
  }
}

// The folder is held by an O_PATH descriptor, which opens none of its contents, and its ACL is
// still read through it.
TEST(AccessAclTest, ReadThroughAPathDescriptorOfTheFolderItself) {
  testsupport::TempDir dir;
  const std::string folder = dir / "shared";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  platform::OwnedFd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);
  std::string value = "stale";
  std::string why;
  EXPECT_EQ(platform::readAccessAcl(held.get(), folder, &value, &why), 0) << why;  // none yet
  // A folder with no ACL reads as success with an empty value, which overwrites whatever the
  // caller had.
  EXPECT_EQ(value, "");
  const std::vector<AclEntry> entries = testsupport::aclWith(0755, {{kAclUser, 7, 65534}}, 7);
  ASSERT_EQ(testsupport::setAccessAcl(folder, entries), 0) << std::strerror(errno);
  // Renamed away and another put in its place: the folder held is the one read.
  ASSERT_EQ(::rename(folder.c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // The held descriptor still names the renamed folder, so its ACL comes back rather than the new
  // folder's absent one.
  EXPECT_EQ(platform::readAccessAcl(held.get(), folder, &value, &why), 0) << why;
  EXPECT_EQ(value, testsupport::aclValue(entries));
  // Any failure but "none" is the caller's to report: here no such descriptor.
  EXPECT_EQ(platform::readAccessAcl(-1, folder, &value, &why), ENOENT);
  // The reason names the path given and the attribute read, followed by the system's text for the
  // error.
  EXPECT_EQ(why, "getxattr(" + folder + ", system.posix_acl_access) failed: " + std::strerror(ENOENT));
}

// Random ACLs as the kernel keeps them, read back and compared with what getfacl (libacl's reading)
// says each named entry may effectively do.
TEST(AccessAclTest, AgreesWithGetfaclOnRandomAcls) {
  if (::access("/usr/bin/getfacl", X_OK) != 0) GTEST_SKIP() << "no getfacl here (Debian package acl)";
  testsupport::TempDir dir;
  // A fixed seed makes every run draw the same thirty ACLs, so a failing round can be repeated.
  std::mt19937 random(4901);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::string folder = dir / ("f" + std::to_string(round));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::vector<AclEntry> named;
    // Ids only rise, by 1 to 50 at each step, so no two named entries share an id, and users come
    // before groups, each in ascending order.
    std::uint32_t id = 1000;
    for (int n = static_cast<int>(random() % 4); n > 0; --n) {
      id += 1 + random() % 50;
      named.push_back({kAclUser, static_cast<std::uint16_t>(random() % 8), id});
    }
    for (int n = static_cast<int>(random() % 4); n > 0; --n) {
      id += 1 + random() % 50;
      named.push_back({kAclGroup, static_cast<std::uint16_t>(random() % 8), id});
    }
    // The mode below 0777 and a mask of 0 to 7 are random as well, so the mask often takes write
    // away.
    ASSERT_EQ(testsupport::setNamedAcl(folder, random() % 0777, named, random() % 8), 0)
        << std::strerror(errno);
    platform::OwnedFd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string value;
    std::string why;
    ASSERT_EQ(platform::readAccessAcl(held.get(), folder, &value, &why), 0) << why;
    std::vector<AclWriter> writers;
    ASSERT_EQ(platform::aclNamedWriters(value, &writers, &why), 0) << why;

    std::vector<AclWriter> expected;
    // -n prints numeric ids, -e adds the effective rights left by the mask, and -p keeps the
    // leading slash; errors go into the same stream.
    FILE* listing = ::popen(("/usr/bin/getfacl -n -p -e " + folder + " 2>&1").c_str(), "r");
    ASSERT_NE(listing, nullptr);
    char line[256];
    while (std::fgets(line, sizeof line, listing) != nullptr) {
      // "user:1001:rwx\t#effective:r-x": what the mask leaves is the effective part (-e).
      char kind[8] = {0};
      unsigned named = 0;
      char permissions[4] = {0};
      char effective[4] = {0};
      // Owner, mask and other lines have nothing between their colons, so %u fails and fewer than
      // three fields match. The effective part wins over the listed permissions when it is
      // present, and index 1 is the write position.
      if (std::sscanf(line, "%7[a-z]:%u:%3s #effective:%3s", kind, &named, permissions, effective) >= 3 &&
          (effective[0] != 0 ? effective : permissions)[1] == 'w') {
        expected.push_back({std::string(kind) == "group", named});
      }
    }
    EXPECT_EQ(::pclose(listing), 0);
    // The value's size is printed on a mismatch as a hint of how many entries the ACL held.
    EXPECT_EQ(writers, expected) << value.size();
  }
}

}  // namespace
