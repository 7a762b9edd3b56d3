#include "platform/FolderBelow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FailureLog.h"
#include "platform/OwnPath.h"

namespace platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The service's own trees are a few levels deep: a deeper one is left as it is rather than holding
// a descriptor and a stack frame for each level.
constexpr int kDeepestRemoval = 64;

// `error` with `reason` in `why`.
int failedWith(int error, const std::string& reason, std::string* why) {
  if (why != nullptr) *why = reason;
  return error;
}

std::string entryPath(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// What a call on the entry `name` of the folder open on `dirFd` that failed with `error` reports:
// a link in place of a folder is named as such, anything else by the call.
int entryFailure(int dirFd, const std::string& name, const std::string& path, const char* call, int error,
                 std::string* why) {
  if ((error == ELOOP || error == ENOTDIR) && isSymbolicLink(dirFd, name)) {
    return failedWith(ELOOP, path + " is a symbolic link", why);
  }
  return failedWith(error, callFailureText(call, path, error), why);
}

// Opens the folder `name` in the folder open on `dirFd` (no link) and checks it is this user's.
int openOwnSubfolder(int dirFd, const std::string& name, const std::string& path, OwnedFd* folder,
                     std::string* why) {
  folder->reset(::openat(dirFd, name.c_str(), kFolderFlags));
  if (folder->get() < 0) return entryFailure(dirFd, name, path, "openat", errno, why);
  return checkOwnDescriptor(folder->get(), path, S_IFDIR, why);
}

}  // namespace

int listEntries(int fd, const std::string& path, std::vector<std::string>* names, std::string* why) {
  const int listed = ::dup(fd);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    const int error = errno;
    if (listed >= 0) ::close(listed);
    return failedWith(error, callFailureText("opendir", path, error), why);
  }
  ::rewinddir(dir);  // the descriptor's position is shared with every earlier listing
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  return error == 0 ? 0 : failedWith(error, callFailureText("readdir", path, error), why);
}

namespace {

// Removes the entry `name` of the folder open on `dirFd` (shown as `path`) with all it holds.
int removeTreeIn(int dirFd, const std::string& name, const std::string& path, int depth, std::string* why) {
  struct stat info {};
  if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    return failedWith(error, callFailureText("fstatat", path, error), why);
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) return 0;
    const int error = errno;
    return failedWith(error, callFailureText("unlink", path, error), why);
  }
  if (depth >= kDeepestRemoval) return failedWith(ELOOP, path + " lies too deep", why);
  OwnedFd folder;
  const int opened = openOwnSubfolder(dirFd, name, path, &folder, why);
  if (opened != 0) return opened;
  std::vector<std::string> names;
  const int listed = listEntries(folder.get(), path, &names, why);
  if (listed != 0) return listed;
  int result = 0;
  for (const std::string& entry : names) {
    std::string entryWhy;
    const int removed = removeTreeIn(folder.get(), entry, entryPath(path, entry), depth + 1, &entryWhy);
    if (removed != 0 && result == 0) result = failedWith(removed, entryWhy, why);
  }
  if (result != 0) return result;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return 0;
  const int error = errno;
  return failedWith(error, callFailureText("rmdir", path, error), why);
}

// The folder holding `path` and its last name, when `path` names an entry.
bool splitEntry(const std::string& path, std::string* folder, std::string* name) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  *folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  *name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  return !name->empty() && *name != "." && *name != ".." && *name != "/";
}

using EntryRemoval = int (FolderBelow::*)(const std::string& name, std::string* why) const;

int removeEntryBelow(const std::string& base, const std::string& path, EntryRemoval removal, std::string* why) {
  std::string folderPath;
  std::string name;
  if (!splitEntry(path, &folderPath, &name)) return failedWith(EINVAL, path + " names no entry", why);
  const FolderBelow folder(base, folderPath);
  if (folder.error() != 0) return failedWith(folder.error(), folder.why(), why);
  return (folder.*removal)(name, why);
}

