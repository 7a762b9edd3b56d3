#pragma once
// Certificates made at test time: a test CA, a server certificate for localhost/127.0.0.1 signed by it,
// a client certificate with a password-protected key, and a second CA that signs nothing the peers use
// (trust it instead of the test CA to see a certificate failure).

#include <string>

namespace testpeers {

class TestPki {
 public:
  // Writes every file into folder (which must exist).
  explicit TestPki(const std::string& folder);

  std::string caFile() const { return folder_ + "/ca.crt"; }
  std::string otherCaFile() const { return folder_ + "/other-ca.crt"; }
  std::string serverCertFile() const { return folder_ + "/server.crt"; }
  std::string serverKeyFile() const { return folder_ + "/server.key"; }
  std::string clientCertFile() const { return folder_ + "/client.crt"; }
  std::string clientKeyFile() const { return folder_ + "/client.key"; }
  static const char* clientKeyPassword() { return "client-key-pass"; }

 private:
  std::string folder_;
};

}  // namespace testpeers
