#pragma once
// Who is at the other end of a loopback TCP connection. The service serves plaintext on loopback
// only, so every caller is a process of this machine; the kernel (its socket diagnostics, or its
// socket tables /proc/net/tcp and /proc/net/tcp6) names the user that owns the caller's socket. A caller's end is
// looked up afresh for every call: a port that one user's connection used can be another user's a
// moment later.

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// An IP address in IPv6 form: an IPv4 address a.b.c.d is kept as ::ffff:a.b.c.d, as a dual-stack
// socket sees it, so that both tables compare alike.
using IpAddress = std::array<unsigned char, 16>;

struct TcpEndpoint {
  IpAddress address{};
  unsigned port = 0;
  bool operator==(const TcpEndpoint& other) const { return address == other.address && port == other.port; }
};

// Whether the address lies in 127.0.0.0/8 or is ::1.
bool isLoopback(const IpAddress& address);

// A listen address the service accepts: "a.b.c.d:port" with a.b.c.d in 127.0.0.0/8, "[::1]:port" or
// "localhost:port" (any case), the port a decimal number from 1 to 65535.
struct LoopbackListenAddress {
  bool anyLoopback = false;  // "localhost": whatever loopback addresses the resolver gives
  IpAddress address{};       // otherwise the one address listened on
  unsigned port = 0;

  // Whether a connection whose remote end is `end` is one to this listener.
  bool accepts(const TcpEndpoint& end) const;
};

// The listen address parsed; nothing, with the reason in `why`, for anything else (another host,
// a wildcard such as 0.0.0.0 or [::], a Unix socket, a missing or bad port).
std::optional<LoopbackListenAddress> parseLoopbackListenAddress(const std::string& text, std::string* why);

// The caller's end as the RPC library names it: "ipv4:127.0.0.1:40000" or "ipv6:%5B::1%5D:40000"
// (the brackets percent-encoded, or not). Nothing for any other form.
std::optional<TcpEndpoint> parseRpcPeer(const std::string& peer);

// One address text of a socket table ("0100007F:1F90": the address as the kernel's 32-bit words
// printed in the machine's byte order, then the port); nothing when malformed.
std::optional<TcpEndpoint> parseTableEndpoint(const std::string& text);

// The owners of the connected (ESTABLISHED) sockets in the tables' text whose local end is `local`
// and whose remote end `listener` accepts, each uid once.
std::vector<uid_t> socketOwnersIn(const std::string& table, const TcpEndpoint& local,
                                  const LoopbackListenAddress& listener);

// What the kernel's socket diagnostics say of the socket with exactly these two ends: `asked` when
// it answered (a socket, or none), `owner` when that socket is a live connection.
struct DiagAnswer {
  bool asked = false;
  std::optional<uid_t> owner;
};
DiagAnswer diagSocketOwner(const TcpEndpoint& local, const TcpEndpoint& remote);

// The uid owning the caller's live socket `local` connected to `listener`, from /proc/net/tcp and
// /proc/net/tcp6; nothing when no such socket is found or when sockets of different users match.
std::optional<uid_t> tcpSocketOwnerFromTables(const TcpEndpoint& local, const LoopbackListenAddress& listener);

// The same, asking the kernel for the one socket first: the tables are read only when the listener
// is "localhost" and the usual loopback address of the caller's family is not the one, or when the
// kernel cannot be asked.
std::optional<uid_t> tcpSocketOwner(const TcpEndpoint& local, const LoopbackListenAddress& listener);

// A connected TCP socket of this process: its own end and the one it is connected to.
struct TcpConnection {
  TcpEndpoint local;
  TcpEndpoint remote;
};

// The ends of the socket `fd` of this process; nothing when it is no connected TCP socket.
std::optional<TcpConnection> tcpConnectionOf(int fd);

// The uid owning the socket at the remote end of `accepted`, a loopback connection this process
// accepted: the kernel is asked for exactly that socket, its tables are read only when it cannot be.
// Nothing when no live socket of one user is found.
std::optional<uid_t> tcpCallerOwner(const TcpConnection& accepted);

// The end a socket address names (IPv4 in IPv6 form); nothing for a family other than IPv4 and IPv6.
std::optional<TcpEndpoint> endpointOf(const sockaddr* address);

// The socket address of `end`, plain IPv4 for an IPv4 address; its size.
socklen_t socketAddressOf(const TcpEndpoint& end, sockaddr_storage* address);

// "127.0.0.1:50051" or "[::1]:50051".
std::string endpointText(const TcpEndpoint& end);

}  // namespace platform
