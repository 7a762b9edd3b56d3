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

#include "platform/OwnedFd.h"

namespace platform {

namespace {

const char* typeName(mode_t type) { return type == S_IFDIR ? "folder" : "regular file"; }

std::string callFailure(const char* call, const std::string& path, int error) {
  return std::string(call) + "(" + path + ") failed: " + std::strerror(error);
}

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

std::string joinedPath(const std::vector<std::string>& folders, const std::string& last) {
  std::string path;
  for (const std::string& folder : folders) path += "/" + folder;
  return path + "/" + last;
}

// A descriptor for the folder `name` in `dirFd` that can only be walked through, never a link:
// it needs no read right on the folder.
int openFolderToWalk(int dirFd, const char* name) {
  return ::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int failedCall(const char* call, const std::string& path, std::string* why) {
  const int error = errno;
  if (why != nullptr) *why = callFailure(call, path, error);
  return error;
}

// 0 when the folder open on `fd` passes foreignWriterReason, else EPERM with `why`.
int checkFolderOnPath(int fd, const std::string& path, const PathUser& user, std::string* why) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failedCall("fstat", path, why);
  const std::string reason = foreignWriterReason(info, user);
  if (reason.empty()) return 0;
  if (why != nullptr) *why = path + " " + reason;
  return EPERM;
}

int readLink(int dirFd, const std::string& name, const std::string& path, std::string* target, std::string* why) {
  std::vector<char> buffer(PATH_MAX);
  const ssize_t length = ::readlinkat(dirFd, name.c_str(), buffer.data(), buffer.size());
  if (length < 0) return failedCall("readlinkat", path, why);
  if (static_cast<std::size_t>(length) == buffer.size()) {
    if (why != nullptr) *why = callFailure("readlinkat", path, ENAMETOOLONG);
    return ENAMETOOLONG;
  }
  target->assign(buffer.data(), static_cast<std::size_t>(length));
  return 0;
}

std::string modeText(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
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
    if (why != nullptr) *why = callFailure("fstat", path, error);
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

int checkOwnEntry(int dirFd, const std::string& name, const std::string& path, std::string* why, struct stat* info) {
  struct stat status {};
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (why != nullptr) *why = callFailure("fstatat", path, error);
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

OwnFolder openOwnFolder(int dirFd, const std::string& name, const std::string& path) {
  OwnFolder folder;
  const int fd = openFolderNoFollow(dirFd, name);
  if (fd < 0) {
    folder.error = errno;
    // With O_DIRECTORY a link answers ENOTDIR; the entry itself says which it is.
    if ((folder.error == ENOTDIR || folder.error == ELOOP) && isSymbolicLink(dirFd, name)) {
      folder.error = ELOOP;
      folder.why = path + " is a symbolic link";
    } else {
      folder.why = callFailure("open", path, folder.error);
    }
    return folder;
  }
  struct stat info {};
  folder.error = checkOwnDescriptor(fd, path, S_IFDIR, &folder.why, &info);
  if (folder.error == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (::fchmod(fd, 0700) != 0) {
      folder.error = errno;
      folder.why = callFailure("fchmod", path, folder.error);
    } else {
      folder.tightenedFrom = info.st_mode & 07777;
    }
  }
  if (folder.error != 0) {
    ::close(fd);
    return folder;
  }
  folder.fd = fd;
  return folder;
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

std::string foreignWriterReason(const struct stat& info, const PathUser& user) {
  if (info.st_uid != 0 && info.st_uid != user.uid) {
    return "belongs to uid " + std::to_string(info.st_uid) + ", neither to root nor to this user (uid " +
           std::to_string(user.uid) + ")";
  }
  // Others may add entries to a sticky folder, but neither rename nor remove those they do not own.
  if ((info.st_mode & S_ISVTX) != 0) return std::string();
  if ((info.st_mode & S_IWOTH) != 0) {
    return "can be written by others without the sticky bit (mode " + modeText(info.st_mode) + ")";
  }
  if ((info.st_mode & S_IWGRP) != 0) {
    const bool ownGroup =
        info.st_gid == user.gid && user.groupIsPrivate != nullptr && user.groupIsPrivate(info.st_gid, user.uid);
    if (!ownGroup) {
      return "can be written by group " + std::to_string(info.st_gid) +
             ", not this user's private group, without the sticky bit (mode " + modeText(info.st_mode) + ")";
    }
  }
  return std::string();
}

int checkFoldersOnPath(const std::string& path, const PathUser& user, std::string* why) {
  if (path.empty() || path.front() != '/') {
    if (why != nullptr) *why = path + " is no absolute path";
    return EINVAL;
  }
  OwnedFd folder(openFolderToWalk(AT_FDCWD, "/"));
  if (folder.get() < 0) return failedCall("open", "/", why);
  int error = checkFolderOnPath(folder.get(), "/", user, why);
  std::deque<std::string> pending = pathComponents(path);
  std::vector<std::string> reached;  // the folders below "/" that `folder` lies in, links resolved
  int links = 0;
  while (error == 0 && !pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name == ".") continue;
    const std::string shown = joinedPath(reached, name);
    if (name == "..") {
      // The folder above one reached is the one reached before it, checked already.
      folder.reset(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (folder.get() < 0) return failedCall("open", shown, why);
      if (!reached.empty()) reached.pop_back();
      continue;
    }
    struct stat entry {};
    if (::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? 0 : failedCall("fstatat", shown, why);
    }
    if (S_ISLNK(entry.st_mode)) {
      if (++links > kMaxLinksOnPath) {
        if (why != nullptr) *why = callFailure("readlinkat", shown, ELOOP);
        return ELOOP;
      }
      std::string target;
      error = readLink(folder.get(), name, shown, &target, why);
      if (error != 0) return error;
      const std::deque<std::string> parts = pathComponents(target);
      pending.insert(pending.begin(), parts.begin(), parts.end());
      if (!target.empty() && target.front() == '/') {
        folder.reset(openFolderToWalk(AT_FDCWD, "/"));
        if (folder.get() < 0) return failedCall("open", "/", why);
        reached.clear();
      }
      continue;
    }
    if (!S_ISDIR(entry.st_mode)) return 0;
    folder.reset(openFolderToWalk(folder.get(), name.c_str()));
    if (folder.get() < 0) return failedCall("open", shown, why);
    error = checkFolderOnPath(folder.get(), shown, user, why);
    reached.push_back(name);
  }
  return error;
}

}  // namespace platform
