// The library's exchanges against the key server's authentication-server role.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "AuthTestSupport.h"
#include "ferrix/ferrix.h"
#include "protocol/auth/AuthContext.h"
#include "protocol/auth/AuthDigests.h"
#include "protocol/auth/AuthExchanges.h"
#include "protocol/auth/AuthLine.h"
#include "protocol/auth/AuthReply.h"
#include "protocol/auth/plimoauth.h"
#include "support/TestSupport.h"

namespace {

using namespace authtest;
using namespace plimoauth;

// Drives the library's bind, verify, second-factor and request-building calls against the
// fixture's authentication-server role and key server. It checks the outcome through return codes,
// the role's record of received lines, and what is left in the key store and the role's verifier.
// Each test reshapes the role's replies with setControls before the calls it affects, and a
// default AuthControls restores normal replies. Bind comes first wherever the device must be
// known. DeletePrivate followed by IsUserExists shows whether a key was downloaded. Tests on the
// caller's own connection open the socket or TLS session themselves and close it after the call.
class AuthExchange : public AuthServerTest {
 protected:
  // Reads from the process-wide AuthContext singleton, so state set there by one call is seen by
  // every later call in the same test.
  std::string clientId() const { return AuthContext::getInstance().clientId(); }
  // Logs the stored key in with the device PIN it was given.
  void loginStoredKey() { ASSERT_EQ(1, LoginLocalDeviceMulti(handle_, 0, kUser, makeDevicePin(clientId()).c_str())); }
};

TEST_F(AuthExchange, BindThenVerifyInEveryMode) {
  // A successful bind adds the user to the context's bound-user list, which is kept as names each
  // followed by a semicolon.
  ASSERT_EQ(1, startBind(kPin, kUser, "", false, false));
  EXPECT_EQ(0, countReceived("XGETKEY"));  // the engine holds the key already
  EXPECT_EQ(std::string(kUser) + ";", AuthContext::getInstance().boundUsers());
  // Each entry sets whether the role offers a mode and which name it offers. Every entry is
  // expected to verify with 1, including the lower-case spelling and the last entry, which offers
  // no mode at all.
  const struct {
    bool offer;
    const char* mode;
  } modes[] = {{true, "NULL_HMAC_SHA1"},   {true, "NULL_HMAC_SHA256"},    {true, "SM9_HMAC_SHA1"},
               {true, "SM9_HMAC_SHA256"},  {true, "SM9_HMAC_UKEYSHA256"}, {true, "sm9_hmac_sha256"},
               {false, ""}};
  for (const auto& mode : modes) {
    ferrix::AuthControls controls;
    controls.offerMode = mode.offer;
    controls.offeredMode = mode.mode;
    // A fresh AuthControls on each pass means only this entry's mode settings differ from the
    // defaults.
    setControls(controls);
    std::string serverText;
    EXPECT_EQ(1, startVerify(kUser, serverText)) << mode.mode;
  }
  // Mode 5 signs under the upper-cased identity while the answer carries the user as passed.
  const std::string lastAnswer = authServer_->transcript().back();
  // find returning 0 means the answer line begins with XRESP, then the user exactly as passed,
  // then a colon.
  EXPECT_EQ(0u, lastAnswer.find(std::string("XRESP ") + kUser + ":"));
}

TEST_F(AuthExchange, WrongBindCodeAndWrongAnswerAreRefused) {
  // A wrong PIN makes bind return the refusal code 20021 instead of 1.
  EXPECT_EQ(20021, startBind("wrong-pin", kUser, "", false, false));
  std::string serverText;
  // Not bound: the device is unknown.
  EXPECT_EQ(5549, startVerify(kUser, serverText));
  // The word that follows the code in the refusal is handed back through serverText.
  EXPECT_EQ("device", serverText);
  // A non-empty fourth argument does not stop the bind from succeeding.
  ASSERT_EQ(1, startBind(kPin, kUser, "extra-word", false, false));
  // A different client id than the bound one cannot answer.
  ASSERT_EQ(1, AuthContext::getInstance().setAuthData("someone-else", ""));
  EXPECT_EQ(5549, startVerify(kUser, serverText));
}

TEST_F(AuthExchange, ForcedBindDownloadsAUsableKey) {
  // Removing the private key first means the later change of IsUserExists from 0 to 1 can only
  // come from the download.
  ASSERT_EQ(1, DeletePrivate(handle_, kUser));
  ASSERT_EQ(0, IsUserExists(handle_, kUser, "", -1));
  // With the fourth argument true, bind sends exactly one XGETKEY and the key lands in the store.
  ASSERT_EQ(1, startBind(kPin, kUser, "", true, false));
  EXPECT_EQ(1, countReceived("XGETKEY"));
  EXPECT_EQ(1, IsUserExists(handle_, kUser, "", -1));
  // The downloaded key has to be logged in with the device PIN before it can sign.
  loginStoredKey();
  // The stored key signs: the server checks the mode 4 signature with the identity's public key.
  std::string serverText;
  EXPECT_EQ(1, startVerify(kUser, serverText));
  EXPECT_EQ(1, countReceived("XRESP"));
}

TEST_F(AuthExchange, NeedGetMobileDownloadsTheKeyAfterTheAnswer) {
  ASSERT_EQ(1, startBind(kPin, kUser, "", false, false));
  // After the bind the device is known but the key is gone.
  ASSERT_EQ(1, DeletePrivate(handle_, kUser));
  std::string serverText;
  ASSERT_EQ(1, startVerify(kUser, serverText));
  // Without a private key, the library asks with NEEDGETMOBILE in place of the bind HMAC it
  // normally puts in XAUTH. It then fetches the key with XGETKEY as its last line, after the
  // answer.
  const std::vector<std::string> transcript = authServer_->transcript();
  EXPECT_EQ(std::string("XAUTH ") + kUser + " NEEDGETMOBILE", transcript[1]);
  EXPECT_EQ("XGETKEY", transcript.back());
  EXPECT_EQ(1, IsUserExists(handle_, kUser, "", -1));
  loginStoredKey();
  // Once the fetched key is logged in, a second verify succeeds the ordinary way.
  EXPECT_EQ(1, startVerify(kUser, serverText));
}

TEST_F(AuthExchange, NeedGetMobileWithoutBoundDeviceIsRefused) {
  // With no bind the device is unknown, so the NEEDGETMOBILE path is refused with 5549 and no key
  // gets stored.
  ASSERT_EQ(1, DeletePrivate(handle_, kUser));
  std::string serverText;
  EXPECT_EQ(5549, startVerify(kUser, serverText));
  EXPECT_EQ(0, IsUserExists(handle_, kUser, "", -1));
}

TEST_F(AuthExchange, VerifyOnTheCallersConnectionRegistersTheDevice) {
  const int fd = connectToRole();
  ASSERT_GE(fd, 0);
  // A null TLS handle makes the library speak plain text on the caller's socket instead of opening
  // its own connection.
  EXPECT_EQ(1, startVerifyWithFd(nullptr, fd, kUser));
  ::close(fd);
  // Keeps each received line's verb, the text before the first space; a line with no space is kept
  // whole, since substr with npos takes all of it.
  const std::vector<std::string> verbs = [&] {
    std::vector<std::string> all;
    for (const std::string& line : authServer_->transcript()) all.push_back(line.substr(0, line.find(' ')));
    return all;
  }();
  // For an unknown device the library fetches the encryption identity, reports the device and
  // starts over once.
  EXPECT_EQ((std::vector<std::string>{"XAUTH", "XGETENCID", "XREPORTDID", "XAUTH", "XRESP"}), verbs);
  // The report left exactly one device registered for the user.
  EXPECT_EQ(1u, authServer_->verifier().devicesOf(kUser).size());
}

TEST_F(AuthExchange, VerifyOnTheCallersConnectionGivesUpAfterTwoRegistrations) {
  ferrix::AuthControls controls;
  // The role keeps answering device-unknown, so the report-and-retry loop has to stop by itself.
  controls.endlessDeviceUnknown = true;
  setControls(controls);
  const int fd = connectToRole();
  ASSERT_GE(fd, 0);
  // After two XAUTH and two XREPORTDID lines the library gives up with kErrNoConnection instead of
  // looping.
  EXPECT_EQ(kErrNoConnection, startVerifyWithFd(nullptr, fd, kUser));
  ::close(fd);
  EXPECT_EQ(2, countReceived("XAUTH"));
  EXPECT_EQ(2, countReceived("XREPORTDID"));
}

TEST_F(AuthExchange, RefusalsOnTheCallersConnectionAreFailures) {
  ferrix::AuthControls controls;
  controls.refuseWithCodeOne = true;
  setControls(controls);
  int fd = connectToRole();
  // The device report is refused with the success code: still a failure.
  EXPECT_EQ(kErrNoCode, startVerifyWithFd(nullptr, fd, kUser));
  ::close(fd);
  // The library's own connection for the second factor maps the same refusal to kErrNoCode as
  // well.
  EXPECT_EQ(kErrNoCode, startXTFA(kUser, ""));
  // Default controls restore normal replies so that the bind can register the device.
  setControls(ferrix::AuthControls());
  ASSERT_EQ(1, startBind(kPin, kUser, "", false, false));
  controls = ferrix::AuthControls();
  // With the device known, an answer refused with 220 comes back as 220 from the call.
  controls.refuseWith220 = true;
  setControls(controls);
  fd = connectToRole();
  EXPECT_EQ(220, startVerifyWithFd(nullptr, fd, kUser));
  ::close(fd);
  // A server word that cannot travel in a line is not sent on.
  EXPECT_EQ(kErrMissingArgument, startVerifyWithFd(nullptr, -1, "bad user"));
}

TEST_F(AuthExchange, SecondFactorCodeIsMailedAndChecked) {
  // An empty code asks the key server to issue a code, and lastCode reads the code it issued.
  EXPECT_EQ(1, startXTFA(kUser, ""));
  const std::string code = keyServer_->lastCode(kUser);
  ASSERT_EQ(6u, code.size());
  // Picks a six-digit code that is certain to differ from the issued one, so the check fails with
  // 20023.
  EXPECT_EQ(20023, startXTFA(kUser, "000000" == code ? "111111" : "000000"));
  EXPECT_EQ(1, startXTFA(kUser, ""));
  // A new request is made, and the code it issued, read again, is accepted.
  EXPECT_EQ(1, startXTFA(kUser, keyServer_->lastCode(kUser)));
  // An unknown user is refused with 20020.
  EXPECT_EQ(20020, startXTFA("nobody@example.test", ""));
  // An empty user, a user containing a space, or a code containing CR/LF is refused with
  // kErrMissingArgument.
  EXPECT_EQ(kErrMissingArgument, startXTFA("", ""));
  EXPECT_EQ(kErrMissingArgument, startXTFA("al ice", ""));
  EXPECT_EQ(kErrMissingArgument, startXTFA(kUser, "12\r\n34"));
  // A user of 65 characters gives kErrUserTooLong.
  EXPECT_EQ(kErrUserTooLong, startXTFA(std::string(65, 'u'), ""));
}

TEST_F(AuthExchange, BindOverTlsVerifiesTheServer) {
  ASSERT_EQ(1, DeletePrivate(handle_, kUser));
  // The last argument true sends the bind over TLS; with the fixture's CA the server is accepted
  // and the key is stored again.
  EXPECT_EQ(1, startBind(kPin, kUser, "", false, true));
  EXPECT_EQ(1, IsUserExists(handle_, kUser, "", -1));
  // Trusting only a different CA makes the certificate check fail, which surfaces as
  // kErrNoConnection.
  AuthContext::getInstance().setCaFile(pki_->otherCaFile());
  EXPECT_EQ(kErrNoConnection, startBind(kPin, kUser, "", false, true));
}

TEST_F(AuthExchange, BindOverTlsToAnotherHostNameFails) {
  restartAuthServerOn("127.0.0.2");
  EXPECT_EQ(kErrNoConnection, startBind(kPin, kUser, "", false, true));
  EXPECT_EQ(0, countReceived("XBIND"));
}

TEST_F(AuthExchange, SilentGreetingEndsWithinTheTimeOut) {
  ferrix::AuthControls controls;
  controls.silentGreeting = true;
  setControls(controls);
  const auto start = std::chrono::steady_clock::now();
  // The role never greets. The second-factor call reports kErrNoConnection, while bind reports
  // kErrNoReply for the same silence.
  EXPECT_EQ(kErrNoConnection, startXTFA(kUser, ""));
  EXPECT_EQ(kErrNoReply, startBind(kPin, kUser, "", false, false));
  // Both calls together must finish well under 30 seconds, so each read has to be bounded by a
  // time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(AuthExchange, PeerThatClosesOrEndsLinesWithCrOnly) {
  ferrix::AuthControls controls;
  controls.closeAfterGreeting = true;
  setControls(controls);
  // A peer that hangs up right after its greeting gives kErrNoReply.
  EXPECT_EQ(kErrNoReply, startBind(kPin, kUser, "", false, false));
  controls = ferrix::AuthControls();
  controls.crOnlyLineEnds = true;
  setControls(controls);
  // The greeting never ends: the read gives up after the time-out and the connection is shut.
  EXPECT_EQ(kErrNoConnection, startXTFA(kUser, ""));
}

TEST_F(AuthExchange, NoServerGivesNoConnection) {
  // A free loopback port has no listener, so the connection is refused at once.
  const std::uint16_t port = testsupport::freeLoopbackPort();
  ASSERT_EQ(1, AuthContext::getInstance().setServer("127.0.0.1", "auth", 1, port, port));
  EXPECT_EQ(kErrNoConnection, startXTFA(kUser, ""));
  std::string serverText;
  EXPECT_EQ(kErrNoConnection, startVerify(kUser, serverText));
  // A name under the reserved .invalid domain never resolves, and a failed lookup also gives
  // kErrNoConnection.
  ASSERT_EQ(1, AuthContext::getInstance().setServer("no-such-host.invalid", "auth", 1, port, port));
  EXPECT_EQ(kErrNoConnection, startBind(kPin, kUser, "", false, false));
}

TEST_F(AuthExchange, RequestBuilders) {
  std::string line;
  // The XAUTH line carries the user and the bind HMAC derived from the client id, and ends in
  // CRLF.
  ASSERT_EQ(1, authRequestLine(kUser, line));
  EXPECT_EQ(std::string("XAUTH ") + kUser + " " + bindHmac(clientId()) + "\r\n", line);
  // The last word of the server text names the mode. For NULL_HMAC_SHA1 the answer is the hex
  // HMAC-SHA1 of the challenge word with the client id, and no user is included.
  ASSERT_EQ(1, responseDataLine(kUser, "challenge NULL_HMAC_SHA1", line));
  EXPECT_EQ("XRESP " + hmacSha1Hex("challenge", clientId()) + "\r\n", line);
  // The device report line must begin with XREPORTDID and the user, and must stay under
  // kBindRequestLineSize.
  ASSERT_EQ(1, bindRequestLine(kUser, authServer_->verifier().encryptionIdentity(), line));
  EXPECT_EQ(0u, line.find(std::string("XREPORTDID ") + kUser + " "));
  EXPECT_LT(line.size(), kBindRequestLineSize);
  // A 300-character encryption identity is refused with kErrMissingArgument.
  EXPECT_EQ(kErrMissingArgument, bindRequestLine(kUser, std::string(300, 'e'), line));
  // An empty server text leaves nothing to answer and is refused as well.
  EXPECT_EQ(kErrMissingArgument, responseDataLine(kUser, "", line));
  EXPECT_EQ(kErrUserTooLong, authRequestLine(std::string(65, 'u'), line));
  // The report goes through to the role, which records the device.
  const int fd = connectToRole();
  ASSERT_EQ(1, bindRequestLine(kUser, authServer_->verifier().encryptionIdentity(), line));
  char greeting[64] = {};
  // The role greets first, so the greeting is read and dropped before the report is sent.
  ASSERT_GT(::recv(fd, greeting, sizeof greeting, 0), 0);
  // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE and killing the test
  // process.
  ASSERT_EQ(static_cast<ssize_t>(line.size()), ::send(fd, line.data(), line.size(), MSG_NOSIGNAL));
  char reply[64] = {};
  ASSERT_GT(::recv(fd, reply, sizeof reply, 0), 0);
  ::close(fd);
  // find returning 0 means the reply begins with +OK.
  EXPECT_EQ(0, std::string(reply).find("+OK"));
  EXPECT_EQ(1u, authServer_->verifier().devicesOf(kUser).size());
}

}  // namespace

