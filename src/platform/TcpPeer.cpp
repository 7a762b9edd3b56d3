#include "platform/TcpPeer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/FailureLog.h"

namespace platform {
namespace {

constexpr const char* kTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
constexpr const char* kEstablished = "01";
constexpr unsigned char kTcpEstablished = 1;
constexpr unsigned kMaxPort = 65535;

IpAddress mappedIpv4(const unsigned char* four) {
  IpAddress address{};
  address[10] = 0xff;
  address[11] = 0xff;
  std::memcpy(address.data() + 12, four, 4);
  return address;
}

IpAddress toAddress(const unsigned char* sixteen) {
  IpAddress address{};
  std::memcpy(address.data(), sixteen, address.size());
  return address;
}

bool isMappedIpv4(const IpAddress& address) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), prefix, sizeof prefix) == 0;
}

template <class Test>
bool allOf(const std::string& text, Test test) {
  return std::all_of(text.begin(), text.end(), [&test](char c) { return test(static_cast<unsigned char>(c)); });
}

bool isHex(unsigned char c) { return std::isxdigit(c) != 0; }

// A decimal port from 1 to 65535, digits only.
std::optional<unsigned> parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || !allOf(text, [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  const unsigned long port = std::strtoul(text.c_str(), nullptr, 10);
  if (port == 0 || port > kMaxPort) return std::nullopt;
  return static_cast<unsigned>(port);
}

// An IPv4 or IPv6 address text (no brackets) in IPv6 form.
std::optional<IpAddress> parseAddress(const std::string& text) {
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return mappedIpv4(bytes);
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return toAddress(bytes);
  return std::nullopt;
}

std::optional<std::string> percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const std::string hex = text.substr(i + 1, 2);
    if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16));
    i += 2;
  }
  return out;
}

// "host:port" or "[host]:port" split at the port's colon; false when there is none.
bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return true;
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  // An IPv6 address must come in brackets.
  return host.find(':') == std::string::npos;
}

bool parseHexWord(const std::string& text, std::uint32_t& word) {
  if (text.size() != 8 || !allOf(text, isHex)) {
    return false;
  }
  word = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  return true;
}

bool readTable(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A kernel without IPv6 has no tcp6 table; that is no failure.
    if (errno != ENOENT) logCallFailure("open", path, errno);
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

bool isLoopback(const IpAddress& address) {
  if (isMappedIpv4(address)) return address[12] == 127;
  static const IpAddress ipv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == ipv6Loopback;
}

bool LoopbackListenAddress::accepts(const TcpEndpoint& end) const {
  if (end.port != port) return false;
  return anyLoopback ? isLoopback(end.address) : end.address == address;
}

std::optional<LoopbackListenAddress> parseLoopbackListenAddress(const std::string& text, std::string* why) {
  const auto refuse = [why](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  std::string host;
  std::string portText;
  if (!splitHostPort(text, host, portText)) return refuse("not of the form host:port");
  const std::optional<unsigned> port = parsePort(portText);
  if (!port) return refuse("the port is not a number from 1 to 65535");
  LoopbackListenAddress listen;
  listen.port = *port;
  // An IPv4 address or localhost comes bare, an IPv6 address in brackets; of IPv6 only ::1 itself
  // is loopback here.
  const bool bracketed = !text.empty() && text.front() == '[';
  if (!bracketed && ::strcasecmp(host.c_str(), "localhost") == 0) {
    listen.anyLoopback = true;
    return listen;
  }
  unsigned char bytes[16];
  std::optional<IpAddress> address;
  if (!bracketed && ::inet_pton(AF_INET, host.c_str(), bytes) == 1) address = mappedIpv4(bytes);
  if (bracketed && ::inet_pton(AF_INET6, host.c_str(), bytes) == 1 && !isMappedIpv4(toAddress(bytes))) {
    address = toAddress(bytes);
  }
  if (!address) return refuse("the host is neither an IPv4 address, a bracketed IPv6 address nor localhost");
  if (!isLoopback(*address)) return refuse("the host is not a loopback address");
  listen.address = *address;
  return listen;
}

std::optional<TcpEndpoint> parseRpcPeer(const std::string& peer) {
  std::string rest;
  bool ipv6 = false;
  if (peer.rfind("ipv4:", 0) == 0) {
    rest = peer.substr(5);
  } else if (peer.rfind("ipv6:", 0) == 0) {
    ipv6 = true;
    const std::optional<std::string> decoded = percentDecoded(peer.substr(5));
    if (!decoded) return std::nullopt;
    rest = *decoded;
  } else {
    return std::nullopt;
  }
  std::string host;
  std::string portText;
  if (!splitHostPort(rest, host, portText) || ipv6 != (!rest.empty() && rest.front() == '[')) return std::nullopt;
  const std::optional<unsigned> port = parsePort(portText);
  const std::optional<IpAddress> address = parseAddress(host);
  if (!port || !address) return std::nullopt;
  return TcpEndpoint{*address, *port};
}

std::optional<TcpEndpoint> parseTableEndpoint(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string hex = text.substr(0, colon);
  const std::string portHex = text.substr(colon + 1);
  if (portHex.size() != 4 || !allOf(portHex, isHex)) {
    return std::nullopt;
  }
  TcpEndpoint end;
  end.port = static_cast<unsigned>(std::strtoul(portHex.c_str(), nullptr, 16));
  // The kernel prints each 32-bit word of the address as the number it is in memory, so the
  // machine's own byte order turns it back into the address's bytes.
  if (hex.size() == 8) {
    std::uint32_t word = 0;
    if (!parseHexWord(hex, word)) return std::nullopt;
    unsigned char four[4];
    std::memcpy(four, &word, sizeof four);
    end.address = mappedIpv4(four);
    return end;
  }
  if (hex.size() != 32) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    if (!parseHexWord(hex.substr(i * 8, 8), word)) return std::nullopt;
    std::memcpy(end.address.data() + i * 4, &word, sizeof word);
  }
  return end;
}

std::vector<uid_t> socketOwnersIn(const std::string& table, const TcpEndpoint& local,
                                  const LoopbackListenAddress& listener) {
  std::vector<uid_t> owners;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, localText, remoteText, state, queues, timer, retransmits, uidText;
    if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uidText)) continue;
    // Closed connections linger in TIME_WAIT owned by nobody in particular (uid 0): only live ones count.
    if (state != kEstablished) continue;
    const std::optional<TcpEndpoint> localEnd = parseTableEndpoint(localText);
    const std::optional<TcpEndpoint> remoteEnd = parseTableEndpoint(remoteText);
    if (!localEnd || !remoteEnd || !(*localEnd == local) || !listener.accepts(*remoteEnd)) continue;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(uidText.c_str(), &end, 10);
    if (end == uidText.c_str() || *end != '\0') continue;
    if (std::find(owners.begin(), owners.end(), static_cast<uid_t>(uid)) == owners.end()) {
      owners.push_back(static_cast<uid_t>(uid));
    }
  }
  return owners;
}

