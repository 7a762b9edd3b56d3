/*
 * Implements the client side of the key server's line protocol and the socket helpers the server
 * shares. A request is percent-encoded word by word, joined by blanks and sent with CR LF over a
 * fresh non-blocking TCP connection. The single reply line is read without consuming anything past
 * it, then parsed into a Reply. Every wait goes through waitFor, which retries poll after signals
 * against one fixed deadline. exchange runs the steps in order: resolve, bounded connect, send,
 * read one line, parse.
 */
#include "ferrix/Wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ferrix {

namespace {

// Bytes sent as they are; every other byte, blank and '%' included, is escaped, so an encoded word
// never holds a blank.
bool isPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '@' || c == '+' || c == '/' || c == '=' || c == ':' || c == ',' || c == '*';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Clock = std::chrono::steady_clock;

// Clamped to 0 so an expired deadline makes poll return at once; a negative value would mean an
// unbounded wait.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the events. A negative time-out waits without bound.
IoStatus waitFor(int fd, short events, int timeoutMs) {
  // The deadline is fixed once, so a poll interrupted by a signal retries with only the time left.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeoutMs < 0 ? -1 : remainingMs(deadline));
    if (r > 0) return IoStatus::Ok;
    if (r == 0) return IoStatus::TimedOut;
    if (errno != EINTR) return IoStatus::Failed;
  }
}

