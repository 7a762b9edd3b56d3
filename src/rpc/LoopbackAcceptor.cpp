#include "rpc/LoopbackAcceptor.h"

#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "platform/OwnedFd.h"
#include "platform/TcpPeer.h"
#include "rpc/RefusalLog.h"
#include "runtime/Logger.h"

namespace rpc_transport {
namespace {

using platform::OwnedFd;

// A flood of connections must not keep serve() from seeing stop() or the summary's time.
constexpr int kAcceptsPerWake = 256;
// Out of descriptors, a waiting connection stays queued: looking again at once would spin.
constexpr std::chrono::milliseconds kStarvedPause{100};
// As on the connections of gRPC's own listeners: a caller that stops reading (a stopped front end)
// loses its connection once sent data has waited this long, which ends the writes it holds up.
constexpr int kUserTimeoutMs = 20000;

std::string failure(const char* call, const platform::TcpEndpoint& end, int error) {
  return std::string(call) + "(" + platform::endpointText(end) + ") failed: " + std::strerror(error);
}

// The loopback addresses "localhost" names here, each once, in the resolver's order.
std::vector<platform::TcpEndpoint> localhostEnds(unsigned port, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo("localhost", nullptr, &hints, &found);
  if (error != 0) {
    *why = std::string("getaddrinfo(localhost) failed: ") + ::gai_strerror(error);
    return {};
  }
  std::vector<platform::TcpEndpoint> ends;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::optional<platform::TcpEndpoint> end = platform::endpointOf(entry->ai_addr);
    // Only loopback is ever served, whatever the hosts file says.
    if (!end || !platform::isLoopback(end->address)) continue;
    end->port = port;
    if (std::find(ends.begin(), ends.end(), *end) == ends.end()) ends.push_back(*end);
  }
  ::freeaddrinfo(found);
  if (ends.empty()) *why = "localhost names no loopback address";
  return ends;
}

// A listening socket on `end`; -1 when it cannot be had, with the reason in `why` and the call's
// error in `error`.
int listenOn(const platform::TcpEndpoint& end, std::string* why, int* error) {
  sockaddr_storage address{};
  const socklen_t size = platform::socketAddressOf(end, &address);
  const auto fail = [&](const char* call) {
    *error = errno;
    *why = failure(call, end, *error);
    return -1;
  };
  OwnedFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail("socket");
  const int one = 1;
  // As gRPC's own listeners: a restarted service binds its port while old connections wait out
  // TIME_WAIT; no SO_REUSEPORT, so a second listener on a busy port fails instead of sharing it.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail("setsockopt(SO_REUSEADDR)");
  }
  if (address.ss_family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return fail("setsockopt(IPV6_V6ONLY)");
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) return fail("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen");
  return fd.release();
}

unsigned boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  const std::optional<platform::TcpEndpoint> end = platform::endpointOf(reinterpret_cast<const sockaddr*>(&address));
  return end ? end->port : 0;
}

void logRefusal(const std::optional<platform::TcpConnection>& connection, std::optional<uid_t> owner, uid_t self) {
  if (!rpc_guard::admitRefusalLine(owner)) return;
  const std::string caller = connection ? platform::endpointText(connection->remote) : "an unknown end";
  if (owner) {
    LOG_WARN("connection from %s refused: the caller runs as uid %u, this service as uid %u", caller.c_str(),
             static_cast<unsigned>(*owner), static_cast<unsigned>(self));
  } else {
    LOG_WARN("connection from %s refused: the caller's socket is not found (or is not one user's)", caller.c_str());
  }
}

void setConnectionOption(int fd, int option, const char* name, int value, const platform::TcpConnection& connection) {
  if (::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) != 0) {
    LOG_WARN("setsockopt(%s) of the connection from %s failed: %s", name,
             platform::endpointText(connection.remote).c_str(), std::strerror(errno));
  }
}

