#include "platform/NamedMutex.h"

#include "platform/FileLock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/FailureLog.h"

namespace platform {
namespace {

// Fills an abstract address ("\0" + text, no terminator); false when the text does not fit.
bool abstractAddress(const std::string& name, sockaddr_un* address, socklen_t* length) {
  const std::string text = "plimo-mutex." + std::to_string(::geteuid()) + "." + name;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (text.size() + 1 > sizeof address->sun_path) return false;
  std::memcpy(address->sun_path + 1, text.data(), text.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  return true;
}

}  // namespace

NamedMutex::NamedMutex(std::string name) : name_(std::move(name)) {}

NamedMutex::~NamedMutex() { release(); }

NamedMutex::Result NamedMutex::acquire() {
  if (fd_ >= 0) return Acquired;
  sockaddr_un address;
  socklen_t length = 0;
  if (!abstractAddress(name_, &address, &length)) {
    errno = ENAMETOOLONG;
    return Failed;
  }
  // CLOEXEC: a program we start must not inherit, and so keep, the name.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logCallFailure("socket", name_, errno);
    return Failed;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    // A name in use is the answer the caller asks for, not a failure.
    if (error != EADDRINUSE) logCallFailure("bind", name_, error);
    ::close(fd);
    errno = error;
    return error == EADDRINUSE ? AlreadyExists : Failed;
  }
  // Listening lets exists() probe by connecting, which never takes the name itself.
  if (::listen(fd, 1) != 0) {
    const int error = errno;
    logCallFailure("listen", name_, error);
    ::close(fd);
    errno = error;
    return Failed;
  }
  fd_ = fd;
  return Acquired;
}

void NamedMutex::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

int NamedMutex::setInheritable(bool inheritable) { return setDescriptorInheritable(fd_, inheritable); }

bool NamedMutex::exists(const std::string& name) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!abstractAddress(name, &address, &length)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A holder accepts nothing: a connection is queued (or, with the queue full, EAGAIN), while a
  // free name refuses it.
  const bool held = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EAGAIN;
  ::close(fd);
  return held;
}

}  // namespace platform