namespace {

TEST_F(AuthExchange, VerifyOnTheCallersTlsConnection) {
  ASSERT_EQ(1, startBind(kPin, kUser, "", false, false));
  // The test opens the TLS session itself and passes its SSL handle along with the socket, so the
  // library talks through that session.
  const int fd = connectServer("127.0.0.1", authServer_->tlsPort());
  ASSERT_GE(fd, 0);
  std::unique_ptr<TlsConnection> tls;
  ASSERT_EQ(1, TlsConnection::open(fd, "127.0.0.1", pki_->caFile(), 5, tls));
  EXPECT_EQ(1, startVerifyWithFd(tls->ssl(), fd, kUser));
  // The TLS session is released before its socket is closed, because it still uses that
  // descriptor.
  tls.reset();
  closeSocket(fd);
  // One XAUTH and one XRESP: the device was bound beforehand, so no report round is needed.
  EXPECT_EQ(1, countReceived("XAUTH"));
  EXPECT_EQ(1, countReceived("XRESP"));
}

TEST_F(AuthExchange, ServerTextOnlyWhenItFits) {
  // The buffer starts with known text, so a server text that does not fit can be seen to leave it
  // untouched.
  char buffer[4] = {'a', 'b', 'c', '\0'};
  // "-ERR 5549 device unknown": the text "device" does not fit four bytes with its zero.
  EXPECT_EQ(5549, ::startVerify(kUser, buffer, sizeof buffer));
  EXPECT_STREQ("abc", buffer);
  char large[32] = {};
  // With 32 bytes, the six letters and their terminating zero fit and are copied.
  EXPECT_EQ(5549, ::startVerify(kUser, large, sizeof large));
  EXPECT_STREQ("device", large);
}

}  // namespace

namespace {

TEST_F(AuthExchange, SilentServerOnTheCallersTlsConnectionEndsWithinTheTimeOut) {
  ferrix::AuthControls controls;
  controls.silentGreeting = true;
  setControls(controls);
  const int fd = connectServer("127.0.0.1", authServer_->tlsPort());
  ASSERT_GE(fd, 0);
  std::unique_ptr<TlsConnection> tls;
  ASSERT_EQ(1, TlsConnection::open(fd, "127.0.0.1", pki_->caFile(), 5, tls));
  // Back to blocking, as a caller's own connection may be.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
  const auto start = std::chrono::steady_clock::now();
  // Any failure will do; what matters is that the blocking socket does not keep the call going
  // past 30 seconds.
  EXPECT_NE(1, startVerifyWithFd(tls->ssl(), fd, kUser));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  tls.reset();
  closeSocket(fd);
}

}  // namespace
