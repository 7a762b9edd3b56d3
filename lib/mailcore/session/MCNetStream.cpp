/*
 * A libetpan low-level stream driver over a non-blocking TCP socket, with optional OpenSSL TLS.
 * Each stream carries a LowData on low->data; lowRead and lowWrite go through sslRetry or plain
 * recv/send, and every wait goes through awaitSocket, which bounds it by the time-out and the
 * call's deadline. Received bytes are reported to the traffic sink and then charged by admit
 * against the session's CallBounds, which tracks lines, IMAP literals and message bodies. open
 * resolves and connects, wraps the socket in a mailstream and may start TLS at once; startTLS must
 * come before any bytes are buffered. lowCancel's eventfd wakes any blocked poll from another
 * thread.
 */
#include "mailcore/session/MCNetStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "mailcore/MCConstants.h"

namespace mailcore {
namespace net {
namespace {

// Per-stream state. The low stream owns it: lowFree deletes it, and open deletes it by hand only
// when no low stream could be made.
struct LowData {
  int fd = -1;
  // An eventfd that lowCancel writes to. waitFor polls it, so a cancel wakes a wait that is
  // already blocked.
  int cancelFd = -1;
  // Atomic because lowCancel may set it from another thread while a read or write is polling.
  std::atomic<bool> cancelled{false};
  int privateDepth = 0;  // > 0: every write carries a secret, whatever libetpan's own mark says
  time_t timeoutSeconds = 30;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  TrafficSink sink = nullptr;
  void* sinkContext = nullptr;
  FreeHook freeHook = nullptr;
  void* freeContext = nullptr;
  // Shared with the session and may be null, in which case admit checks nothing.
  CallBounds* bounds = nullptr;
  // Where the bytes received stand against the bounds.
  std::size_t lineLength = 0;   // of the line being received (outside literals)
  // At most 64 bytes are kept (see takeLinePart), and only when the bounds ask for literals.
  std::string lineEnd;          // its last bytes, where a literal's announcement would be
  // Bytes of an announced literal still to come. admit passes them through without charging any
  // line or answer.
  std::uint64_t literalLeft = 0;
  bool inBody = false;
  std::size_t bodyBytes = 0;
  std::size_t answerCharge = 0;  // outside literals and bodies, since the last write
  std::uint64_t answerBytes = 0; // everything since the last write
};

LowData* dataOf(mailstream_low* low) { return static_cast<LowData*>(low->data); }
LowData* dataOf(mailstream* stream) { return dataOf(mailstream_get_low(stream)); }

void report(LowData* data, Traffic kind, const char* bytes, std::size_t length) {
  if (data->sink != nullptr) data->sink(data->sinkContext, kind, bytes, length);
}

// Waits for events on the socket: 1 ready, 0 time-out, -1 cancelled or failed. interruptFd (optional)
// counts as "not ready".
int waitFor(LowData* data, short events, int timeoutMs, int interruptFd = -1) {
  // The third entry is polled only when count is 3, so its fd of -1 is never handed to poll.
  pollfd fds[3] = {{data->fd, events, 0}, {data->cancelFd, POLLIN, 0}, {interruptFd, POLLIN, 0}};
  const nfds_t count = interruptFd >= 0 ? 3 : 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (data->cancelled) return -1;
    // Rounded up: a wait that ends early would look like silence before its time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const int r = ::poll(fds, count, left > 0 ? static_cast<int>(left) : 0);
    // An interrupted poll is restarted against the same fixed deadline, so a signal never
    // lengthens the wait.
    if (r < 0 && errno == EINTR) continue;
    // A cancel wins over readiness, even when the socket also became ready in the same poll.
    if (r < 0 || data->cancelled || (fds[1].revents & POLLIN) != 0) return -1;
    if (r == 0) return 0;
    // A readable interruptFd reads as a time-out, which is why waitReadable answers false for it.
    if (count == 3 && (fds[2].revents & POLLIN) != 0) return 0;
    return 1;
  }
}

// A non-positive time-out falls back to 30 s. The value is clamped so poll's int cannot overflow:
// 30 gives 30000 ms.
int timeoutMs(const LowData* data) {
  const time_t seconds = data->timeoutSeconds > 0 ? data->timeoutSeconds : 30;
  return seconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(seconds * 1000);
}

// Ends the stream for the rest of the call: the peer broke a bound or the call ran out of time.
void overrun(LowData* data, const char* why) {
  // Setting cancelled makes every later lowRead and lowWrite fail at entry, before the socket is
  // touched.
  if (data->bounds != nullptr) data->bounds->overran = true;
  data->cancelled = true;
  report(data, Traffic::ErrorReceived, why, std::strlen(why));
}

bool isOverrun(const LowData* data) { return data->bounds != nullptr && data->bounds->overran; }

bool pastDeadline(LowData* data) {
  if (data->bounds == nullptr || std::chrono::steady_clock::now() < data->bounds->deadline) return false;
  data->bounds->timedOut = true;
  overrun(data, "the call ran out of time");
  return true;
}

// Waits for the socket as long as the time-out allows and the call's deadline leaves; true when ready.
bool awaitSocket(LowData* data, short events) {
  int ms = timeoutMs(data);
  // The wait is the smaller of the time-out and what is left of the deadline. With a 30 s time-out
  // and 5 s left, it is 5000 ms; a deadline already past gives a 0 ms poll.
  if (data->bounds != nullptr && data->bounds->deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(data->bounds->deadline - std::chrono::steady_clock::now()).count();
    ms = static_cast<int>(std::max<long long>(0, std::min<long long>(ms, left)));
  }
  const int ready = waitFor(data, events, ms);
  if (ready == 1) return true;
  // A silent peer sets timedOut even before the deadline. Only a passed deadline, checked next,
  // also marks the stream overrun.
  if (ready == 0 && data->bounds != nullptr) data->bounds->timedOut = true;
  pastDeadline(data);
  return false;
}

}  // namespace

// Only the line's last bytes are kept: digits that reach past them announce more than anything held here.
long long announcedLiteral(const std::string& lineEnd) {
  // Examples: "A1 {12}" gives 12, "{5+}" gives 5, "abc}" and "{}" give -1.
  if (lineEnd.empty() || lineEnd.back() != '}') return -1;
  std::size_t digitsEnd = lineEnd.size() - 1;
  if (digitsEnd > 0 && lineEnd[digitsEnd - 1] == '+') --digitsEnd;
  std::size_t digitsBegin = digitsEnd;
  while (digitsBegin > 0 && lineEnd[digitsBegin - 1] >= '0' && lineEnd[digitsBegin - 1] <= '9') --digitsBegin;
  const std::size_t digits = digitsEnd - digitsBegin;
  // The digits run back to the start of the kept bytes, so the number may have been longer than
  // what is held. It is taken as LLONG_MAX, larger than any bound.
  if (digitsBegin == 0 && digits > 0) return LLONG_MAX;
  if (digits == 0 || lineEnd[digitsBegin - 1] != '{') return -1;
  // Eighteen digits always fit in a long long; more might not.
  if (digits > 18) return LLONG_MAX;
  return std::stoll(lineEnd.substr(digitsBegin, digits));
}

namespace {

// A line has ended: charge it to the answer and, for IMAP, take note of the literal it announces.
bool endLine(LowData* data) {
  CallBounds* bounds = data->bounds;
  if (!data->inBody) data->answerCharge += std::max(data->lineLength, CallBounds::kLineCharge);
  data->lineLength = 0;
  // Without literals the line's end is never kept, so there is nothing to parse.
  if (!bounds->literals) return true;
  std::string& line = data->lineEnd;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const long long literal = announcedLiteral(line);
  line.clear();
  if (literal > static_cast<long long>(bounds->maxMessage)) {
    overrun(data, "literal larger than the maximum message size");
    return false;
  }
  // A "{0}" announcement leaves literalLeft at 0, and the next bytes are scanned as a line.
  if (literal > 0) data->literalLeft = static_cast<std::uint64_t>(literal);
  return true;
}

// Takes part of a line (with its line feed when the line ends here); false when the line breaks a bound.
bool takeLinePart(LowData* data, const char* part, std::size_t length) {
  CallBounds* bounds = data->bounds;
  data->lineLength += length;
  if (bounds->literals) {
    data->lineEnd.append(part, length);
    // Keeps only the last 64 bytes, enough for a literal announcement of up to 18 digits.
    if (data->lineEnd.size() > 64) data->lineEnd.erase(0, data->lineEnd.size() - 64);
  }
  // Inside a body, lines count against maxMessage as one running total, not against maxLine.
  if (data->inBody) {
    data->bodyBytes += length;
    if (data->bodyBytes <= bounds->maxMessage) return true;
    overrun(data, "message larger than the maximum message size");
    return false;
  }
  if (data->lineLength <= bounds->maxLine) return true;
  overrun(data, "line too long");
  return false;
}

// Holds what just arrived against the call's bounds; false (the stream ended) when it breaks one.
bool admit(LowData* data, const char* bytes, std::size_t count) {
  // Walks the chunk in order: literal bytes are skipped, and the rest is cut at each '\n'. A line
  // split across reads keeps adding to lineLength. With literalLeft 10 and a 25-byte chunk, 10
  // bytes are skipped and 15 are scanned.
  const CallBounds* bounds = data->bounds;
  if (bounds == nullptr) return true;
  data->answerBytes += count;
  std::size_t at = 0;
  while (at < count) {
    if (data->literalLeft > 0) {
      const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(data->literalLeft, count - at));
      data->literalLeft -= taken;
      at += taken;
      continue;
    }
    const auto* newline = static_cast<const char*>(std::memchr(bytes + at, '\n', count - at));
    const std::size_t end = newline != nullptr ? static_cast<std::size_t>(newline - bytes) + 1 : count;
    if (!takeLinePart(data, bytes + at, end - at)) return false;
    at = end;
    if (newline != nullptr && !endLine(data)) return false;
  }
  // answerBytes also counts literals and bodies, so an answer may hold at most maxMessage +
  // maxAnswer bytes in all.
  if (data->answerCharge > bounds->maxAnswer ||
      data->answerBytes > static_cast<std::uint64_t>(bounds->maxMessage) + bounds->maxAnswer) {
    overrun(data, "answer too large");
    return false;
  }
  return true;
}

// One TLS call with the socket's waits; returns the call's result or <= 0 on failure.
template <class Call>
int sslRetry(LowData* data, Call call) {
  for (;;) {
    // Clears the thread's error queue so that SSL_get_error judges only this call.
    ERR_clear_error();
    const int n = call();
    if (n > 0) return n;
    const int error = SSL_get_error(data->ssl, n);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      // A clean TLS close gives 0; any other failure gives -1. lowRead turns both into -1.
      return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    // After the wait, the same call is repeated with the same arguments, as OpenSSL requires.
    if (!awaitSocket(data, events)) return -1;
  }
}

ssize_t lowRead(mailstream_low* low, void* buffer, size_t count) {
  LowData* data = dataOf(low);
  // A stream that was cancelled, overran or passed its deadline fails before touching the socket.
  if (data->cancelled || data->fd < 0 || isOverrun(data) || pastDeadline(data)) return -1;
  // Clamped because SSL_read takes an int length. A larger request is simply served in part.
  const int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
  ssize_t n;
  if (data->ssl != nullptr) {
    n = sslRetry(data, [&] { return SSL_read(data->ssl, buffer, chunk); });
  } else {
    for (;;) {
      n = ::recv(data->fd, buffer, static_cast<size_t>(chunk), 0);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      // The socket is non-blocking, so EAGAIN means waiting for it to become readable. A failed
      // wait leaves n negative.
      if (!awaitSocket(data, POLLIN)) break;
    }
  }
  if (n > 0) {
    report(data, Traffic::Received, static_cast<const char*>(buffer), static_cast<size_t>(n));
    // The bytes are reported before they are checked, so the log also shows the bytes that broke a
    // bound.
    if (!admit(data, static_cast<const char*>(buffer), static_cast<size_t>(n))) return -1;
  } else {
    report(data, Traffic::ErrorReceived, nullptr, 0);
    n = -1;  // the end of the stream is an error to every protocol here
  }
  return n;
}

ssize_t lowWrite(mailstream_low* low, const void* buffer, size_t count) {
  LowData* data = dataOf(low);
  if (data->cancelled || data->fd < 0 || isOverrun(data) || pastDeadline(data)) return -1;
  const int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
  ssize_t n = -1;
  if (data->ssl != nullptr) {
    n = sslRetry(data, [&] { return SSL_write(data->ssl, buffer, chunk); });
  } else {
    for (;;) {
      n = ::send(data->fd, buffer, static_cast<size_t>(chunk), MSG_NOSIGNAL);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (!awaitSocket(data, POLLOUT)) break;
    }
  }
  if (n > 0) {
    // What arrives from now on answers this command.
    data->answerCharge = 0;
    data->answerBytes = 0;
    // The session marks writes that carry secrets as not public; they are reported without their bytes.
    if (low->privacy && data->privateDepth == 0) {
      report(data, Traffic::Sent, static_cast<const char*>(buffer), static_cast<size_t>(n));
    } else {
      report(data, Traffic::SentPrivate, nullptr, 0);
    }
    return n;
  }
  report(data, Traffic::ErrorSent, nullptr, 0);
  return -1;
}

// Frees SSL before its context, and both before closing the fd. Each handle is reset, so lowClose
// followed by lowFree frees nothing twice.
void closeData(LowData* data) {
  if (data->ssl != nullptr) {
    SSL_free(data->ssl);
    data->ssl = nullptr;
  }
  if (data->ctx != nullptr) {
    SSL_CTX_free(data->ctx);
    data->ctx = nullptr;
  }
  if (data->fd >= 0) {
    ::close(data->fd);
    data->fd = -1;
  }
}

int lowClose(mailstream_low* low) {
  closeData(dataOf(low));
  return 0;
}

int lowGetFd(mailstream_low* low) { return dataOf(low)->fd; }

void lowFree(mailstream_low* low) {
  LowData* data = dataOf(low);
  // The hook runs first, while the socket and TLS state are still intact.
  if (data->freeHook != nullptr) data->freeHook(data->freeContext, low);
  closeData(data);
  if (data->cancelFd >= 0) ::close(data->cancelFd);
  delete data;
  low->data = nullptr;
  free(low);  // the driver owns the low stream (libetpan's convention)
}

// The flag is set before the eventfd write, so a poll that wakes up sees cancelled. The eventfd
// counter adds up, so it stays readable after repeated cancels.
void lowCancel(mailstream_low* low) {
  LowData* data = dataOf(low);
  data->cancelled = true;
  const uint64_t one = 1;
  (void)!::write(data->cancelFd, &one, sizeof one);
}

mailstream_low_driver gDriver = {
    lowRead, lowWrite, lowClose, lowGetFd, lowFree, lowCancel, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Tries each resolved address in turn until one connects. A stack LowData serves as a probe so
// that awaitSocket's time-out and the call's deadline bound each connect. Its fresh eventfd is
// never signalled.
int connectSocket(const Endpoint& endpoint, int& result) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const std::string port = std::to_string(endpoint.port);
  // An empty host fails without resolving anything.
  if (endpoint.host.empty() || ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &addresses) != 0) {
    return ErrorConnection;
  }
  const time_t seconds = endpoint.timeoutSeconds > 0 ? endpoint.timeoutSeconds : 30;
  LowData probe;
  probe.timeoutSeconds = seconds;
  probe.bounds = endpoint.bounds;
  probe.cancelFd = ::eventfd(0, EFD_CLOEXEC);
  int fd = -1;
  for (addrinfo* address = addresses; address != nullptr && fd < 0; address = address->ai_next) {
    fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) continue;
    bool connected = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      probe.fd = fd;
      int error = 0;
      socklen_t length = sizeof error;
      // A non-blocking connect has finished once the socket is writable. SO_ERROR then tells
      // whether it succeeded.
      connected = awaitSocket(&probe, POLLOUT) &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!connected) {
      ::close(fd);
      fd = -1;
    }
  }
  // The probe never owns the socket: the connected fd goes back through result.
  probe.fd = -1;
  ::close(probe.cancelFd);
  ::freeaddrinfo(addresses);
  if (fd < 0) return ErrorConnection;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  result = fd;
  return ErrorNone;
}

