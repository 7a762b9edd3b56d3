/*
 * Holds an advisory flock lock through a descriptor the object opens itself. tryLock and
 * tryLockOwnFile each first give up any lock already held, then open the path and pass the
 * descriptor to lockDescriptor, which keeps it as fd_ on success or closes it. The lock lasts
 * exactly as long as fd_ stays open, and unlock closes it.
 */
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/FailureLog.h"
#include "platform/OwnPath.h"

namespace platform {

int setDescriptorInheritable(int fd, bool inheritable) {
  if (fd < 0) return EBADF;
  const int flags = ::fcntl(fd, F_GETFD);
  // Example: flags FD_CLOEXEC with inheritable true gives wanted 0, so F_SETFD runs; when wanted
  // equals flags the second call is skipped.
  const int wanted = inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
  if (flags < 0 || (wanted != flags && ::fcntl(fd, F_SETFD, wanted) != 0)) {
    const int error = errno;
    logCallFailure("fcntl", std::to_string(fd), error);
    return error;
  }
  return 0;
}

FileLock::~FileLock() { unlock(); }

int FileLock::tryLock(const std::string& path, Mode mode) {
  unlock();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    logCallFailure("open", path, error);
    return error;
  }
  return lockDescriptor(fd, path, mode);
}

int FileLock::tryLockOwnFile(const std::string& path, Mode mode) {
  unlock();
  // Never through a link, and never a file that another user made: such a file could be locked
  // by that user as well.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    logCallFailure("open", path, error);
    return error;
  }
  struct stat info {};
  std::string why;
  int error = checkOwnDescriptor(fd, path, S_IFREG, &why, &info);
  // 077 masks the group and other bits: an existing file of mode 0644 leaves 044 and is refused,
  // since O_CREAT's 0600 applies only to a newly made file.
  if (error == 0 && (info.st_mode & 077) != 0) {
    why = path + " may be opened by users other than its owner";
    error = EPERM;
  }
  if (error != 0) {
    logFailure("lock file refused: " + why);
    ::close(fd);
    return error;
  }
  return lockDescriptor(fd, path, mode);
}

int FileLock::lockDescriptor(int fd, const std::string& path, Mode mode) {
  if (::flock(fd, (mode == Shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    const int error = errno;
    // A lock held elsewhere is the answer the caller asks for, not a failure.
    if (error != EWOULDBLOCK) logCallFailure("flock", path, error);
    ::close(fd);
    // Both spellings of a held lock come back as EWOULDBLOCK, as the header promises.
    return error == EAGAIN ? EWOULDBLOCK : error;
  }
  // Only here does the object take the descriptor over; each failure path above closes it instead.
  fd_ = fd;
  return 0;
}

void FileLock::unlock() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

int FileLock::setInheritable(bool inheritable) { return setDescriptorInheritable(fd_, inheritable); }

}  // namespace platform
