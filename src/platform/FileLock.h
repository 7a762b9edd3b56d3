#pragma once
// An advisory whole-file lock (flock) held through an open descriptor. The core service holds a
// shared one on its own executable for its whole life; the update loader takes an exclusive one
// before a package may replace files, so an update never runs under a live service, whatever the
// service's port or user. The kernel drops the lock with the last descriptor, even after a crash.

#include <string>

namespace platform {

class FileLock {
 public:
  enum Mode { Shared, Exclusive };

  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens the path read-only and takes the lock without waiting: 0, EWOULDBLOCK when a conflicting
  // lock is held through another open of the file, or the errno of open/flock. Locking again while
  // held gives the old lock back first.
  int tryLock(const std::string& path, Mode mode);
  // Opens, creating it when missing (mode 0600), a file that only this user may open, and takes the
  // lock without waiting: 0, EWOULDBLOCK when held through another open, EPERM when the path is not a
  // regular file of this user closed to everyone else, ELOOP for a symbolic link, or the errno of
  // open/flock.
  int tryLockOwnFile(const std::string& path, Mode mode);
  void unlock();
  bool held() const { return fd_ >= 0; }

  // Whether programs started from now on inherit the lock, and so keep it after this process ends;
  // 0 or errno (EBADF when nothing is held).
  int setInheritable(bool inheritable);

 private:
  // Takes the lock through the open descriptor, which it then keeps or closes.
  int lockDescriptor(int fd, const std::string& path, Mode mode);

  int fd_ = -1;
};

// Sets or clears close-on-exec on a descriptor; 0 or errno.
int setDescriptorInheritable(int fd, bool inheritable);

}  // namespace platform