bool isIpAddress(const std::string& host) {
  // An in6_addr is large enough for either address family.
  in6_addr any;
  return ::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

int loadClientCertificate(SSL_CTX* ctx, const Endpoint& endpoint) {
  if (endpoint.clientCertificate.empty()) return ErrorNone;
  // The key password is handed to OpenSSL's own PEM prompt as its user data; it is never copied further.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(endpoint.clientKeyPassword.c_str()));
  const bool ok = SSL_CTX_use_certificate_chain_file(ctx, endpoint.clientCertificate.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, endpoint.clientKey.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1;
  // The password pointer is valid only during this call, so it is cleared as soon as the files are
  // loaded.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  return ok ? ErrorNone : ErrorCertificate;
}

std::string addressText(int fd, bool local) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int r = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (r != 0) return std::string();
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return std::string();
  }
  // Numeric host and port joined by ';'. Either lookup failing gives an empty string.
  return std::string(host) + ";" + port;
}

}  // namespace

int open(const Endpoint& endpoint, bool tls, mailstream** result) {
  *result = nullptr;
  // A call that has overrun its bounds does not get to start over on a new connection.
  if (endpoint.bounds != nullptr && endpoint.bounds->overran) return ErrorConnection;
  int fd = -1;
  const int error = connectSocket(endpoint, fd);
  if (error != ErrorNone) return error;
  auto* data = new LowData;
  data->fd = fd;
  data->cancelFd = ::eventfd(0, EFD_CLOEXEC);
  data->timeoutSeconds = endpoint.timeoutSeconds;
  data->bounds = endpoint.bounds;
  mailstream_low* low = mailstream_low_new(data, &gDriver);
  // Once the low stream exists, mailstream_low_free frees the LowData through lowFree. Before that
  // it is freed by hand.
  mailstream* stream = low != nullptr ? mailstream_new(low, 8192) : nullptr;
  if (stream == nullptr) {
    if (low != nullptr) {
      mailstream_low_free(low);
    } else {
      closeData(data);
      ::close(data->cancelFd);
      delete data;
    }
    return ErrorConnection;
  }
  if (tls) {
    const int tlsError = startTLS(stream, endpoint);
    if (tlsError != ErrorNone) {
      // Closing the stream ends in lowFree, which frees the socket, the TLS state and the LowData.
      mailstream_close(stream);
      return tlsError;
    }
  }
  *result = stream;
  return ErrorNone;
}

