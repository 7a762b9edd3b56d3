/*
 * Writes to caller-named paths only after mayReplaceAt has inspected what sits at the last
 * component without following links. writeCallerFile runs that check first and then hands the data
 * to FileUtil::writeFile. Refusals are logged with the caller's path, and the write returns -1000.
 */
#include "runtime/CallerFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FailureLog.h"
#include "runtime/FileUtil.h"

namespace caller_file {
namespace {

constexpr int kCannotWrite = -1000;

using platform::logCallFailure;
using platform::logFailure;

}  // namespace

int writeCallerFile(const std::string& path, const void* data, std::size_t length) {
  if (!mayReplaceAt(AT_FDCWD, path, path)) return kCannotWrite;
  // The replacement is a rename, which never follows a link either: one planted after this check
  // is replaced, its target untouched.
  return FileUtil::writeFile(path, data, length);
}

bool mayReplaceAt(int folderFd, const std::string& name, const std::string& shown) {
  // With O_PATH and O_NOFOLLOW, a symbolic link is opened as the link itself, so fstat reports it
  // as a link and the check below refuses it.
  const int fd = ::openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Nothing there yet: creating a new file is allowed.
    if (errno == ENOENT) return true;
    logCallFailure("open", shown, errno);
    return false;
  }
  struct stat info {};
  const bool known = ::fstat(fd, &info) == 0;
  // Saved before close, which could overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!known) {
    logCallFailure("fstat", shown, error);
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    logCallFailure("open", shown, ELOOP);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    logFailure("open(" + shown + ") refused: not a regular file");
    return false;
  }
  return true;
}

}  // namespace caller_file
