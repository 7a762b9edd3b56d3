#pragma once
// Connections of the authentication library: a TCP connection bounded by 5 s, whole sends and
// one-line reads bounded by the settings' time-out, and the TLS connection of the bind exchange, whose
// handshake must finish within the same bound and whose certificate must verify for the host.

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace plimoauth {

constexpr int kConnectTimeoutSeconds = 5;

// A connected socket, or -1.
int connectServer(const std::string& host, int port);
void closeSocket(int fd);
// 0, or a negative value after the socket was shut down. timeoutSeconds < 0: no bound.
int sendAll(int fd, const std::string& data, int timeoutSeconds);
// One line without CR and LF; what was read when the peer ends, fails or stays silent past the bound
// (the socket is then shut down). Lines are cut at a bound that no reply comes near.
std::string readLine(int fd, int timeoutSeconds);
void skipLine(int fd, int timeoutSeconds);

int sslSendAll(SSL* ssl, const std::string& data, int timeoutSeconds);
// One line up to LF; CR characters stay. Each byte is waited for at most the time-out, on blocking and
// non-blocking sockets alike (the socket's mode is restored).
std::string sslReadLine(SSL* ssl, int timeoutSeconds);

// A TLS client connection over a connected socket, released with the object.
class TlsConnection {
 public:
  // 1 and the connection; -1 when a context or connection object cannot be made; -2027 when the
  // handshake fails, takes longer than the bound or the certificate does not verify for `host`.
  static int open(int fd, const std::string& host, const std::string& caFile, int timeoutSeconds,
                  std::unique_ptr<TlsConnection>& connection);
  ~TlsConnection();
  SSL* ssl() const { return ssl_; }

 private:
  TlsConnection() = default;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Sends and reads over TLS when a connection is given, else over the socket.
struct LineChannel {
  SSL* ssl = nullptr;
  int fd = -1;
  int timeoutSeconds = 5;
  int sendLine(const std::string& line) const;
  std::string readReply() const;
};

void initTlsOnce();

}  // namespace plimoauth