// Makes the folders `place` names that are missing, each by mkdirat (mode 0700) in the one above it,
// opened without following a link. 0, or the errno of a call with `why`.
int makeFoldersBelow(const PlaceBelow& place, const std::string& base, std::string* why) {
  OwnedFd current(::openat(place.base.get(), ".", kFolderFlags));
  std::string reached = base;
  for (const std::string& name : place.names) {
    if (current.get() < 0) {
      const int error = errno;
      return failedWith(error, callFailureText("openat", reached, error), why);
    }
    reached = entryPath(reached, name);
    if (name == "..") return failedWith(EINVAL, reached + " goes back up: not made", why);
    if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      return failedWith(error, callFailureText("mkdirat", reached, error), why);
    }
    OwnedFd next(::openat(current.get(), name.c_str(), kFolderFlags));
    if (next.get() < 0) return entryFailure(current.get(), name, reached, "openat", errno, why);
    current = std::move(next);
  }
  return 0;
}

}  // namespace

FolderBelow::FolderBelow(const std::string& base, const std::string& path, MissingBelow missing) : path_(path) {
  PlaceBelow place;
  error_ = placeBelow(base, path, &place, &why_);
  if (error_ != 0) return;
  fd_.reset(openBelow(place, base, path, kFolderFlags, &why_));
  if (fd_.get() < 0 && errno == ENOENT && missing == MissingBelow::Made) {
    error_ = makeFoldersBelow(place, base, &why_);
    if (error_ != 0) return;
    fd_.reset(openBelow(place, base, path, kFolderFlags, &why_));
  }
  if (fd_.get() < 0) {
    error_ = errno;
    return;
  }
  error_ = checkOwnDescriptor(fd_.get(), path, S_IFDIR, &why_, &info_);
  if (error_ != 0) fd_.reset();
}

FolderBelow::FolderBelow(const FolderBelow& above, const std::string& name, MissingBelow missing)
    : path_(entryPath(above.path(), name)) {
  if (above.error() != 0) {
    error_ = above.error();
    why_ = above.why();
    return;
  }
  if (missing == MissingBelow::Made && ::mkdirat(above.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    error_ = errno;
    why_ = callFailureText("mkdirat", path_, error_);
    return;
  }
  error_ = openOwnSubfolder(above.fd(), name, path_, &fd_, &why_);
  if (error_ != 0) fd_.reset();
}

int FolderBelow::list(std::vector<std::string>* names, std::string* why) const {
  return listEntries(fd_.get(), path_, names, why);
}

int FolderBelow::remove(const std::string& name, std::string* why) const {
  if (::unlinkat(fd_.get(), name.c_str(), 0) == 0) return 0;
  const int error = errno;
  return failedWith(error, callFailureText("unlink", entryPath(path_, name), error), why);
}

int FolderBelow::removeFolder(const std::string& name, std::string* why) const {
  if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) == 0) return 0;
  return entryFailure(fd_.get(), name, entryPath(path_, name), "rmdir", errno, why);
}

int FolderBelow::removeTree(const std::string& name, std::string* why) const {
  if (isSymbolicLink(fd_.get(), name)) {
    return failedWith(ELOOP, entryPath(path_, name) + " is a symbolic link", why);
  }
  return removeTreeIn(fd_.get(), name, entryPath(path_, name), 0, why);
}

int removeBelow(const std::string& base, const std::string& path, std::string* why) {
  return removeEntryBelow(base, path, &FolderBelow::remove, why);
}

int removeTreeBelow(const std::string& base, const std::string& path, std::string* why) {
  return removeEntryBelow(base, path, &FolderBelow::removeTree, why);
}

bool isRefusalBelow(int error) { return error == ELOOP || error == EPERM || error == EXDEV; }

void logFailureBelow(int error, const std::string& why, const std::string& notDone) {
  if (isRefusalBelow(error)) {
    logFailure(why + ": not " + notDone);
  } else if (error != 0 && error != ENOENT) {
    logFailure(why);
  }
}

}  // namespace platform
