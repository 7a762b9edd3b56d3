/*
 * Provides the socket and TLS line I/O of the authentication library. connectServer resolves an
 * IPv4 address and connects without blocking within a 5 s bound, then hands back a blocking
 * socket. Plain sends and reads poll before each send or recv and shut the socket down on failure
 * or time-out, so later I/O on it fails at once. TLS sends and reads run under NonBlockingScope
 * and wait as SSL_get_error asks. TlsConnection::open sets up a verifying client context and runs
 * the handshake against one deadline. LineChannel picks the TLS path when it holds an SSL object
 * and the plain socket otherwise.
 */
#include "protocol/auth/AuthLine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "protocol/auth/AuthReply.h"

namespace plimoauth {

namespace {

using Clock = std::chrono::steady_clock;

// A negative time-out becomes -1, which poll takes as no bound; for example 5 s gives 5000 ms.
int millisecondsOf(int seconds) { return seconds < 0 ? -1 : seconds * 1000; }

// Waits for the events; true when they came, false on time-out or failure (EINTR is waited again).
bool waitFor(int fd, short events, int timeoutMs) {
  // The deadline is fixed once, so retries after EINTR share one bound instead of each starting a
  // new one.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int left = -1;
    if (timeoutMs >= 0) {
      left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      // Once the deadline has passed, poll only checks readiness without waiting.
      if (left < 0) left = 0;
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, left);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Returns false when either fcntl call fails.
bool setBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// Waits as the TLS layer asks; false on time-out or another failure.
bool waitForTls(SSL* ssl, int result, int timeoutMs) {
  // WANT_READ and WANT_WRITE wait on the socket. Any other error, such as a closed connection or a
  // protocol failure, returns false so the calling loop stops.
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_WANT_READ) return waitFor(SSL_get_fd(ssl), POLLIN, timeoutMs);
  if (error == SSL_ERROR_WANT_WRITE) return waitFor(SSL_get_fd(ssl), POLLOUT, timeoutMs);
  return false;
}

// A caller's TLS connection may sit on a blocking socket, where a read would wait for ever (TLS records
// other than data, such as session tickets, wake the socket too): its I/O runs non-blocking, each wait
// bounded, and the socket's mode is given back afterwards.
class NonBlockingScope {
 public:
  // Only a blocking socket is switched; when F_GETFL fails (flags_ < 0), neither the constructor
  // nor the destructor touches the socket.
  explicit NonBlockingScope(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL, 0)) {
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  // The original flags are restored only when this scope changed them, so a socket that was
  // already non-blocking stays so.
  ~NonBlockingScope() {
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

 private:
  int fd_;
  int flags_;
};

}  // namespace

// call_once makes concurrent first callers run the OpenSSL initialisation exactly once.
void initTlsOnce() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

int connectServer(const std::string& host, int port) {
  if (port <= 0 || port > 65535) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    ::close(fd);
    return -1;
  }
  // The address is copied out before the list is freed; the port is set afterwards because no
  // service was passed to getaddrinfo.
  sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!setBlocking(fd, false)) {
    ::close(fd);
    return -1;
  }
  // An immediate success leaves started at 0. On EINPROGRESS the socket is waited for writability
  // up to 5000 ms, and SO_ERROR then decides the outcome. Any other errno, or a time-out, leaves
  // started non-zero.
  int started = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (started != 0 && errno == EINPROGRESS && waitFor(fd, POLLOUT, kConnectTimeoutSeconds * 1000)) {
    int error = 0;
    socklen_t length = sizeof error;
    started = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 ? 0 : -1;
  }
  // The caller always gets a blocking socket; failing to restore blocking mode also closes it.
  if (started != 0 || !setBlocking(fd, true)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void closeSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

// Each round waits for writability with the full bound. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE.
int sendAll(int fd, const std::string& data, int timeoutSeconds) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (!waitFor(fd, POLLOUT, millisecondsOf(timeoutSeconds))) {
      ::shutdown(fd, SHUT_RDWR);
      return -1;
    }
    const ssize_t wrote = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    // A send of zero bytes counts as a failure, as a negative one does.
    if (wrote <= 0) {
      ::shutdown(fd, SHUT_RDWR);
      return -1;
    }
    sent += static_cast<std::size_t>(wrote);
  }
  return 0;
}

