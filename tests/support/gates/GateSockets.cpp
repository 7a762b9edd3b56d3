/*
 * Opens client TCP sockets to the loopback address and sends text on them, for the gates' upstream
 * logins and their connections to the key server.
 */
#include "support/gates/GateSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace authtest {

int connectLoopback(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the socket out of programs spawned later.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool sendText(int fd, const std::string& text) {
  // MSG_NOSIGNAL makes a closed peer give false instead of raising SIGPIPE; the result is true
  // only when this one send call takes every byte.
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

}  // namespace authtest
