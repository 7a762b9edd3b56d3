#include "rpc/RpcExceptionGuard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "platform/TcpPeer.h"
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

bool callerIsServiceUser(const std::string& peer) {
  const std::optional<platform::LoopbackListenAddress> listener = servedAddress();
  const std::optional<platform::TcpEndpoint> caller = platform::parseRpcPeer(peer);
  const uid_t self = ::geteuid();
  if (!listener || !caller) {
    LOG_WARN("RPC from %s refused: not a TCP caller of the served address", peer.c_str());
    return false;
  }
  const std::optional<uid_t> owner = platform::tcpSocketOwner(*caller, *listener);
  if (!owner) {
    LOG_WARN("RPC from %s refused: the caller's socket is not found (or is not one user's)", peer.c_str());
    return false;
  }
  if (*owner != self) {
    LOG_WARN("RPC from %s refused: the caller runs as uid %u, this service as uid %u", peer.c_str(),
             static_cast<unsigned>(*owner), static_cast<unsigned>(self));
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
