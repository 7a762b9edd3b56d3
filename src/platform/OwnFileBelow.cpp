#include "platform/OwnFileBelow.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// The names of `path` below `base`, when `path` lies below it; false otherwise.
bool namesBelow(const std::string& base, const std::string& path, std::vector<std::string>* below) {
  std::vector<std::string> baseNames;
  std::vector<std::string> pathNames;
  if (base.empty() || !namesOfPath(base, &baseNames) || !namesOfPath(path, &pathNames)) return false;
  if (pathNames.size() <= baseNames.size()) return false;
  for (std::size_t index = 0; index < baseNames.size(); ++index) {
    if (baseNames[index] != pathNames[index]) return false;
  }
  below->assign(pathNames.begin() + static_cast<std::ptrdiff_t>(baseNames.size()), pathNames.end());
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
// the file in reports. The file, opened to read without waiting, or -1 with errno and `why`.
int walkBelow(int baseFd, const std::string& base, const std::vector<std::string>& names, const std::string& path,
              std::string* why) {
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
    const int flags = last ? kOwnFileReadFlags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(current(), name.c_str(), flags);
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

// One openat2(2) of `relative` below the folder open on `baseFd`: the file, or -1 with errno.
int openBelowByKernel(int baseFd, const std::string& relative) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(kOwnFileReadFlags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  return static_cast<int>(::syscall(SYS_openat2, baseFd, relative.c_str(), &how, sizeof how));
}

// Whether openat2 failing with `error` leaves the answer to the walk: the kernel refused the call
// itself, or the walk says better which link or way out was refused (and finds a rename's end).
bool walkAfterKernel(int error) {
  return error == ENOSYS || error == EPERM || error == ELOOP || error == EXDEV || error == EAGAIN;
}

}  // namespace

int openOwnFileBelow(const std::string& base, const std::string& path, std::string* why, struct stat* info,
                     BelowLookup lookup) {
  std::vector<std::string> names;
  if (!namesBelow(base, path, &names)) return openOwnFileToRead(path, why, info);
  const OwnedFd baseFd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (baseFd.get() < 0) {
    const int error = errno;
    return refusedBelow(error, callFailureText("open", base, error), why);
  }
  int fd = -1;
  if (lookup == BelowLookup::Kernel) {
    fd = openBelowByKernel(baseFd.get(), joinedNames(names, names.size()));
    const int error = errno;
    if (fd < 0 && !walkAfterKernel(error)) return refusedBelow(error, callFailureText("openat2", path, error), why);
  }
  if (fd < 0) fd = walkBelow(baseFd.get(), base, names, path, why);
  return fd < 0 ? -1 : acceptOwnFileToRead(fd, path, why, info);
}

}  // namespace platform
