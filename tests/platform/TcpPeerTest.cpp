/*
 * Tests the parsing and matching that tie an incoming loopback TCP call to the user who owns its
 * socket. Listen addresses are parsed so that only loopback hosts with a port pass, RPC peer
 * strings and kernel socket table rows are parsed into endpoints, and owners are looked up from
 * table text, from the live tables, through socket diagnostics and from a connected descriptor.
 * Addresses are held as sixteen bytes, IPv4 in its ::ffff: mapped form, so endpoints of both
 * families compare directly. The table tests use rows of a little-endian machine and skip
 * elsewhere; the live tests build real loopback connections in this process and skip when IPv6
 * loopback is missing.
 */
#include "platform/TcpPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::IpAddress;
using platform::LoopbackListenAddress;
using platform::TcpEndpoint;

// Builds the IPv4-mapped IPv6 form ::ffff:a.b.c.d, which is how an IPv4 address is stored in an
// IpAddress.
IpAddress v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return IpAddress{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// The IPv6 loopback ::1 as sixteen bytes.
const IpAddress kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(LoopbackListenAddressTest, OnlyLoopbackHostsWithAPortAreTaken) {
  struct Case {
    const char* text;
    bool any;
    IpAddress address;
    unsigned port;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:50051", false, v4(127, 0, 0, 1), 50051},
                                         {"127.1.2.3:1", false, v4(127, 1, 2, 3), 1},
                                         {"[::1]:65535", false, kIpv6Loopback, 65535},
                                         {"localhost:6000", true, {}, 6000},
                                         {"LocalHost:6000", true, {}, 6000}}) {
    SCOPED_TRACE(c.text);
    std::string why;
    const std::optional<LoopbackListenAddress> listen = platform::parseLoopbackListenAddress(c.text, &why);
    ASSERT_TRUE(listen.has_value()) << why;
    EXPECT_EQ(listen->anyLoopback, c.any);
    if (!c.any) {
      EXPECT_EQ(listen->address, c.address);
    }
    EXPECT_EQ(listen->port, c.port);
  }
  // Rejected: wildcard and non-loopback hosts, a mapped or bracketed IPv4, bracketed or unknown
  // names, unbracketed IPv6, a missing, zero, out-of-range, signed or trailing-garbage port, the
  // short form 127.1, other schemes and empty text; each rejection also fills why.
  for (const char* text : {"0.0.0.0:50051", "[::]:50051", "192.168.1.1:50051", "10.0.0.1:5", "8.8.8.8:53",
                           "[::ffff:127.0.0.1]:5", "[127.0.0.1]:5", "[localhost]:5", "example.test:5", "::1:5",
                           "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:+1",
                           "127.0.0.1:5x", "127.1:5", "unix:/tmp/plimo.sock", "ipv4:127.0.0.1:5", "dataUpdate", ""}) {
    SCOPED_TRACE(text);
    std::string why;
    EXPECT_FALSE(platform::parseLoopbackListenAddress(text, &why).has_value());
    EXPECT_FALSE(why.empty());
  }
}

TEST(LoopbackListenAddressTest, AcceptsConnectionsToItsOwnEnd) {
  // A literal address accepts only its own address and port; a peer on the other family's loopback
  // is refused.
  const LoopbackListenAddress one = *platform::parseLoopbackListenAddress("127.0.0.1:7000", nullptr);
  EXPECT_TRUE(one.accepts({v4(127, 0, 0, 1), 7000}));
  EXPECT_FALSE(one.accepts({v4(127, 0, 0, 2), 7000}));
  EXPECT_FALSE(one.accepts({v4(127, 0, 0, 1), 7001}));
  EXPECT_FALSE(one.accepts({kIpv6Loopback, 7000}));
  // localhost accepts the loopback of either family at its port, but no other address.
  const LoopbackListenAddress local = *platform::parseLoopbackListenAddress("localhost:7000", nullptr);
  EXPECT_TRUE(local.accepts({v4(127, 0, 0, 1), 7000}));
  EXPECT_TRUE(local.accepts({kIpv6Loopback, 7000}));
  EXPECT_FALSE(local.accepts({v4(10, 0, 0, 1), 7000}));
}

