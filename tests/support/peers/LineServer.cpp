/*
 * Listens on a kernel-chosen loopback port and runs the test's script once for each accepted
 * connection, either on the accept thread or on a new thread per connection. A pipe carries the
 * stop signal: the destructor writes one byte into it, and every poll in the accept loop and in
 * LineConnection watches its read end, so blocked sends, reads and stalls all return and the
 * threads can be joined. Lines read on any connection go into that connection's own list and,
 * under the server's mutex, into the server-wide list that received() copies. SilentListener
 * shares the listening routine; LineClient is a plain blocking client.
 */
#include "support/peers/LineServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testpeers {
namespace {

// Binding to port 0 lets the kernel pick a free port, which getsockname then writes back into
// port. The receive buffer is set before listen so accepted sockets inherit it. On any failure the
// socket is closed and the function throws.
int listenLoopback(int receiveBuffer, std::uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// Each chunk waits up to 30 s for room while also watching the stop pipe. MSG_DONTWAIT keeps a
// partial write from blocking, and MSG_NOSIGNAL turns a closed peer into a failed send instead of
// a SIGPIPE.
bool LineConnection::send(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A client that stops reading must not hold the server past its stop.
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, 30000) <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A would-block or an interrupt goes back to poll instead of failing.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// With evenWhenStopping, data or a hangup still waiting on the socket wins over the stop byte, so
// lines already sent are not lost. Without it, the stop wins: if both are ready, the result is
// false. A timeout or a poll error also gives false.
bool LineConnection::waitReadable(int timeoutMs, bool evenWhenStopping) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) <= 0) return false;
  if (evenWhenStopping && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
  return (fds[1].revents & POLLIN) == 0;
}

// Either LF or CR LF ends a line, and a trailing CR is dropped. For example, a buffer of "A1
// NOOP\r\nA2" returns "A1 NOOP" and keeps "A2" for the next call.
bool LineConnection::readLine(std::string& line) {
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buffer_.erase(0, end + 1);
      received_.push_back(line);
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.push_back(line);
      return true;
    }
    // What the client sent before the test ended is still read: the test may end as its last line arrives.
    if (!waitReadable(30000, true)) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero means the peer closed. A partial line left in buffer_ is not returned here, but
    // takeBuffered still yields it.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Passing false makes the stop signal end the loop at once, even while the peer still sends. 30 s
// of silence also ends it.
void LineConnection::drain() {
  char chunk[65536];
  while (waitReadable(30000, false) && ::recv(fd_, chunk, sizeof chunk, 0) > 0) {
  }
}

// Waits with no timeout. Only the stop byte ends the wait, and the socket is never read meanwhile.
void LineConnection::stall() {
  pollfd stop{stopFd_, POLLIN, 0};
  ::poll(&stop, 1, -1);
}

LineServer::LineServer(Script script, int receiveBuffer, Serving serving)
    : script_(std::move(script)), serving_(serving) {
  listenFd_ = listenLoopback(receiveBuffer, port_, 16);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The thread starts last, so run() sees the listening socket and the pipe already set.
  thread_ = std::thread([this] { run(); });
}

LineServer::~LineServer() {
  // The byte is never read, so the pipe stays readable and this single write wakes the accept loop
  // and every connection's polls. The accept thread is joined first, so connectionThreads_ no
  // longer grows while it is walked.
  const char stop = 's';
  (void)!::write(stopPipe_[1], &stop, 1);
  thread_.join();
  for (std::thread& connection : connectionThreads_) connection.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void LineServer::run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // A poll error or the stop signal ends accepting for good.
    if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // In OneAtATime mode, a second client waits in the listen backlog until the current script
    // returns.
    if (serving_ == Serving::Concurrently) {
      connectionThreads_.emplace_back([this, fd] { serveConnection(fd); });
    } else {
      serveConnection(fd);
    }
  }
}

// The socket is closed here whether the script returns or throws.
void LineServer::serveConnection(int fd) {
  LineConnection connection(fd, stopPipe_[0], mutex_, received_);
  try {
    script_(connection);
  } catch (...) {
    // A failing script only ends its connection; the test sees what the client got.
  }
  ::close(fd);
}

std::vector<std::string> LineServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// A backlog of 1 and no accept: connections complete in the kernel queue and then never hear
// anything.
SilentListener::SilentListener() { fd_ = listenLoopback(0, port_, 1); }

SilentListener::~SilentListener() { ::close(fd_); }

// The socket is blocking. If socket or connect fails, fd_ stays -1, which ok() reports.
LineClient::LineClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

LineClient::~LineClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineClient::send(const std::string& text) {
  return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Unlike LineConnection, only CR LF ends a line here, and recv blocks with no timeout.
bool LineClient::readLine(std::string& line) {
  for (;;) {
    const std::size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return true;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace testpeers
