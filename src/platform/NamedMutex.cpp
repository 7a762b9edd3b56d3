#include "platform/NamedMutex.h"

#include "platform/FileLock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/FailureLog.h"

namespace platform {
namespace {

constexpr int kQueueLength = 128;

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

// The uid of the process that listens on the name, read from the credentials the kernel keeps for
// the listening socket; nothing when no connection can be made (a name bound without listening, a
// full queue). The holder never accepts: the connection waits in its queue until closed here.
std::optional<uid_t> listenerUid(const sockaddr_un& address, socklen_t length) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  std::optional<uid_t> uid;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) uid = credentials.uid;
  }
  ::close(fd);
  return uid;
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
    if (error != EADDRINUSE) {
      errno = error;
      return Failed;
    }
    // Any local user can bind any abstract name: only a holder of our own user is one of us.
    const std::optional<uid_t> holder = listenerUid(address, length);
    if (holder && *holder == ::geteuid()) return AlreadyExists;
    logFailure("mutex " + name_ + " is held by " +
               (holder ? "a process of uid " + std::to_string(*holder) : std::string("an unidentified process")) +
               ", not by this user (uid " + std::to_string(::geteuid()) + "): not counted as a holder");
    errno = EADDRINUSE;
    return HeldElsewhere;
  }
  // Listening lets exists() probe by connecting, which never takes the name itself. Every probe
  // waits in the queue until this holder ends, so the queue is long.
  if (::listen(fd, kQueueLength) != 0) {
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