std::optional<uid_t> tcpSocketOwnerFromTables(const TcpEndpoint& local, const LoopbackListenAddress& listener) {
  // Each read walks the kernel's whole connection table, so only the tables that can hold the
  // socket are read, and the second only when the first has none: one connection (its two ends
  // and their addresses) lies in one table. An IPv4 caller's socket is in tcp, or in tcp6 when it
  // is a dual-stack one; an IPv6 caller's only in tcp6.
  const bool ipv4 = isMappedIpv4(local.address);
  for (const char* path : kTables) {
    if (!ipv4 && path == kTables[0]) continue;
    std::string table;
    if (!readTable(path, table)) continue;
    const std::vector<uid_t> owners = socketOwnersIn(table, local, listener);
    if (owners.empty()) continue;
    if (owners.size() != 1) return std::nullopt;
    return owners.front();
  }
  return std::nullopt;
}

namespace {

// One question to the kernel, in the family given (an IPv4 pair also as IPv4-mapped IPv6 ends).
DiagAnswer askKernel(int family, const TcpEndpoint& local, const TcpEndpoint& remote) {
  DiagAnswer answer;
  const bool ipv4 = family == AF_INET;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return answer;
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = htons(static_cast<std::uint16_t>(local.port));
  request.body.id.idiag_dport = htons(static_cast<std::uint16_t>(remote.port));
  const std::size_t offset = ipv4 ? 12 : 0;
  const std::size_t size = ipv4 ? 4 : 16;
  std::memcpy(request.body.id.idiag_src, local.address.data() + offset, size);
  std::memcpy(request.body.id.idiag_dst, remote.address.data() + offset, size);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    ::close(fd);
    return answer;
  }
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  if (received < static_cast<ssize_t>(sizeof(nlmsghdr))) return answer;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
  if (!NLMSG_OK(reply, static_cast<unsigned>(received))) return answer;
  if (reply->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
    // No such socket is an answer; any other error leaves the question open.
    answer.asked = reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT;
    return answer;
  }
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return answer;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  answer.asked = true;
  // The kernel falls back on a listening socket of the caller's end, and finds closed connections
  // waiting out TIME_WAIT: only a live connection of exactly these ends is the caller's.
  if (found->idiag_state == kTcpEstablished && found->id.idiag_sport == request.body.id.idiag_sport &&
      found->id.idiag_dport == request.body.id.idiag_dport &&
      std::memcmp(found->id.idiag_src, request.body.id.idiag_src, size) == 0 &&
      std::memcmp(found->id.idiag_dst, request.body.id.idiag_dst, size) == 0) {
    answer.owner = static_cast<uid_t>(found->idiag_uid);
  }
  return answer;
}

}  // namespace