TEST(RpcPeerTest, BothFamiliesAndTheEncodedBrackets) {
  struct Case {
    const char* peer;
    IpAddress address;
    unsigned port;
  };
  // Peer strings carry a family prefix; the IPv6 brackets may be literal or percent-encoded in
  // either letter case, and a mapped IPv6 peer comes back in the same form as the plain IPv4 one.
  for (const Case& c : std::vector<Case>{{"ipv4:127.0.0.1:54321", v4(127, 0, 0, 1), 54321},
                                         {"ipv6:%5B::1%5D:40000", kIpv6Loopback, 40000},
                                         {"ipv6:%5b::1%5d:40000", kIpv6Loopback, 40000},
                                         {"ipv6:[::1]:1", kIpv6Loopback, 1},
                                         {"ipv6:%5B::ffff:127.0.0.1%5D:2", v4(127, 0, 0, 1), 2}}) {
    SCOPED_TRACE(c.peer);
    const std::optional<TcpEndpoint> end = platform::parseRpcPeer(c.peer);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->address, c.address);
    EXPECT_EQ(end->port, c.port);
  }
  // Refused: no prefix or another scheme, no port or port zero, brackets on IPv4, none on IPv6,
  // and a truncated escape.
  for (const char* peer : {"", "unix:/tmp/x", "ipv4:127.0.0.1", "ipv4:[127.0.0.1]:5", "ipv6:::1:5",
                           "ipv6:%5B::1%5:5", "ipv6:%5B::1%5D", "ipv4:127.0.0.1:0", "dns:localhost:5"}) {
    SCOPED_TRACE(peer);
    EXPECT_FALSE(platform::parseRpcPeer(peer).has_value());
  }
}

// The kernel prints every 32-bit word of an address as a number in the machine's byte order: these
// rows are those of a little-endian machine.
bool littleEndian() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__; }

TEST(SocketTableTest, EndpointsInTheKernelsByteOrder) {
  if (!littleEndian()) GTEST_SKIP() << "sample rows of a little-endian machine";
  struct Case {
    const char* text;
    IpAddress address;
    unsigned port;
  };
  for (const Case& c : std::vector<Case>{{"0100007F:D431", v4(127, 0, 0, 1), 54321},
                                         {"0302017F:0001", v4(127, 1, 2, 3), 1},
                                         {"0000000000000000FFFF00000100007F:1F90", v4(127, 0, 0, 1), 8080},
                                         {"00000000000000000000000001000000:0050", kIpv6Loopback, 80}}) {
    SCOPED_TRACE(c.text);
    const std::optional<TcpEndpoint> end = platform::parseTableEndpoint(c.text);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->address, c.address);
    EXPECT_EQ(end->port, c.port);
  }
  // Refused: empty text, no port, seven or thirty hex digits for the address, a three-digit port,
  // non-hex digits and trailing text.
  for (const char* text : {"", "0100007F", "0100007:0050", "0100007F:050", "XX00007F:0050", "0100007F:0050:",
                           "000000000000000000000000010000:0050"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(platform::parseTableEndpoint(text).has_value());
  }
}

// Heading line of a kernel TCP table, put first in each sample table as the kernel prints it.
constexpr const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Builds one table row from the given local and remote ends, state and owner uid; every other
// column is fixed filler.
std::string row(const char* local, const char* remote, const char* state, unsigned uid) {
  return std::string("   0: ") + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 12345 1 0000000000000000 20 4 30 10 -1\n";
}

