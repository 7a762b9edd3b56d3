#pragma once
// Plain client sockets of the gates: to the real servers behind them and to the key server's role.

#include <cstdint>
#include <string>

namespace authtest {

// A blocking socket to 127.0.0.1:port whose reads give up after 10 s; -1 when it cannot connect.
int connectLoopback(std::uint16_t port);
// Sends all of the text; false when the peer is gone.
bool sendText(int fd, const std::string& text);

}  // namespace authtest
