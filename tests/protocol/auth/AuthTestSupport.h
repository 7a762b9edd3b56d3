#pragma once
// The engine with an enrolled user, the key server and its authentication-server role (plain and TLS,
// in process), and the authentication library's settings pointed at them.

#include <memory>
#include <string>

#include "../../ferrix/FerrixTestSupport.h"
#include "ferrix/AuthServer.h"
#include "support/peers/TestPki.h"

namespace authtest {

inline constexpr const char* kUser = "alice@example.test";
inline constexpr const char* kPin = "alice-pin-1";

class AuthServerTest : public ferrixtest::EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Restarts the role on another loopback address (the certificate does not name 127.0.0.2).
  void restartAuthServerOn(const std::string& address);
  void setControls(const ferrix::AuthControls& controls) { authServer_->verifier().setControls(controls); }
  // The lines the role received whose first word is `verb`.
  int countReceived(const std::string& verb) const;
  // A connected socket to the role's plain port.
  int connectToRole() const;

  std::unique_ptr<ferrix::KeyServer> keyServer_;
  std::unique_ptr<testpeers::TestPki> pki_;
  std::unique_ptr<ferrix::AuthServer> authServer_;
};

}  // namespace authtest