TEST(SocketTableTest, TheCallersLiveSocketNamesItsOwner) {
  if (!littleEndian()) GTEST_SKIP() << "sample rows of a little-endian machine";
  const LoopbackListenAddress listener = *platform::parseLoopbackListenAddress("127.0.0.1:50051", nullptr);
  const TcpEndpoint caller{v4(127, 0, 0, 1), 54321};
  // C383 is 50051, the listener's port, and D431 is the caller's 54321; only the last row has the
  // caller's end local, the listener's end remote and state 01, and the state-06 row is left out
  // although its ends match.
  const std::string table = std::string(kHeading) +
                            row("0100007F:C383", "00000000:0000", "0A", 1000) +  // the listener
                            row("0100007F:C383", "0100007F:D431", "01", 1000) +  // the service's end
                            row("0100007F:D431", "0200007F:C383", "01", 1003) +  // to another address
                            row("0100007F:D431", "0100007F:C384", "01", 1004) +  // to another port
                            row("0100007F:D431", "0100007F:C383", "06", 0) +     // an old connection
                            row("0100007F:D431", "0100007F:C383", "01", 1001);   // the caller's
  EXPECT_EQ(platform::socketOwnersIn(table, caller, listener), std::vector<uid_t>{1001});
  // A caller port with no row gives no owner.
  EXPECT_TRUE(platform::socketOwnersIn(table, {v4(127, 0, 0, 1), 54322}, listener).empty());

  const std::string mapped = std::string(kHeading) +
                             row("0000000000000000FFFF00000100007F:D431", "0000000000000000FFFF00000100007F:C383", "01", 1002) +
                             row("0000000000000000FFFF00000100007F:D431", "0000000000000000FFFF00000100007F:C383", "01", 1005);
  // Rows in mapped IPv6 form match an IPv4 caller, and every matching row is returned, in table
  // order.
  EXPECT_EQ(platform::socketOwnersIn(mapped, caller, listener), (std::vector<uid_t>{1002, 1005}));

  const LoopbackListenAddress anyLoopback = *platform::parseLoopbackListenAddress("localhost:50051", nullptr);
  const std::string ipv6 = std::string(kHeading) +
                           row("00000000000000000000000001000000:D431", "00000000000000000000000001000000:C383", "01", 1006) +
                           "   1: malformed row\n";
  // The malformed row is skipped; an IPv6 ::1 caller matches under a localhost listener but not
  // under one at 127.0.0.1.
  EXPECT_EQ(platform::socketOwnersIn(ipv6, {kIpv6Loopback, 54321}, anyLoopback), std::vector<uid_t>{1006});
  EXPECT_TRUE(platform::socketOwnersIn(ipv6, {kIpv6Loopback, 54321}, listener).empty());
}

