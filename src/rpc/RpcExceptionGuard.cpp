#include "rpc/RpcExceptionGuard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "platform/TcpPeer.h"
#include "rpc/RefusalLog.h"
#include "runtime/Logger.h"
#include "runtime/UserPath.h"

namespace rpc_guard {
namespace {

std::mutex servedMutex;
std::optional<platform::LoopbackListenAddress> served;

std::optional<platform::LoopbackListenAddress> servedAddress() {
  std::lock_guard<std::mutex> lock(servedMutex);
  return served;
}

}  // namespace

void setServedAddress(const platform::LoopbackListenAddress& address) {
  std::lock_guard<std::mutex> lock(servedMutex);
  served = address;
}

namespace {

// The descriptor of a connection the server was handed ("fd:12"); nothing for any other peer.
std::optional<int> handedOverDescriptor(const std::string& peer) {
  static const std::string prefix = "fd:";
  if (peer.compare(0, prefix.size(), prefix) != 0 || peer.size() == prefix.size() || peer.size() > prefix.size() + 9) {
    return std::nullopt;
  }
  int fd = 0;
  for (std::size_t i = prefix.size(); i < peer.size(); ++i) {
    if (peer[i] < '0' || peer[i] > '9') return std::nullopt;
    fd = fd * 10 + (peer[i] - '0');
  }
  return fd;
}

// Logs the refusal, unless too many have been logged lately.
void refuse(const std::string& peer, std::optional<uid_t> owner, const char* reason) {
  if (!admitRefusalLine(owner)) return;
  if (owner) {
    LOG_WARN("RPC from %s refused: the caller runs as uid %u, this service as uid %u", peer.c_str(),
             static_cast<unsigned>(*owner), static_cast<unsigned>(::geteuid()));
  } else {
    LOG_WARN("RPC from %s refused: %s", peer.c_str(), reason);
  }
}

}  // namespace

bool callerIsServiceUser(const std::string& peer) {
  // The server listens on no port of its own: every connection it has was handed to it by the
  // acceptor, which names it by its descriptor. The socket behind the descriptor is asked again on
  // every call rather than trusted for having passed the acceptor: the server holds the descriptor
  // open while any call of the connection runs, so it is this call's socket, and a peer of any
  // other kind or a descriptor that is no connection to the served address is refused outright.
  const std::optional<platform::LoopbackListenAddress> listener = servedAddress();
  const std::optional<int> fd = handedOverDescriptor(peer);
  if (!listener || !fd) {
    refuse(peer, std::nullopt, "not a connection the service accepted");
    return false;
  }
  const std::optional<platform::TcpConnection> connection = platform::tcpConnectionOf(*fd);
  if (!connection || !listener->accepts(connection->local)) {
    refuse(peer, std::nullopt, "not a connection to the served address");
    return false;
  }
  const std::optional<uid_t> owner = platform::tcpCallerOwner(*connection);
  if (!owner) {
    refuse(peer, std::nullopt, "the caller's socket is not found (or is not one user's)");
    return false;
  }
  if (*owner != ::geteuid()) {
    refuse(peer, owner, "");
    return false;
  }
  return true;
}

void appendExceptionLine() noexcept {
  char line[64] = {0};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return;
  const std::size_t length = std::strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S : GRPC Exception ! \r\n", &local);
  std::string path;
  try {
    path = user_data_file(kExceptionLog);
  } catch (...) {
    return;  // no memory for the path: the line is dropped
  }
  // O_CREAT without creating the folder: with no "logs" in the user data directory nothing is written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so that concurrent failures never split each other's lines.
  const ssize_t written = ::write(fd, line, length);
  (void)written;
  ::close(fd);
}

}  // namespace rpc_guard