DiagAnswer diagSocketOwner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  const bool ipv4 = isMappedIpv4(local.address);
  if (ipv4 != isMappedIpv4(remote.address)) return DiagAnswer{true, std::nullopt};
  if (!ipv4) return askKernel(AF_INET6, local, remote);
  // An IPv4 caller's socket is a plain one or a dual-stack IPv6 one; the kernel answers each family
  // for its own sockets only.
  const DiagAnswer plain = askKernel(AF_INET, local, remote);
  if (plain.owner) return plain;
  const DiagAnswer dualStack = askKernel(AF_INET6, local, remote);
  if (dualStack.owner) return dualStack;
  return DiagAnswer{plain.asked && dualStack.asked, std::nullopt};
}

std::optional<uid_t> tcpSocketOwner(const TcpEndpoint& local, const LoopbackListenAddress& listener) {
  // The kernel finds the one socket of both ends at once; the tables are read only where the
  // listener's own address is not known exactly ("localhost") or the kernel cannot be asked.
  TcpEndpoint remote{listener.address, listener.port};
  if (listener.anyLoopback) {
    static const IpAddress ipv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const unsigned char ipv4Loopback[4] = {127, 0, 0, 1};
    remote.address = isMappedIpv4(local.address) ? mappedIpv4(ipv4Loopback) : ipv6Loopback;
  }
  const DiagAnswer answer = diagSocketOwner(local, remote);
  if (answer.owner) return answer.owner;
  if (answer.asked && !listener.anyLoopback) return std::nullopt;
  return tcpSocketOwnerFromTables(local, listener);
}

std::optional<TcpEndpoint> endpointOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    return TcpEndpoint{mappedIpv4(reinterpret_cast<const unsigned char*>(&ipv4->sin_addr)), ntohs(ipv4->sin_port)};
  }
  if (address->sa_family == AF_INET6) {
    const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
    return TcpEndpoint{toAddress(ipv6->sin6_addr.s6_addr), ntohs(ipv6->sin6_port)};
  }
  return std::nullopt;
}

socklen_t socketAddressOf(const TcpEndpoint& end, sockaddr_storage* address) {
  *address = sockaddr_storage{};
  if (isMappedIpv4(end.address)) {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(address);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(static_cast<std::uint16_t>(end.port));
    std::memcpy(&ipv4->sin_addr, end.address.data() + 12, 4);
    return sizeof *ipv4;
  }
  auto* ipv6 = reinterpret_cast<sockaddr_in6*>(address);
  ipv6->sin6_family = AF_INET6;
  ipv6->sin6_port = htons(static_cast<std::uint16_t>(end.port));
  std::memcpy(ipv6->sin6_addr.s6_addr, end.address.data(), 16);
  return sizeof *ipv6;
}

namespace {

bool socketOption(int fd, int option, int expected) {
  int value = 0;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 && value == expected;
}

}  // namespace

std::optional<TcpConnection> tcpConnectionOf(int fd) {
  if (!socketOption(fd, SO_TYPE, SOCK_STREAM) || !socketOption(fd, SO_PROTOCOL, IPPROTO_TCP)) return std::nullopt;
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localSize = sizeof local;
  socklen_t remoteSize = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
    return std::nullopt;
  }
  const std::optional<TcpEndpoint> localEnd = endpointOf(reinterpret_cast<const sockaddr*>(&local));
  const std::optional<TcpEndpoint> remoteEnd = endpointOf(reinterpret_cast<const sockaddr*>(&remote));
  if (!localEnd || !remoteEnd) return std::nullopt;
  return TcpConnection{*localEnd, *remoteEnd};
}

std::optional<uid_t> tcpCallerOwner(const TcpConnection& accepted) {
  // This end's own address is known exactly: the kernel is asked for the one socket of both ends.
  LoopbackListenAddress listener;
  listener.address = accepted.local.address;
  listener.port = accepted.local.port;
  return tcpSocketOwner(accepted.remote, listener);
}

std::string endpointText(const TcpEndpoint& end) {
  char text[INET6_ADDRSTRLEN] = {0};
  const bool ipv4 = isMappedIpv4(end.address);
  if (::inet_ntop(ipv4 ? AF_INET : AF_INET6, end.address.data() + (ipv4 ? 12 : 0), text, sizeof text) == nullptr) {
    return "?:" + std::to_string(end.port);
  }
  return ipv4 ? std::string(text) + ":" + std::to_string(end.port)
              : "[" + std::string(text) + "]:" + std::to_string(end.port);
}

}  // namespace platform