// Owns one descriptor and closes it on destruction; copies are deleted so it is closed only once.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A dotted IPv4 literal is used as it is; otherwise the name is looked up, without any time-out,
// and the first IPv4 result is taken.
bool resolve(const Endpoint& endpoint, sockaddr_in& address) {
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  if (::inet_pton(AF_INET, endpoint.host.c_str(), &address.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(endpoint.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

// Connects without blocking longer than the time-out; -1 on failure, -2 on time-out.
int connectBounded(const sockaddr_in& address, int timeoutMs) {
  // Non-blocking so connect cannot hang; the descriptor stays non-blocking, which is why sendAll
  // and readLine poll before each call.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    if (waitFor(fd, POLLOUT, timeoutMs) != IoStatus::Ok) {
      ::close(fd);
      return -2;
    }
    // Writability shows only that the attempt ended; SO_ERROR tells a refused or unreachable
    // connect from success.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

// A blank, 0x20, splits into the nibbles 2 and 0 and becomes "%20".
std::string percentEncode(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isPlain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

bool percentDecode(const std::string& text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two characters after it: "%4" at the end fails instead of reading past the
    // string.
    if (i + 2 >= text.size()) return false;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, the byte '/'.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// "a  b" gives "a", "" and "b", and an empty line gives one empty word; each word is decoded after
// the cut, so an encoded blank stays inside it.
bool splitWords(const std::string& line, std::vector<std::string>& words) {
  words.clear();
  std::size_t start = 0;
  for (;;) {
    const auto blank = line.find(' ', start);
    std::string word;
    if (!percentDecode(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start), word)) {
      return false;
    }
    words.push_back(std::move(word));
    if (blank == std::string::npos) return true;
    start = blank + 1;
  }
}

// splitWords gives back a non-empty list unchanged; an empty list becomes an empty line, which
// splits into one empty word.
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += percentEncode(words[i]);
  }
  return out;
}

bool parseEndpoint(const std::string& address, Endpoint& endpoint) {
  std::string rest = address;
  const auto scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  const auto colon = rest.find(':');
  endpoint.host = rest.substr(0, colon);
  endpoint.port = kDefaultKeyServerPort;
  if (endpoint.host.empty()) return false;
  if (colon == std::string::npos) return true;
  // Only the first port counts: "host:port:443" names the key server's own port.
  const std::string portText = rest.substr(colon + 1, rest.find(':', colon + 1) - colon - 1);
  // At most five digits and no sign keep strtol in range; "host:" fails here and "host:99999" at
  // the range check.
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long port = std::strtol(portText.c_str(), nullptr, 10);
  if (port <= 0 || port > 65535) return false;
  endpoint.port = static_cast<std::uint16_t>(port);
  return true;
}

bool parseReply(const std::string& line, Reply& reply) {
  reply = Reply{};
  // "+OK" and "+OK " leave words empty; otherwise everything after the four-character prefix is
  // split and decoded.
  if (line == "+OK" || line.rfind("+OK ", 0) == 0) {
    reply.ok = true;
    return line.size() <= 4 || splitWords(line.substr(4), reply.words);
  }
  // "-ERR 404 not%20found" gives code 404 and text "not found"; a line of neither form is
  // rejected.
  if (line.rfind("-ERR ", 0) != 0) return false;
  const std::string rest = line.substr(5);
  const auto blank = rest.find(' ');
  const std::string codeText = rest.substr(0, blank);
  char* end = nullptr;
  errno = 0;
  const long code = std::strtol(codeText.c_str(), &end, 10);
  // An error never reads as success, not even one whose code would wrap to 1 in an int.
  if (codeText.empty() || *end != '\0' || errno == ERANGE || code < INT_MIN || code > INT_MAX || code == 0 ||
      code == 1) {
    return false;
  }
  reply.code = static_cast<int>(code);
  if (blank != std::string::npos) percentDecode(rest.substr(blank + 1), reply.text);
  return true;
}

// Loops because send may take only part of the data; MSG_NOSIGNAL makes a closed peer an error
// return instead of SIGPIPE.
IoStatus sendAll(int fd, const std::string& data, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::size_t done = 0;
  while (done < data.size()) {
    const IoStatus ready = waitFor(fd, POLLOUT, timeoutMs < 0 ? -1 : remainingMs(deadline));
    if (ready != IoStatus::Ok) return ready;
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    // EAGAIN after a ready poll goes back to waiting, not to failure.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return IoStatus::Failed;
    done += static_cast<std::size_t>(n);
  }
  return IoStatus::Ok;
}

IoStatus readLine(int fd, std::string& line, int timeoutMs, std::size_t maxLength) {
  line.clear();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  char buffer[4096];
  for (;;) {
    const IoStatus ready = waitFor(fd, POLLIN, timeoutMs < 0 ? -1 : remainingMs(deadline));
    if (ready != IoStatus::Ok) return ready;
    // Peek first so that nothing past the line is consumed.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return IoStatus::Failed;
    const void* lf = std::memchr(buffer, '\n', static_cast<std::size_t>(n));
    // Up to and including the first line feed, or all that was peeked, so the real recv removes
    // only bytes of this line.
    const std::size_t take = lf != nullptr ? static_cast<const char*>(lf) - buffer + 1 : static_cast<std::size_t>(n);
    const ssize_t got = ::recv(fd, buffer, take, 0);
    if (got <= 0) return IoStatus::Failed;
    line.append(buffer, static_cast<std::size_t>(got));
    if (lf != nullptr) {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Measured without CR LF: with maxLength 10, ten characters followed by CR LF are Ok.
      if (line.size() <= maxLength) return IoStatus::Ok;
      line.clear();
      return IoStatus::TooLong;
    }
    // With maxLength 10, eleven bytes without a line feed wait for more; a twelfth gives TooLong.
    if (line.size() > maxLength + 1) {  // + 1: room for the CR of a line feed still to come
      line.clear();
      return IoStatus::TooLong;
    }
  }
}

WireStatus exchange(const Endpoint& endpoint, const std::vector<std::string>& request, int timeoutMs, Reply& reply) {
  sockaddr_in address{};
  if (!resolve(endpoint, address)) return WireStatus::ConnectFailed;
  // One deadline, taken after the name lookup, covers connect, send and read together; connect may
  // spend all of it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const int fd = connectBounded(address, timeoutMs);
  if (fd == -2) return WireStatus::TimedOut;
  if (fd < 0) return WireStatus::ConnectFailed;
  // From here the socket closes on every return.
  Socket socket(fd);
  IoStatus io = sendAll(socket.get(), joinWords(request) + "\r\n", remainingMs(deadline));
  if (io != IoStatus::Ok) return io == IoStatus::TimedOut ? WireStatus::TimedOut : WireStatus::ConnectFailed;
  std::string line;
  io = readLine(socket.get(), line, remainingMs(deadline));
  if (io != IoStatus::Ok) return io == IoStatus::TimedOut ? WireStatus::TimedOut : WireStatus::BadReply;
  return parseReply(line, reply) ? WireStatus::Ok : WireStatus::BadReply;
}

}  // namespace ferrix
