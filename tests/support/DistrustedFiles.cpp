/*
 * Turns a file the service keeps for its user into one of five planted forms and answers the log
 * text expected for it, so a test can check that each is refused. distrustCases gives the forms
 * with display names, and canPlant holds back the one that needs root. plantDistrusted reads the
 * content first, then changes the owner, links, mode or ACL, or moves the folder aside. An empty
 * answer means a system call failed and nothing can be assumed planted.
 */
#include "support/DistrustedFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/OwnPath.h"
#include "support/AclSupport.h"
#include "support/TestSupport.h"

namespace testsupport {

namespace {

// Everything before the last slash, so "/a/b/f" gives "/a/b"; a path with no slash comes back
// whole.
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Everything after the last slash, so "/a/b/f" gives "f"; with no slash, npos + 1 wraps to 0 and
// the whole path comes back.
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

const std::vector<DistrustCase>& distrustCases() {
  static const std::vector<DistrustCase> cases = {
      {Distrust::AnotherUsersCopy, "another user's copy"}, {Distrust::LinkToCopy, "a link to a copy"},
      {Distrust::WritableByAll, "writable by all"},        {Distrust::AclWriter, "an ACL entry of another user"},
      {Distrust::FolderLink, "a link in place of its folder"},
  };
  return cases;
}

// Only giving a file to another uid needs root; every other form can be planted by any user.
bool canPlant(Distrust how) { return how != Distrust::AnotherUsersCopy || ::geteuid() == 0; }

std::string plantDistrusted(Distrust how, const std::string& path, const std::string& elsewhere) {
  // Read before any change, because LinkToCopy deletes the original and needs its content for the
  // copy.
  const std::string content = readFile(path);
  switch (how) {
    case Distrust::AnotherUsersCopy:
      if (::chown(path.c_str(), kUnusedUid, kUnusedUid) != 0) return {};
      return path + " belongs to uid " + std::to_string(kUnusedUid) + ", not to this user (uid " +
             std::to_string(::geteuid()) + ")";
    case Distrust::LinkToCopy: {
      const std::string copy = elsewhere + "/" + nameOf(path);
      writeFile(copy, content);
      // The copy is made private (0600), so its mode gives no reason to refuse it and the link is
      // the only thing a check can object to.
      if (::chmod(copy.c_str(), 0600) != 0 || ::unlink(path.c_str()) != 0 ||
          ::symlink(copy.c_str(), path.c_str()) != 0) {
        return {};
      }
      return path + " is a symbolic link";
    }
    case Distrust::WritableByAll:
      if (::chmod(path.c_str(), 0666) != 0) return {};
      return path + " can be written by others (mode 0666)";
    case Distrust::AclWriter:
      // The file is made private first, so the named-user entry (read and write, 6) is the only
      // grant to anyone else; the mask of 6 also shows up as the group bits, which is why both
      // messages say mode 0660.
      if (::chmod(path.c_str(), 0600) != 0 || setNamedAcl(path, 0600, {{kAclUser, 6, kUnusedUid}}, 6) != 0) return {};
      // The mask shows as the group's bits: where the file's group is not the user's private one,
      // those are what is named.
      if (!platform::systemGroupIsPrivate(::getegid(), ::geteuid())) {
        return path + " can be written by group " + std::to_string(::getegid()) +
               ", not this user's private group (mode 0660)";
      }
      return path + " can be written by uid " + std::to_string(kUnusedUid) + " through its ACL (mode 0660)";
    case Distrust::FolderLink: {
      const std::string folder = folderOf(path);
      const std::string moved = elsewhere + "/" + nameOf(folder);
      // The whole folder is renamed into `elsewhere` and a link put at its old path, so `path`
      // still reaches the same file, but only through a link.
      if (::rename(folder.c_str(), moved.c_str()) != 0 || ::symlink(moved.c_str(), folder.c_str()) != 0) return {};
      return path + " lies beyond the symbolic link " + folder;
    }
  }
  // Reached only for a value outside the listed enumerators, which is treated like a failed plant.
  return {};
}

}  // namespace testsupport
