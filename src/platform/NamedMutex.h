#pragma once
// A named, process-wide mutex shared by the service and the launcher: an abstract-namespace Unix
// socket named after the mutex, bound for as long as the object holds it. "Address in use" means
// another process holds the name. It leaves no file behind and the kernel frees it when the holder
// dies, even on a crash. Names are per user, as a Windows session-local mutex is.

#include <string>

namespace platform {

class NamedMutex {
 public:
  enum Result { Acquired = 0, AlreadyExists = 1, Failed = -1, HeldElsewhere = 2 };

  explicit NamedMutex(std::string name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the name for this object. AlreadyExists when another process of this user holds it (this
  // object then holds nothing); HeldElsewhere when the name is bound by a process of another user,
  // or by one that cannot be identified (logged; this object holds nothing and the name does not
  // stand for a running holder); Failed on any other error (errno is kept). Calling it again while
  // held returns Acquired.
  Result acquire();
  // Gives the name back; harmless when not held.
  void release();
  bool held() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  // Whether programs started from now on inherit the name, and so keep it after this process
  // ends; 0 or errno (EBADF when not held).
  int setInheritable(bool inheritable);

  // Whether some process holds the name now (the launcher's probe). It never takes the name, so a
  // probe cannot make a starting holder fail.
  static bool exists(const std::string& name);

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace platform
