#include "runtime/UserFolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/FailureLog.h"
#include "platform/OwnedFd.h"
#include "runtime/FileUtil.h"

namespace userfolder {
namespace {

// What of a folder's entries the walk judges.
enum class Scope {
  Top,      // the user data folder, closed to others: each entry must be the user's and no link
  Closed,   // below it, with no folder from it down open to others: only the folders are looked at
  Suspect,  // open to others, or below such a folder: anyone could have put anything there
};

// The record getdents64 writes for each entry (the kernel's linux_dirent64); only its offsets are
// used, as a record need not be aligned for the struct.
struct KernelDirent {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Large enough for a few hundred entries a call: a folder of 100,000 mail files costs few calls.
constexpr std::size_t kListingBytes = 64 * 1024;

using platform::callFailureText;

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A folder the walk is in, with what it still has to judge or go into.
struct OpenFolder {
  int fd = -1;               // owned by `own`, or by the closed folders until the walk ends
  platform::OwnedFd own;
  std::string path;
  Scope scope = Scope::Closed;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// A folder others could write to, made 0700 before anything in it was listed: named in a warning
// when the user data folder is accepted, given its mode back when it is refused.
struct ClosedFolder {
  platform::OwnedFd fd;
  std::string path;
  mode_t mode;
  std::string openTo;
};

// Depth first, with the folders from the user data folder down to the one being judged kept in a
// vector rather than in stack frames: however deep the tree, the stack holds the same few frames.
class FolderTreeWalk {
 public:
  explicit FolderTreeWalk(ListedHook hook) : hook_(hook), listing_(kListingBytes) {}

  std::string run(platform::OwnFolder& top, const std::string& path) {
    std::string refusal = enter(top, path, top.openTo.empty() ? Scope::Top : Scope::Suspect);
    while (refusal.empty() && !folders_.empty()) refusal = step();
    if (!refusal.empty()) putModesBack(refusal);
    return refusal;
  }

  void tellClosed(std::vector<std::string>& warnings) const {
    for (const ClosedFolder& folder : closed_) {
      warnings.push_back(folder.path + " could be written by " + folder.openTo + " (mode " +
                         platform::modeText(folder.mode) + "): made 0700");
    }
  }

 private:
  // Judges the next entry of the deepest folder the walk is in, or leaves that folder when none is left.
  std::string step() {
    OpenFolder& folder = folders_.back();
    if (folder.next == folder.names.size()) {
      if (folder.own.get() >= 0) --held_;
      folders_.pop_back();
      return std::string();
    }
    const std::string name = std::move(folder.names[folder.next++]);
    const std::string path = FileUtil::joinPath(folder.path, name);
    const int parentFd = folder.fd;
    const Scope scope = folder.scope;
    std::string why;
    if (scope != Scope::Closed) {
      struct stat info {};
      if (platform::checkOwnEntry(parentFd, name, path, &why, &info) != 0) return why;
      if (!S_ISDIR(info.st_mode)) return scope == Scope::Suspect ? distrust(parentFd, name, path, info) : std::string();
    }
    if (held_ >= kMostFoldersHeld) return tooDeepOrWide(path);
    platform::OwnFolder found = platform::openOwnFolder(parentFd, name, path, platform::Tightening::Later);
    // Gone since the listing: only the user could remove it from a folder no one else may write.
    if (found.error == ENOENT && scope == Scope::Closed) return std::string();
    if (found.error != 0) return found.why;
    const bool suspect = scope == Scope::Suspect || !found.openTo.empty();
    return enter(found, path, suspect ? Scope::Suspect : Scope::Closed);
  }

  // Takes over the folder `found` opened at `path`: when others may write to it, it is made 0700
  // through its descriptor before its entries are listed, so that nothing can be added once they
  // are judged; not even by another user who holds a descriptor of it or has it as working directory.
  std::string enter(platform::OwnFolder& found, const std::string& path, Scope scope) {
    OpenFolder folder;
    folder.fd = found.fd;
    folder.path = path;
    folder.scope = scope;
    platform::OwnedFd fd(found.fd);
    found.fd = -1;
    ++held_;
    if (found.openTo.empty()) {
      folder.own = std::move(fd);
    } else {
      // Kept before its mode changes, to be put back should the start be refused from here on.
      closed_.push_back(ClosedFolder{std::move(fd), path, found.mode, found.openTo});
      std::string why;
      if (platform::tightenFolder(folder.fd, path, &why) != 0) return why;
    }
    std::string why;
    if (!list(folder.fd, path, scope == Scope::Closed, folder.names, why)) {
      if (folder.own.get() >= 0) --held_;
      return why;
    }
    if (hook_ != nullptr) hook_(path);
    folders_.push_back(std::move(folder));
    return std::string();
  }

