#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/FailureLog.h"

namespace platform {

int setDescriptorInheritable(int fd, bool inheritable) {
  if (fd < 0) return EBADF;
  const int flags = ::fcntl(fd, F_GETFD);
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
  if (::flock(fd, (mode == Shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    const int error = errno;
    // A lock held elsewhere is the answer the caller asks for, not a failure.
    if (error != EWOULDBLOCK) logCallFailure("flock", path, error);
    ::close(fd);
    return error == EAGAIN ? EWOULDBLOCK : error;
  }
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
