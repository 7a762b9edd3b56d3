/*
 * Builds the fixture for the authentication tests: SetUp starts an in-process key server in the
 * test folder, enrols the fixed user, creates a test PKI and then starts the TLS-enabled
 * authentication role. restartAuthServerOn uses both the key server and the PKI, so it can run
 * only after both exist; it also resets the process-wide AuthContext and points it at the new
 * role. TearDown stops the role before the key server it was built on. countReceived and
 * connectToRole read the running role's transcript and port.
 */
#include "AuthTestSupport.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/auth/AuthContext.h"
#include "runtime/BuiltinKeys.h"
#include "support/TestSupport.h"

namespace authtest {

void AuthServerTest::SetUp() {
  EngineTest::SetUp();
  ferrix::KeyServerOptions options;
  options.folder = dir_ / "server";
  keyServer_ = std::make_unique<ferrix::KeyServer>(options);
  std::string error;
  ASSERT_TRUE(keyServer_->start(error)) << error;
  useKeyServer(keyServer_->address());
  enrol(*keyServer_, kUser, kPin);
  ::mkdir((dir_ / "pki").c_str(), 0700);
  pki_ = std::make_unique<testpeers::TestPki>(dir_ / "pki");
  restartAuthServerOn("127.0.0.1");
}

void AuthServerTest::restartAuthServerOn(const std::string& address) {
  // Stops the previous role before the unique_ptr replaces it, so two roles never run at once.
  if (authServer_) authServer_->stop();
  ferrix::AuthServerOptions options;
  options.bindKey = BuiltinKeys::getInstance().bindKey();
  options.address = address;
  options.tls = true;
  options.certificateFile = pki_->serverCertFile();
  options.keyFile = pki_->serverKeyFile();
  authServer_ = std::make_unique<ferrix::AuthServer>(*keyServer_, options);
  std::string error;
  ASSERT_TRUE(authServer_->start(error)) << error;
  plimoauth::AuthContext& context = plimoauth::AuthContext::getInstance();
  // AuthContext is a singleton shared by every test; reset drops whatever the previous test or
  // role left in it before the new server is set.
  context.reset();
  ASSERT_EQ(1, context.setServer(address, "auth", 3000, authServer_->port(), authServer_->tlsPort()));
  context.setCaFile(pki_->caFile());
  context.setEngine(handle_, false);
  ASSERT_EQ(1, context.setAuthData(kUser, ""));
}

void AuthServerTest::TearDown() {
  if (authServer_) authServer_->stop();
  keyServer_->stop();
  EngineTest::TearDown();
}

int AuthServerTest::countReceived(const std::string& verb) const {
  int count = 0;
  for (const std::string& line : authServer_->transcript()) {
    // The first word is everything before the first space; a line with no space is compared whole,
    // since find gives npos. For example, "BIND alice x" counts for "BIND".
    if (line.substr(0, line.find(' ')) == verb) ++count;
  }
  return count;
}

int AuthServerTest::connectToRole() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(authServer_->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If socket() itself failed, connect on -1 fails too, so -1 is returned in either case.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace authtest