// A listening socket and a client connected to it, both of this process.
class Connection {
 public:
  // Binds the listener at port 0 so the kernel picks a free one, reads it back with getsockname,
  // then connects the client to that port and records the client's own port; a failing socket,
  // bind, listen or getsockname returns early with connected() false and the ports zero.
  Connection(int family, const char* listenAt, int clientFamily, const char* connectTo) {
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    client_ = ::socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = fill(family, listenAt, 0, address);
    if (listener_ < 0 || client_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    sockaddr_storage target{};
    const socklen_t targetLength = fill(clientFamily, connectTo, port_, target);
    connected_ = ::connect(client_, reinterpret_cast<sockaddr*>(&target), targetLength) == 0;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (connected_ && ::getsockname(client_, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
      clientPort_ = ntohs(clientFamily == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
  }
  // Closes only the descriptors that were opened.
  ~Connection() {
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) ::close(listener_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  unsigned port() const { return port_; }
  unsigned clientPort() const { return clientPort_; }

 private:
  // Fills address as IPv4 or IPv6 according to family, with the port in network order, and returns
  // the length to pass to bind or connect.
  static socklen_t fill(int family, const char* text, unsigned port, sockaddr_storage& address) {
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, text, &in->sin_addr);
      return sizeof *in;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, text, &in6->sin6_addr);
    return sizeof *in6;
  }

  // Stays -1 unless a socket was made, which is what the destructor checks.
  int listener_ = -1;
  int client_ = -1;
  bool connected_ = false;
  unsigned port_ = 0;
  unsigned clientPort_ = 0;
};

TEST(TcpSocketOwnerTest, RealConnectionsOfEitherFamilyAreOurs) {
  struct Case {
    int family;
    const char* listenAt;
    int clientFamily;
    const char* connectTo;
    std::string listenHost;
    std::string peerPrefix;
  };
  for (const Case& c : std::vector<Case>{{AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1", "ipv4:127.0.0.1:"},
                                         {AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1", "localhost", "ipv4:127.0.0.1:"},
                                         {AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1", "127.0.0.1", "ipv4:127.0.0.1:"},
                                         {AF_INET6, "::1", AF_INET6, "::1", "[::1]", "ipv6:%5B::1%5D:"},
                                         {AF_INET6, "::1", AF_INET6, "::1", "localhost", "ipv6:%5B::1%5D:"}}) {
    SCOPED_TRACE(c.listenHost + " " + c.connectTo);
    Connection connection(c.family, c.listenAt, c.clientFamily, c.connectTo);
    // Only a missing IPv6 connection is a reason to skip; a failed IPv4 connection fails the test.
    if (!connection.connected() && c.family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(connection.connected());
    const LoopbackListenAddress listener =
        *platform::parseLoopbackListenAddress(c.listenHost + ":" + std::to_string(connection.port()), nullptr);
    const std::optional<TcpEndpoint> caller = platform::parseRpcPeer(c.peerPrefix + std::to_string(connection.clientPort()));
    ASSERT_TRUE(caller.has_value());
    // Both ends share the loopback address, so the service's end is the caller's address with the
    // listener's port.
    const TcpEndpoint server{caller->address, connection.port()};
    // All three lookups must name this process's effective user as the caller's owner.
    EXPECT_EQ(platform::tcpSocketOwner(*caller, listener), std::optional<uid_t>(::geteuid()));
    EXPECT_EQ(platform::tcpSocketOwnerFromTables(*caller, listener), std::optional<uid_t>(::geteuid()));
    EXPECT_EQ(platform::diagSocketOwner(*caller, server).owner, std::optional<uid_t>(::geteuid()));
    // The service's own end (its local end the listener's) is no caller, nor is the listener.
    EXPECT_FALSE(platform::tcpSocketOwner(server, listener).has_value());
    EXPECT_FALSE(platform::tcpSocketOwnerFromTables(server, listener).has_value());
    const platform::DiagAnswer listening = platform::diagSocketOwner(server, {caller->address, 1});
    EXPECT_FALSE(listening.owner.has_value());
    // A port no socket has is answered as none.
    const platform::DiagAnswer none = platform::diagSocketOwner({caller->address, 1}, server);
    // asked is set even though no owner is found.
    EXPECT_TRUE(none.asked);
    EXPECT_FALSE(none.owner.has_value());
  }
}

// An end goes to a socket address of its own family and back, and reads as the listen address names it.
TEST(TcpEndpointTest, SocketAddressesAndTextOfEitherFamily) {
  const struct {
    const char* text;
    sa_family_t family;
  } cases[] = {{"127.0.0.1:50051", AF_INET}, {"127.1.2.3:1", AF_INET}, {"[::1]:7000", AF_INET6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<LoopbackListenAddress> listen = platform::parseLoopbackListenAddress(c.text, nullptr);
    ASSERT_TRUE(listen.has_value());
    const TcpEndpoint end{listen->address, listen->port};
    // endpointText writes IPv4 as address:port and IPv6 in brackets, matching the listen text.
    EXPECT_EQ(platform::endpointText(end), c.text);
    sockaddr_storage address{};
    // socketAddressOf returns the size of the family's own address structure, and endpointOf reads
    // that structure back to an equal endpoint.
    const socklen_t size = platform::socketAddressOf(end, &address);
    EXPECT_EQ(address.ss_family, c.family);
    EXPECT_EQ(size, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    const std::optional<TcpEndpoint> back = platform::endpointOf(reinterpret_cast<const sockaddr*>(&address));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == end);
  }
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  // A non-IP family such as AF_UNIX gives no endpoint.
  EXPECT_FALSE(platform::endpointOf(reinterpret_cast<const sockaddr*>(&unix)).has_value());
}

// Both ends of a real connection, from either side's descriptor; anything else is no connection.
TEST(TcpEndpointTest, TheConnectionOfADescriptor) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero so bind picks one; getsockname then writes it into address, which connect
  // reuses.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const std::optional<platform::TcpConnection> served = platform::tcpConnectionOf(accepted);
  const std::optional<platform::TcpConnection> calling = platform::tcpConnectionOf(client);
  ASSERT_TRUE(served.has_value() && calling.has_value());
  // The local end seen from the accepted socket is the remote end seen from the client, and the
  // reverse.
  EXPECT_TRUE(served->local == calling->remote);
  EXPECT_TRUE(served->remote == calling->local);
  EXPECT_EQ(served->local.port, ntohs(address.sin_port));
  // tcpCallerOwner names this process's effective user as the owner of the accepted connection's
  // caller.
  EXPECT_EQ(platform::tcpCallerOwner(*served), std::optional<uid_t>(::geteuid()));
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // A listening socket, a pipe and -1 give no connection.
  for (const int fd : {listener, pipeEnds[0], -1}) EXPECT_FALSE(platform::tcpConnectionOf(fd).has_value()) << fd;
  for (const int fd : {pipeEnds[0], pipeEnds[1], accepted, client, listener}) ::close(fd);
}

}  // namespace