// The connection goes to the server when its caller is this service's user; otherwise it is closed
// before anything of it is read.
void handOverOrClose(OwnedFd accepted, grpc::Server& server) {
  // On loopback the caller's socket is established before the connection can be accepted (its end
  // has the server's SYN-ACK before this end has the last ACK), so its owner is there to be found;
  // a caller already gone is refused like an unknown one.
  const std::optional<platform::TcpConnection> connection = platform::tcpConnectionOf(accepted.get());
  const std::optional<uid_t> owner = connection ? platform::tcpCallerOwner(*connection) : std::nullopt;
  const uid_t self = ::geteuid();
  if (owner && *owner == self) {
    const int one = 1;
    setConnectionOption(accepted.get(), TCP_NODELAY, "TCP_NODELAY", one, *connection);
    setConnectionOption(accepted.get(), TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT", kUserTimeoutMs, *connection);
    // From here the server owns the descriptor and closes it with the connection.
    grpc::AddInsecureChannelFromFd(&server, accepted.release());
    return;
  }
  // Closed with a reset: nothing the caller sent is read, and a flood of refused connections leaves
  // none of them waiting out TIME_WAIT on this side.
  const linger reset{1, 0};
  ::setsockopt(accepted.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(accepted.release());
  logRefusal(connection, owner, self);
}

int pollTimeout(const std::optional<rpc_guard::RefusalLogLimit::Clock::time_point>& due) {
  if (!due) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - rpc_guard::RefusalLogLimit::Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

}  // namespace

std::unique_ptr<LoopbackAcceptor> LoopbackAcceptor::listen(const platform::LoopbackListenAddress& address,
                                                           std::string* why) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  std::vector<platform::TcpEndpoint> ends;
  if (address.anyLoopback) {
    ends = localhostEnds(address.port, why);
  } else {
    ends.push_back(platform::TcpEndpoint{address.address, address.port});
  }
  if (ends.empty()) return nullptr;
  std::vector<OwnedFd> listeners;
  unsigned port = address.port;
  for (platform::TcpEndpoint& end : ends) {
    // With port 0 every address takes the port the kernel chose for the first.
    if (port != 0) end.port = port;
    std::string failed;
    int error = 0;
    const int fd = listenOn(end, &failed, &error);
    // A machine without IPv6 (or IPv4) still serves "localhost" on the family it has.
    if (fd < 0 && address.anyLoopback && (error == EAFNOSUPPORT || error == EADDRNOTAVAIL)) {
      LOG_WARN("%s; localhost is served on its other addresses", failed.c_str());
      *why = failed;
      continue;
    }
    if (fd < 0) {
      *why = failed;
      return nullptr;
    }
    listeners.emplace_back(fd);
    if (port == 0) port = boundPort(fd);
  }
  if (listeners.empty()) return nullptr;  // `why` tells the last failure
  OwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    *why = std::string("eventfd failed: ") + std::strerror(errno);
    return nullptr;
  }
  std::vector<int> fds;
  for (OwnedFd& listener : listeners) fds.push_back(listener.release());
  return std::unique_ptr<LoopbackAcceptor>(new LoopbackAcceptor(std::move(fds), wake.release(), port));
}

LoopbackAcceptor::LoopbackAcceptor(std::vector<int> listeners, int wake, unsigned port)
    : listeners_(std::move(listeners)), wake_(wake), port_(port) {}

LoopbackAcceptor::~LoopbackAcceptor() {
  for (const int fd : listeners_) ::close(fd);
  ::close(wake_);
}

void LoopbackAcceptor::stop() {
  const std::uint64_t one = 1;
  // Only fails when the counter is full, and then it is set already.
  const ssize_t written = ::write(wake_, &one, sizeof one);
  (void)written;
}

void LoopbackAcceptor::serve(grpc::Server& server) {
  std::vector<pollfd> watched;
  for (const int fd : listeners_) watched.push_back(pollfd{fd, POLLIN, 0});
  watched.push_back(pollfd{wake_, POLLIN, 0});
  for (;;) {
    const int timeout = pollTimeout(rpc_guard::logDueRefusalSummary());
    if (::poll(watched.data(), watched.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("poll of the RPC listening sockets failed: %s", std::strerror(errno));
      std::this_thread::sleep_for(kStarvedPause);
      continue;
    }
    if (watched.back().revents != 0) return;
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
      if (watched[i].revents != 0) acceptAll(listeners_[i], server);
    }
  }
}

void LoopbackAcceptor::acceptAll(int listener, grpc::Server& server) {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    // Non-blocking from the start, as the server's transport needs it.
    OwnedFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (accepted.get() < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        if (!starved_) LOG_ERROR("accept on the RPC port %u failed: %s", port_, std::strerror(error));
        starved_ = true;
        std::this_thread::sleep_for(kStarvedPause);
        return;
      }
      continue;  // the caller gave up meanwhile, or the like: the next one
    }
    starved_ = false;
    handOverOrClose(std::move(accepted), server);
  }
}

}  // namespace rpc_transport