// One byte per recv, so nothing after the LF is taken from the socket and the next reply stays
// there. CR is dropped anywhere in the line.
std::string readLine(int fd, int timeoutSeconds) {
  std::string line;
  for (;;) {
    // The bound applies to each byte, not the whole line; a line reaching kMaxReplyLine characters
    // ends the read as a failure does.
    if (line.size() >= kMaxReplyLine || !waitFor(fd, POLLIN, millisecondsOf(timeoutSeconds))) break;
    char c;
    const ssize_t got = ::recv(fd, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (c == '\n') return line;
    if (c != '\r') line += c;
  }
  ::shutdown(fd, SHUT_RDWR);
  return line;
}

// The line read is discarded; a failure still shuts the socket down inside readLine.
void skipLine(int fd, int timeoutSeconds) { readLine(fd, timeoutSeconds); }

int sslSendAll(SSL* ssl, const std::string& data, int timeoutSeconds) {
  const NonBlockingScope nonBlocking(SSL_get_fd(ssl));
  std::size_t sent = 0;
  while (sent < data.size()) {
    const int wrote = SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent));
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
      continue;
    }
    // A failed wait returns -1 without shutting the socket down, unlike sendAll.
    if (!waitForTls(ssl, wrote, millisecondsOf(timeoutSeconds))) return -1;
  }
  return 0;
}

// Unlike readLine, CR stays in the line, and a time-out returns the partial line without shutting
// anything down.
std::string sslReadLine(SSL* ssl, int timeoutSeconds) {
  const NonBlockingScope nonBlocking(SSL_get_fd(ssl));
  std::string line;
  while (line.size() < kMaxReplyLine) {
    char c;
    const int got = SSL_read(ssl, &c, 1);
    if (got == 1) {
      if (c == '\n') break;
      line += c;
      continue;
    }
    if (!waitForTls(ssl, got, millisecondsOf(timeoutSeconds))) break;
  }
  return line;
}

// Returns -1 before a context or SSL object exists, and -2027 for unloadable trust roots, a failed
// or late handshake, or a failed verification. On any failure the objects made so far are freed
// when `made` goes out of scope, and `connection` is left untouched.
int TlsConnection::open(int fd, const std::string& host, const std::string& caFile, int timeoutSeconds,
                        std::unique_ptr<TlsConnection>& connection) {
  initTlsOnce();
  std::unique_ptr<TlsConnection> made(new TlsConnection());
  made->context_ = SSL_CTX_new(TLS_client_method());
  if (made->context_ == nullptr) return -1;
  // With SSL_VERIFY_PEER and no callback, the handshake itself fails on a certificate that does
  // not verify. An empty caFile falls back to the system's default trust paths.
  SSL_CTX_set_verify(made->context_, SSL_VERIFY_PEER, nullptr);
  const int trusted = caFile.empty() ? SSL_CTX_set_default_verify_paths(made->context_)
                                     : SSL_CTX_load_verify_locations(made->context_, caFile.c_str(), nullptr);
  if (trusted != 1) {
    std::printf("SSL_connect error %d\n", -1);
    return kErrNoConnection;
  }
  made->ssl_ = SSL_new(made->context_);
  if (made->ssl_ == nullptr) return -1;
  SSL_set_fd(made->ssl_, fd);
  // SNI sends the host name; SSL_set1_host makes verification also require that the certificate
  // match it.
  SSL_set_tlsext_host_name(made->ssl_, host.c_str());
  SSL_set1_host(made->ssl_, host.c_str());
  // The handshake runs non-blocking so that it ends within the bound whatever the peer does.
  setBlocking(fd, false);
  // timeoutSeconds bounds the whole handshake; for example 5 gives 5000 ms shared by all rounds.
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    const int result = SSL_connect(made->ssl_);
    if (result == 1) break;
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0 || !waitForTls(made->ssl_, result, left)) {
      std::printf("SSL_connect error %d\n", SSL_get_error(made->ssl_, result));
      return kErrNoConnection;
    }
  }
  // Checks that a certificate was presented and that its verification result is X509_V_OK.
  if (SSL_get_verify_result(made->ssl_) != X509_V_OK || SSL_get0_peer_certificate(made->ssl_) == nullptr) {
    std::printf("SSL_connect error %d\n", static_cast<int>(SSL_get_verify_result(made->ssl_)));
    return kErrNoConnection;
  }
  connection = std::move(made);
  return kAuthOk;
}

// The SSL object is freed before its context; the socket is not closed here and stays the
// caller's, for closeSocket.
TlsConnection::~TlsConnection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
}

// A non-null ssl selects the TLS path; fd is then unused.
int LineChannel::sendLine(const std::string& line) const {
  return ssl != nullptr ? sslSendAll(ssl, line, timeoutSeconds) : sendAll(fd, line, timeoutSeconds);
}

std::string LineChannel::readReply() const {
  return ssl != nullptr ? sslReadLine(ssl, timeoutSeconds) : readLine(fd, timeoutSeconds);
}

}  // namespace plimoauth