int startTLS(mailstream* stream, const Endpoint& endpoint) {
  LowData* data = dataOf(stream);
  // Bytes that arrived with the STARTTLS answer were sent before TLS: accepting them would let a
  // man in the middle inject answers into the protected session.
  if (data->ssl != nullptr || stream->read_buffer_len > 0) return ErrorConnection;
  data->ctx = SSL_CTX_new(TLS_client_method());
  if (data->ctx == nullptr) return ErrorConnection;
  // TLS below 1.2 is refused whether or not certificates are checked.
  SSL_CTX_set_min_proto_version(data->ctx, TLS1_2_VERSION);
  if (endpoint.checkCertificate) {
    SSL_CTX_set_default_verify_paths(data->ctx);
    SSL_CTX_set_verify(data->ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(data->ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (loadClientCertificate(data->ctx, endpoint) != ErrorNone) return ErrorCertificate;
  data->ssl = SSL_new(data->ctx);
  if (data->ssl == nullptr) return ErrorConnection;
  SSL_set_fd(data->ssl, data->fd);
  // Partial writes let SSL_write return after part of a chunk, as send does, and lowWrite reports
  // that count.
  SSL_set_mode(data->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A literal IP address is checked against the certificate's IP entries. A name is sent as SNI
  // and checked as a host name.
  if (isIpAddress(endpoint.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(data->ssl), endpoint.host.c_str());
  } else {
    SSL_set_tlsext_host_name(data->ssl, endpoint.host.c_str());
    // Rejects wildcards that cover only part of a label.
    SSL_set_hostflags(data->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(data->ssl, endpoint.host.c_str());
  }
  if (sslRetry(data, [&] { return SSL_connect(data->ssl); }) != 1) {
    // Only a failed verification while checking is enabled counts as a certificate error; any
    // other handshake failure is a connection error.
    const bool badCertificate = endpoint.checkCertificate && SSL_get_verify_result(data->ssl) != X509_V_OK;
    // The context stays in data and is freed later by closeData.
    SSL_free(data->ssl);
    data->ssl = nullptr;
    return badCertificate ? ErrorCertificate : ErrorConnection;
  }
  return ErrorNone;
}

void beginPrivate(mailstream* stream) { ++dataOf(stream)->privateDepth; }
void endPrivate(mailstream* stream) { --dataOf(stream)->privateDepth; }

bool peerGone(mailstream* stream) {
  LowData* data = dataOf(stream);
  if (data->cancelled || data->fd < 0) return true;
  // Bytes already buffered by libetpan mean the peer spoke, not that it left.
  if (stream->read_buffer_len > 0) return false;
  pollfd pfd{data->fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  // A zero-timeout poll: nothing pending means the peer is still there.
  if (::poll(&pfd, 1, 0) <= 0) return false;
  if ((pfd.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) return true;
  if (data->ssl != nullptr) return true;  // an unasked TLS record while idle: the close alert
  char probe;
  // Peeking 0 bytes on a clear stream is an orderly close; a pending byte is left unread.
  return ::recv(data->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void beginBody(mailstream* stream) {
  LowData* data = dataOf(stream);
  data->inBody = true;
  // Resets the count, so each body is measured against maxMessage from zero.
  data->bodyBytes = 0;
}

void endBody(mailstream* stream) { dataOf(stream)->inBody = false; }

bool isTLS(mailstream* stream) { return stream != nullptr && dataOf(stream)->ssl != nullptr; }

void cancel(mailstream* stream) {
  if (stream != nullptr) lowCancel(mailstream_get_low(stream));
}

bool isCancelled(mailstream* stream) { return stream != nullptr && dataOf(stream)->cancelled; }

void setTrafficSink(mailstream* stream, TrafficSink sink, void* context) {
  LowData* data = dataOf(stream);
  data->sink = sink;
  data->sinkContext = context;
}

void setFreeHook(mailstream* stream, FreeHook hook, void* context) {
  LowData* data = dataOf(stream);
  data->freeHook = hook;
  data->freeContext = context;
}

bool waitReadable(mailstream* stream, time_t timeoutSeconds, int interruptFd) {
  LowData* data = dataOf(stream);
  // Bytes buffered by libetpan or held by OpenSSL would not wake poll, so they are checked first.
  if (stream->read_buffer_len > 0) return true;
  if (data->ssl != nullptr && SSL_pending(data->ssl) > 0) return true;
  const int ms = timeoutSeconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(timeoutSeconds * 1000);
  return waitFor(data, POLLIN, ms, interruptFd) == 1;
}

std::string localAddress(mailstream* stream) { return addressText(dataOf(stream)->fd, true); }
std::string remoteAddress(mailstream* stream) { return addressText(dataOf(stream)->fd, false); }

bool writeAll(mailstream* stream, const char* bytes, std::size_t length) {
  // mailstream_write only buffers, and the flush sends. With a length of 0, only the flush runs.
  if (length > 0 && mailstream_write(stream, bytes, length) != static_cast<ssize_t>(length)) return false;
  return mailstream_flush(stream) == 0;
}

}  // namespace net
}  // namespace mailcore
