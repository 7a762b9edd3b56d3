#include "platform/OwnFileBelow.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/FailureLog.h"
#include "platform/OwnPath.h"
#include "platform/OwnedFd.h"

namespace platform {

namespace {

// The names of the path, without the empty ones and "."; a relative path is read from the working
// directory, so that a relative and an absolute path to one file compare alike.
bool namesOfPath(const std::string& path, std::vector<std::string>* names) {
  std::string whole = path;
  if (whole.empty() || whole.front() != '/') {
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return false;
    whole = std::string(cwd.data()) + "/" + whole;
  }
  std::size_t start = 0;
  while (start < whole.size()) {
    std::size_t slash = whole.find('/', start);
    if (slash == std::string::npos) slash = whole.size();
    const std::string name = whole.substr(start, slash - start);
    if (!name.empty() && name != ".") names->push_back(name);
    start = slash + 1;
  }
  return true;
}

// `folder` with one "/" after it, to put names of its entries behind.
std::string folderPrefix(const std::string& folder) {
  std::string prefix = folder;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + "/";
}

std::string joinedNames(const std::vector<std::string>& names, std::size_t count) {
  std::string joined;
  for (std::size_t index = 0; index < count; ++index) joined += (index == 0 ? "" : "/") + names[index];
  return joined;
}

// The result of a look-up that failed with `error`: -1 with errno set, `why` set to `reason`.
int refusedBelow(int error, const std::string& reason, std::string* why) {
  if (why != nullptr) *why = reason;
  errno = error;
  return -1;
}

// Looks up `names` below the folder open on `baseFd` (`base`) one folder at a time, each opened in
// the one above it without following a link; ".." goes back up, never above `base`. `path` names
// the file in reports. The last one, opened with `flags`, or -1 with errno and `why`.
int walkBelow(int baseFd, const std::string& base, const std::vector<std::string>& names, const std::string& path,
              int flags, std::string* why) {
  std::vector<OwnedFd> folders;  // those opened below `base`, the deepest last
  const auto current = [&] { return folders.empty() ? baseFd : folders.back().get(); };
  for (std::size_t index = 0; index < names.size(); ++index) {
    const std::string& name = names[index];
    const std::string shown = folderPrefix(base) + joinedNames(names, index + 1);
    const bool last = index + 1 == names.size();
    if (name == ".." && folders.empty()) return refusedBelow(EPERM, path + " leads out of " + base, why);
    if (name == ".." && !last) {
      folders.pop_back();
      continue;
    }
    const int fd = ::openat(current(), name.c_str(), last ? flags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // A link opened without following answers ELOOP as the file, ENOTDIR as a folder.
      if ((error == ELOOP || error == ENOTDIR) && isSymbolicLink(current(), name)) {
        return refusedBelow(ELOOP, last ? path + " is a symbolic link" : path + " lies beyond the symbolic link " + shown,
                            why);
      }
      return refusedBelow(error, callFailureText("openat", shown, error), why);
    }
    if (last) return fd;
    folders.emplace_back(fd);
  }
  return refusedBelow(EISDIR, path + " names no file below " + base, why);
}

// One openat2(2) of `relative` below the folder open on `baseFd` with `flags`: the file, or -1 with errno.
int openBelowByKernel(int baseFd, const std::string& relative, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  return static_cast<int>(::syscall(SYS_openat2, baseFd, relative.c_str(), &how, sizeof how));
}

// Whether openat2 failing with `error` leaves the answer to the walk: the kernel refused the call
// itself, or the walk says better which link or way out was refused (and finds a rename's end); a
// folder asked for without following a link answers ENOTDIR for a link.
bool walkAfterKernel(int error) {
  return error == ENOSYS || error == EPERM || error == ELOOP || error == EXDEV || error == EAGAIN ||
         error == ENOTDIR;
}

bool sameObject(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The names of `pathNames` below the first of its prefixes that is the folder `baseInfo` describes,
// each prefix opened as its text reads (the links above the user data folder are the start's to
// judge). The shortest prefix decides, so that whatever follows it, a link planted below the folder
// included, is looked up from the folder without following a link. False when no prefix is it.
bool namesBelowByIdentity(const std::vector<std::string>& pathNames, const struct stat& baseInfo,
                          std::vector<std::string>* below) {
  for (std::size_t count = 1; count <= pathNames.size(); ++count) {
    const std::string prefix = "/" + joinedNames(pathNames, count);
    const OwnedFd fd(::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    // Nothing beyond a prefix that is missing or no folder can be the folder.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return false;
    if (sameObject(info, baseInfo)) {
      below->assign(pathNames.begin() + static_cast<std::ptrdiff_t>(count), pathNames.end());
      return true;
    }
  }
  return false;
}

}  // namespace

int placeBelow(const std::string& base, const std::string& path, PlaceBelow* place, std::string* why) {
  std::vector<std::string> baseNames;
  std::vector<std::string> pathNames;
  if (base.empty() || !namesOfPath(base, &baseNames) || !namesOfPath(path, &pathNames)) {
    if (why != nullptr) *why = path + " does not lie in " + base;
    return EXDEV;
  }
  const bool spelledBelow =
      pathNames.size() >= baseNames.size() && std::equal(baseNames.begin(), baseNames.end(), pathNames.begin());
  place->base.reset(::open(base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat baseInfo {};
  if (place->base.get() < 0 || ::fstat(place->base.get(), &baseInfo) != 0) {
    const int error = errno;
    // Nothing lies in a folder that is not there but what is spelled below it.
    if (error == ENOENT && !spelledBelow) {
      if (why != nullptr) *why = path + " does not lie in " + base;
      return EXDEV;
    }
    if (why != nullptr) *why = callFailureText("open", base, error);
    return error;
  }
  place->names.clear();
  // Spelled below the folder's own path: its prefix is the folder itself.
  if (spelledBelow) {
    place->names.assign(pathNames.begin() + static_cast<std::ptrdiff_t>(baseNames.size()), pathNames.end());
    return 0;
  }
  if (namesBelowByIdentity(pathNames, baseInfo, &place->names)) return 0;
  if (why != nullptr) *why = path + " does not lie in " + base;
  return EXDEV;
}

int openBelow(const PlaceBelow& place, const std::string& base, const std::string& path, int flags,
              std::string* why, BelowLookup lookup) {
  if (place.names.empty()) {
    const int fd = ::openat(place.base.get(), ".", flags);
    const int error = errno;
    return fd >= 0 ? fd : refusedBelow(error, callFailureText("open", path, error), why);
  }
  if (lookup == BelowLookup::Kernel) {
    const int fd = openBelowByKernel(place.base.get(), joinedNames(place.names, place.names.size()), flags);
    const int error = errno;
    if (fd >= 0) return fd;
    if (!walkAfterKernel(error)) return refusedBelow(error, callFailureText("openat2", path, error), why);
  }
  return walkBelow(place.base.get(), base, place.names, path, flags, why);
}

int openOwnFileBelow(const std::string& base, const std::string& path, std::string* why, struct stat* info,
                     BelowLookup lookup) {
  PlaceBelow place;
  const int placed = placeBelow(base, path, &place, why);
  if (placed == EXDEV) return openOwnFileToRead(path, why, info);
  if (placed != 0) return refusedBelow(placed, why != nullptr ? *why : std::string(), why);
  if (place.names.empty()) return refusedBelow(EISDIR, path + " names no file below " + base, why);
  const int fd = openBelow(place, base, path, kOwnFileReadFlags, why, lookup);
  return fd < 0 ? -1 : acceptOwnFileToRead(fd, path, why, info);
}

}  // namespace platform