  // Why the entry `name` (not a folder) of a folder anyone could have changed cannot be trusted:
  // a second name of a writable file (made before the first was removed), or one another user may
  // write, would let them change it after the start.
  static std::string distrust(int parentFd, const std::string& name, const std::string& path,
                              const struct stat& info) {
    std::string distrusted;
    std::string why;
    if (platform::distrustedEntry(parentFd, name, path, info, platform::processPathUser(), &distrusted, &why) != 0) {
      return why;
    }
    return distrusted;
  }

  // Says how to get past it too: a folder made 0700 stays held until the walk ends, one no one else
  // could write to only while the walk is below it.
  std::string tooDeepOrWide(const std::string& path) const {
    const std::string way =
        closed_.empty() ? "put fewer folders inside one another"
                        : std::to_string(closed_.size()) +
                              " of them were open to others and made 0700 here: close the folders others may write to "
                              "(chmod go-w, and no entry of an access ACL letting another user or group write), "
                              "as one no one else may write to is held only while the start looks below it";
    return path + " is not judged: the folders down to it are too deep or too wide to judge, as that would hold "
                  "more than " +
           std::to_string(kMostFoldersHeld) +
           " folders open at once (each folder on the way down, and each folder made 0700); " + way;
  }

  // Lists the folder open on `fd` (shown as `path`) into `names`: every entry but "." and "..", or
  // with `foldersOnly` the folders alone, told apart by the type the listing gives (a file system
  // that gives none is asked with fstatat). False with `why` when it cannot be read.
  bool list(int fd, const std::string& path, bool foldersOnly, std::vector<std::string>& names, std::string& why) {
    for (;;) {
      const ssize_t got = ::getdents64(fd, listing_.data(), listing_.size());
      if (got < 0) {
        why = callFailureText("getdents64", path, errno);
        return false;
      }
      if (got == 0) return true;
      for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        const char* record = listing_.data() + at;
        unsigned short length = 0;
        unsigned char type = DT_UNKNOWN;
        std::memcpy(&length, record + offsetof(KernelDirent, length), sizeof length);
        std::memcpy(&type, record + offsetof(KernelDirent, type), sizeof type);
        if (length == 0) {
          why = callFailureText("getdents64", path, EIO);
          return false;
        }
        at += length;
        const char* name = record + offsetof(KernelDirent, name);
        if (isDotOrDotDot(name)) continue;
        if (foldersOnly && type != DT_DIR) {
          if (type != DT_UNKNOWN) continue;
          int error = 0;
          if (!isFolder(fd, name, error)) {
            if (error == 0 || error == ENOENT) continue;
            why = callFailureText("fstatat", FileUtil::joinPath(path, name), error);
            return false;
          }
        }
        names.emplace_back(name);
      }
    }
  }

  // Whether `name` in the folder open on `fd` is a folder itself (not followed if a link); `error`
  // gets fstatat's errno when it cannot be told.
  static bool isFolder(int fd, const char* name, int& error) {
    struct stat info {};
    if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      error = errno;
      return false;
    }
    return S_ISDIR(info.st_mode);
  }

  // Gives the folders made 0700 their modes back, the deepest first: a refused folder is left as it
  // was found. A mode that cannot be put back, or reads back otherwise, is added to the refusal.
  void putModesBack(std::string& refusal) const {
    for (auto folder = closed_.rbegin(); folder != closed_.rend(); ++folder) {
      const std::string was = platform::modeText(folder->mode);
      if (::fchmod(folder->fd.get(), folder->mode) != 0) {
        refusal += "; its mode " + was + " could not be put back: " + callFailureText("fchmod", folder->path, errno);
        continue;
      }
      struct stat info {};
      if (::fstat(folder->fd.get(), &info) != 0) {
        refusal += "; its mode " + was + " could not be read back: " + callFailureText("fstat", folder->path, errno);
      } else if ((info.st_mode & 07777) != folder->mode) {
        refusal += "; the mode " + was + " of " + folder->path + " could not be put back: it is " +
                   platform::modeText(info.st_mode) + " now";
      }
    }
  }

  ListedHook hook_;
  std::vector<char> listing_;
  std::vector<OpenFolder> folders_;  // from the user data folder down to the folder the walk is in
  std::vector<ClosedFolder> closed_;
  std::size_t held_ = 0;  // descriptors held in `folders_` and `closed_`
};

}  // namespace

std::string walkUserFolder(platform::OwnFolder& top, const std::string& path, ListedHook hook,
                           std::vector<std::string>* warnings) {
  FolderTreeWalk walk(hook);
  const std::string refusal = walk.run(top, path);
  if (refusal.empty() && warnings != nullptr) walk.tellClosed(*warnings);
  return refusal;
}

}  // namespace userfolder
