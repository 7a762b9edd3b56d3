#include "platform/OwnPath.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/AccessAcl.h"
#include "platform/FailureLog.h"
#include "platform/OwnedFd.h"

namespace platform {

std::string modeText(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

namespace {

const char* typeName(mode_t type) { return type == S_IFDIR ? "folder" : "regular file"; }

std::string withoutTrailingSlashes(const std::string& name) {
  std::string trimmed = name;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

std::string notOwnedReason(const std::string& path, uid_t owner) {
  return path + " belongs to uid " + std::to_string(owner) + ", not to this user (uid " +
         std::to_string(::geteuid()) + ")";
}

// As many links as the kernel itself follows in one path.
constexpr int kMaxLinksOnPath = 40;

std::deque<std::string> pathComponents(const std::string& path) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// A descriptor for the folder `name` in `dirFd` that can only be walked through, never a link:
// it needs no read right on the folder.
int openFolderToWalk(int dirFd, const char* name) {
  return ::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int failedCall(const char* call, const std::string& path, std::string* why) {
  const int error = errno;
  if (why != nullptr) *why = callFailureText(call, path, error);
  return error;
}

int readLink(int dirFd, const std::string& name, const std::string& path, std::string* target, std::string* why) {
  std::vector<char> buffer(PATH_MAX);
  const ssize_t length = ::readlinkat(dirFd, name.c_str(), buffer.data(), buffer.size());
  if (length < 0) return failedCall("readlinkat", path, why);
  if (static_cast<std::size_t>(length) == buffer.size()) {
    if (why != nullptr) *why = callFailureText("readlinkat", path, ENAMETOOLONG);
    return ENAMETOOLONG;
  }
  target->assign(buffer.data(), static_cast<std::size_t>(length));
  return 0;
}

bool userName(uid_t user, std::string* name) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  while (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  if (found == nullptr) return false;
  *name = found->pw_name;
  return true;
}

// Whether another user than `user` (named `name`) is listed as a member of `group`; true also
// when the group cannot be looked up, as its members are then unknown.
bool groupHasOtherMembers(gid_t group, const std::string& name) {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  while (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  if (found == nullptr) return true;
  for (char** member = found->gr_mem; *member != nullptr; ++member) {
    if (name != *member) return true;
  }
  return false;
}

// Whether another user than `user` has `group` as primary group. The enumeration is process-wide
// state: this runs at start-up, before any other thread looks users up.
bool groupIsPrimaryOfAnother(gid_t group, uid_t user) {
  bool another = false;
  ::setpwent();
  while (const struct passwd* entry = ::getpwent()) {
    if (entry->pw_gid == group && entry->pw_uid != user) {
      another = true;
      break;
    }
  }
  ::endpwent();
  return another;
}

bool isUsersPrivateGroup(gid_t group, const PathUser& user) {
  return group == user.gid && user.groupIsPrivate != nullptr && user.groupIsPrivate(group, user.uid);
}

bool groupIsOthers(const struct stat& info, const PathUser& user) {
  return (info.st_mode & S_IWGRP) != 0 && !isUsersPrivateGroup(info.st_gid, user);
}

// Whether anyone besides root and `user` may write to the folder with the status `info`, whatever
// its sticky bit says: others, a group other than the user's private group, or `aclWriter`.
bool othersMayWrite(const struct stat& info, const PathUser& user, const std::string& aclWriter) {
  return (info.st_mode & S_IWOTH) != 0 || groupIsOthers(info, user) || !aclWriter.empty();
}

std::string groupText(gid_t group) { return "group " + std::to_string(group) + ", not this user's private group"; }

// Why a folder of the user's is shared with others (see OwnFolder::shared); empty when it is not.
// Others' write bits alone do not make it shared: the folder is made private instead.
std::string sharedReason(const struct stat& info, const PathUser& user, const std::string& aclWriter) {
  std::string why;
  if ((info.st_mode & S_ISVTX) != 0) {
    why = "sticky bit";
  } else if (groupIsOthers(info, user)) {
    why = "writable by " + groupText(info.st_gid);
  } else if (!aclWriter.empty()) {
    why = "writable by " + aclWriter;
  }
  return why.empty() ? why : why + ", mode " + modeText(info.st_mode);
}

// What aclForeignWriter finds in the access ACL of the folder open on `fd`; the errors name `path`.
int readAclWriter(int fd, const std::string& path, const PathUser& user, std::string* writer, std::string* why) {
  std::string acl;
  int error = readAccessAcl(fd, path, &acl, why);
  if (error == 0) {
    error = aclForeignWriter(acl, user, writer, why);
    if (error != 0 && why != nullptr) *why = path + " " + *why;
  }
  return error;
}

// A walk along a path for checkFoldersOnPath: the folders reached, from "/" down, as the kernel
// reaches them (each the folder above the next), those still to be made without a descriptor.
class FolderWalk {
 public:
  FolderWalk(const PathUser& user, const PathWalk& options, std::string* why)
      : user_(user), options_(options), why_(why) {}

  int run(const std::string& path) {
    folders_.push_back(Folder{std::string(), OwnedFd(openFolderToWalk(AT_FDCWD, "/"))});
    if (folders_.back().fd.get() < 0) return failedCall("open", "/", why_);
    pending_ = pathComponents(path);
    while (!pending_.empty() && !ended_) {
      const std::string name = pending_.front();
      pending_.pop_front();
      const int error = step(name, pending_.empty());
      if (error != 0) return error;
    }
    const bool judged = !ended_ && options_.judgeLast && folders_.back().fd.get() >= 0;
    return judged ? judge(folders_.back()) : 0;
  }

 private:
  struct Folder {
    std::string name;     // in the folder above it; empty for "/"
    OwnedFd fd;           // O_PATH; -1 for a folder still to be made
    bool judged = false;
    bool closed = false;  // judged, and no one but root and the user may write to it
  };

  int step(const std::string& name, bool last) {
    if (name == ".") return 0;
    Folder& above = folders_.back();
    if (name == "..") {
      // A folder left this way was still named on the path: it is judged as any other.
      if (above.fd.get() >= 0) {
        const int error = judge(above);
        if (error != 0) return error;
      }
      if (folders_.size() > 1) folders_.pop_back();
      return 0;
    }
    if (above.fd.get() < 0) {
      folders_.push_back(Folder{name, OwnedFd()});  // in a folder still to be made: to be made too
      return 0;
    }
    int error = judge(above);
    if (error != 0) return error;
    const std::string shown = shownEntry(name);
    struct stat entry {};
    if (::fstatat(above.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return failedCall("fstatat", shown, why_);
      if (options_.missing == MissingFolders::Judged) {
        folders_.push_back(Folder{name, OwnedFd()});
        return 0;
      }
      // Made, or made by someone else in between: either way judged below as found.
      if (::mkdirat(above.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return failedCall("mkdirat", shown, why_);
      }
      if (::fstatat(above.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return failedCall("fstatat", shown, why_);
      }
    }
    if (S_ISLNK(entry.st_mode)) {
      if (last && !options_.judgeLast) {
        ended_ = true;  // the caller's to judge: a link where a folder of its own is expected
        return 0;
      }
      return followLink(above, name, entry, shown);
    }
    if (!S_ISDIR(entry.st_mode)) {
      if (options_.missing == MissingFolders::Made && !last) {
        // What was to be made below it cannot be.
        if (why_ != nullptr) *why_ = callFailureText("mkdirat", shown + "/" + pending_.front(), ENOTDIR);
        return ENOTDIR;
      }
      ended_ = true;
      return 0;
    }
    OwnedFd fd(openFolderToWalk(above.fd.get(), name.c_str()));
    if (fd.get() < 0) return failedCall("open", shown, why_);
    folders_.push_back(Folder{name, std::move(fd)});
    return 0;
  }

  int followLink(const Folder& above, const std::string& name, const struct stat& link, const std::string& shown) {
    if (++links_ > kMaxLinksOnPath) {
      if (why_ != nullptr) *why_ = callFailureText("readlinkat", shown, ELOOP);
      return ELOOP;
    }
    if (link.st_uid != 0 && link.st_uid != user_.uid && !above.closed) {
      if (why_ != nullptr) {
        *why_ = shown + " is a symbolic link of uid " + std::to_string(link.st_uid) +
                ", neither root's nor this user's, in a folder another user may write to";
      }
      return EPERM;
    }
    std::string target;
    const int error = readLink(above.fd.get(), name, shown, &target, why_);
    if (error != 0) return error;
    const std::deque<std::string> parts = pathComponents(target);
    pending_.insert(pending_.begin(), parts.begin(), parts.end());
    if (!target.empty() && target.front() == '/') folders_.erase(folders_.begin() + 1, folders_.end());
    return 0;
  }

  // Judges the deepest folder reached, once: 0 when it passes foreignWriterReason, else EPERM.
  int judge(Folder& folder) {
    if (folder.judged) return 0;
    const std::string shown = shownEntry(std::string());
    struct stat info {};
    if (::fstat(folder.fd.get(), &info) != 0) return failedCall("fstat", shown, why_);
    std::string aclWriter;
    const int error = readAclWriter(folder.fd.get(), shown, user_, &aclWriter, why_);
    if (error != 0) return error;
    const std::string reason = foreignWriterReason(info, user_, aclWriter);
    if (!reason.empty()) {
      if (why_ != nullptr) *why_ = shown + " " + reason;
      return EPERM;
    }
    folder.judged = true;
    folder.closed = !othersMayWrite(info, user_, aclWriter);
    return 0;
  }

  // The path of `name` in the deepest folder reached; of that folder itself for an empty name.
  std::string shownEntry(const std::string& name) const {
    std::string path;
    for (std::size_t index = 1; index < folders_.size(); ++index) path += "/" + folders_[index].name;
    if (!name.empty()) path += "/" + name;
    return path.empty() ? "/" : path;
  }

  const PathUser& user_;
  const PathWalk options_;
  std::string* why_;
  std::vector<Folder> folders_;
  std::deque<std::string> pending_;
  int links_ = 0;
  bool ended_ = false;
};

}  // namespace

int openFolderNoFollow(int dirFd, const std::string& name) {
  return ::openat(dirFd, withoutTrailingSlashes(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool isSymbolicLink(int dirFd, const std::string& name) {
  const int saved = errno;
  struct stat info {};
  const bool link =
      ::fstatat(dirFd, withoutTrailingSlashes(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
  errno = saved;
  return link;
}

int checkOwnDescriptor(int fd, const std::string& path, mode_t type, std::string* why, struct stat* info) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    if (why != nullptr) *why = callFailureText("fstat", path, error);
    return error;
  }
  if (info != nullptr) *info = status;
  if ((status.st_mode & S_IFMT) != type) {
    if (why != nullptr) *why = path + " is not a " + typeName(type);
    return EPERM;
  }
  if (status.st_uid != ::geteuid()) {
    if (why != nullptr) *why = notOwnedReason(path, status.st_uid);
    return EPERM;
  }
  return 0;
}

int openOwnFileToRead(const std::string& path, std::string* why, struct stat* info) {
  const int fd = ::open(path.c_str(), kOwnFileReadFlags);
  if (fd < 0) {
    const int error = errno;
    // ELOOP also stands for too many links on the way: the entry itself says which it is.
    if (why != nullptr) {
      *why = error == ELOOP && isSymbolicLink(AT_FDCWD, path) ? path + " is a symbolic link"
                                                              : callFailureText("open", path, error);
    }
    errno = error;
    return -1;
  }
  return acceptOwnFileToRead(fd, path, why, info);
}

namespace {

// The process's user, its private group looked up once: a reader of every stored mail must not walk
// the user database each time.
const PathUser& readerUser() {
  static const PathUser user = [] {
    PathUser own = processPathUser();
    static const bool primaryIsPrivate = systemGroupIsPrivate(own.gid, own.uid);
    own.groupIsPrivate = [](gid_t group, uid_t) { return primaryIsPrivate && group == ::getegid(); };
    return own;
  }();
  return user;
}

// Who besides the user may write to the regular file open on `fd`: others, a group other than the
// user's private group (a umask of 002 gives the service's own files that group's write bit), or a
// named entry of its access ACL. The ACL is read only where the group bits, its mask, let anyone write.
int fileWriterBesidesUser(int fd, const struct stat& status, const std::string& path, std::string* writer,
                          std::string* why) {
  const PathUser& user = readerUser();
  writer->clear();
  if ((status.st_mode & S_IWOTH) != 0) {
    *writer = "others";
  } else if (groupIsOthers(status, user)) {
    *writer = groupText(status.st_gid);
  } else if ((status.st_mode & S_IWGRP) != 0) {
    return readAclWriter(fd, path, user, writer, why);
  }
  return 0;
}

}  // namespace

int acceptOwnFileToRead(int opened, const std::string& path, std::string* why, struct stat* info) {
  OwnedFd fd(opened);
  struct stat status {};
  int error = checkOwnDescriptor(fd.get(), path, S_IFREG, why, &status);
  std::string writer;
  if (error == 0) error = fileWriterBesidesUser(fd.get(), status, path, &writer, why);
  if (error == 0 && !writer.empty()) {
    if (why != nullptr) *why = path + " can be written by " + writer + " (mode " + modeText(status.st_mode) + ")";
    error = EPERM;
  }
  if (error == 0) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) error = failedCall("fcntl", path, why);
  }
  if (error != 0) {
    fd.reset();
    errno = error;
    return -1;
  }
  if (info != nullptr) *info = status;
  return fd.release();
}

int checkOwnEntry(int dirFd, const std::string& name, const std::string& path, std::string* why, struct stat* info) {
  struct stat status {};
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (why != nullptr) *why = callFailureText("fstatat", path, error);
    return error;
  }
  if (info != nullptr) *info = status;
  if (S_ISLNK(status.st_mode)) {
    if (why != nullptr) *why = path + " is a symbolic link";
    return ELOOP;
  }
  if (status.st_uid != ::geteuid()) {
    if (why != nullptr) *why = notOwnedReason(path, status.st_uid);
    return EPERM;
  }
  return 0;
}

int distrustedEntry(int dirFd, const std::string& name, const std::string& path, const struct stat& info,
                    const PathUser& user, std::string* distrust, std::string* why) {
  distrust->clear();
  if (info.st_nlink > 1) {
    *distrust = path + " has " + std::to_string(static_cast<unsigned long long>(info.st_nlink)) +
                " links: another name of it may lie anywhere on the file system";
    return 0;
  }
  std::string writer;
  if ((info.st_mode & S_IWOTH) != 0) {
    writer = "others";
  } else if (groupIsOthers(info, user)) {
    writer = groupText(info.st_gid);
  } else {
    OwnedFd fd(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return failedCall("openat", path, why);
    const int error = readAclWriter(fd.get(), path, user, &writer, why);
    if (error != 0) return error;
  }
  if (!writer.empty()) *distrust = path + " can be written by " + writer + " (mode " + modeText(info.st_mode) + ")";
  return 0;
}

OwnFolder openOwnFolder(int dirFd, const std::string& name, const std::string& path, Tightening when,
                        const PathUser& user) {
  OwnFolder folder;
  OwnedFd fd(openFolderNoFollow(dirFd, name));
  if (fd.get() < 0) {
    folder.error = errno;
    // With O_DIRECTORY a link answers ENOTDIR; the entry itself says which it is.
    if ((folder.error == ENOTDIR || folder.error == ELOOP) && isSymbolicLink(dirFd, name)) {
      folder.error = ELOOP;
      folder.why = path + " is a symbolic link";
    } else {
      folder.why = callFailureText("open", path, folder.error);
    }
    return folder;
  }
  struct stat info {};
  folder.error = checkOwnDescriptor(fd.get(), path, S_IFDIR, &folder.why, &info);
  std::string aclWriter;
  if (folder.error == 0) folder.error = readAclWriter(fd.get(), path, user, &aclWriter, &folder.why);
  if (folder.error != 0) return folder;
  folder.mode = info.st_mode & 07777;
  // Named ACL entries show their mask in the group bits: the entry says more than the bits.
  folder.openTo = !aclWriter.empty() || (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? aclWriter : "group or others";
  folder.shared = sharedReason(info, user, aclWriter);
  if (when == Tightening::Now && !folder.openTo.empty()) {
    folder.error = tightenFolder(fd.get(), path, &folder.why, user);
    if (folder.error != 0) return folder;
    folder.tightenedFrom = folder.mode;
  }
  folder.fd = fd.release();
  return folder;
}

int tightenFolder(int fd, const std::string& path, std::string* why, const PathUser& user) {
  if (::fchmod(fd, 0700) != 0) return failedCall("fchmod", path, why);
  // The mode sets the ACL's mask, which named entries cannot outgrow: what they still grant is read
  // back rather than assumed, as a file system may keep its own rules.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failedCall("fstat", path, why);
  std::string aclWriter;
  const int error = readAclWriter(fd, path, user, &aclWriter, why);
  if (error != 0) return error;
  if (othersMayWrite(info, user, aclWriter)) {
    if (why != nullptr) {
      *why = path + " could still be written by " + (aclWriter.empty() ? "group or others" : aclWriter) +
             " after fchmod to 0700 (mode " + modeText(info.st_mode) + ")";
    }
    return EPERM;
  }
  return 0;
}

PathUser processPathUser() {
  PathUser user;
  user.uid = ::geteuid();
  user.gid = ::getegid();
  user.groupIsPrivate = &systemGroupIsPrivate;
  return user;
}

bool systemGroupIsPrivate(gid_t group, uid_t user) {
  std::string name;
  if (!userName(user, &name)) return false;
  return !groupHasOtherMembers(group, name) && !groupIsPrimaryOfAnother(group, user);
}

int aclForeignWriter(const std::string& acl, const PathUser& user, std::string* writer, std::string* why) {
  writer->clear();
  std::vector<AclWriter> writers;
  const int error = aclNamedWriters(acl, &writers, why);
  if (error != 0) return error;
  for (const AclWriter& entry : writers) {
    if (entry.group ? !isUsersPrivateGroup(entry.id, user) : entry.id != 0 && entry.id != user.uid) {
      *writer = (entry.group ? "group " : "uid ") + std::to_string(entry.id) + " through its ACL";
      return 0;
    }
  }
  return 0;
}

std::string foreignWriterReason(const struct stat& info, const PathUser& user, const std::string& aclWriter) {
  if (info.st_uid != 0 && info.st_uid != user.uid) {
    return "belongs to uid " + std::to_string(info.st_uid) + ", neither to root nor to this user (uid " +
           std::to_string(user.uid) + ")";
  }
  // Others may add entries to a sticky folder, but neither rename nor remove those they do not own.
  if ((info.st_mode & S_ISVTX) != 0) return std::string();
  std::string writer = aclWriter;
  if ((info.st_mode & S_IWOTH) != 0) {
    writer = "others";
  } else if (groupIsOthers(info, user)) {
    writer = groupText(info.st_gid) + ",";
  }
  if (writer.empty()) return std::string();
  return "can be written by " + writer + " without the sticky bit (mode " + modeText(info.st_mode) + ")";
}

int checkFoldersOnPath(const std::string& path, const PathUser& user, std::string* why, const PathWalk& walk) {
  if (path.empty() || path.front() != '/') {
    if (why != nullptr) *why = path + " is no absolute path";
    return EINVAL;
  }
  if (walk.missing == MissingFolders::Made) {
    // Judged whole first: a refused path makes nothing.
    PathWalk judging = walk;
    judging.missing = MissingFolders::Judged;
    const int error = FolderWalk(user, judging, why).run(path);
    if (error != 0) return error;
  }
  return FolderWalk(user, walk, why).run(path);
}

}  // namespace platform
