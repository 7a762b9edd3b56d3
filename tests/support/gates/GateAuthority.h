#pragma once
// Who answers a mail gate's enhanced-authentication lines and checks its DIS-CRAM-SM9 answers: the
// authentication server's verifier in this process, or the key server program with its
// authentication-server role over the network.

#include <cstdint>
#include <memory>
#include <string>

namespace ferrix {
class AuthVerifier;
}

namespace authtest {

class GateAuthority {
 public:
  // The authority's side of one client connection (the challenge it gave lives here).
  class Conversation {
   public:
    virtual ~Conversation() = default;
    // The one reply line (without its line end) to a request line.
    virtual std::string handle(const std::string& line) = 0;
  };

  virtual ~GateAuthority() = default;
  virtual std::unique_ptr<Conversation> open() = 0;
  // Whether the answer (Base64 of the hex signature, "+", user) is the user's signature over the
  // challenge, made with the user's identity as distinguishing id.
  virtual bool checkCramSm9(const std::string& user, const std::string& challenge, const std::string& answer) = 0;
};

class LocalAuthority : public GateAuthority {
 public:
  explicit LocalAuthority(ferrix::AuthVerifier& verifier) : verifier_(verifier) {}
  std::unique_ptr<Conversation> open() override;
  bool checkCramSm9(const std::string& user, const std::string& challenge, const std::string& answer) override;

 private:
  ferrix::AuthVerifier& verifier_;
};

// The key server program: one connection to its authentication role per client connection, and the
// users' public keys from its PUBKEY request (the same derivation its role verifies with).
class RemoteAuthority : public GateAuthority {
 public:
  RemoteAuthority(std::uint16_t authPort, std::uint16_t keyServerPort)
      : authPort_(authPort), keyServerPort_(keyServerPort) {}
  std::unique_ptr<Conversation> open() override;
  bool checkCramSm9(const std::string& user, const std::string& challenge, const std::string& answer) override;

 private:
  std::uint16_t authPort_;
  std::uint16_t keyServerPort_;
};

}  // namespace authtest
