// Every key-server call of the engine against the key server program on loopback.
#include "FerrixTestSupport.h"

#include "ferrix/Wire.h"

#include <filesystem>

namespace ferrixtest {
namespace {

class KeyServerProgram : public EngineTest {
 protected:
  void start(const std::vector<std::string>& extra = {}) {
    server_ = std::make_unique<KeyServerProcess>(dir_ / "server", extra);
    useKeyServer(server_->address());
  }
  // Registers and activates through the program, reading the code from its outbox mail.
  void enrolThroughMail(const std::string& identity, const std::string& pin) {
    identities_.push_back(identity);
    // The identity is recorded before any ASSERT below can return early, so it is in identities_
    // even when enrolment fails half-way.
    ASSERT_EQ(1, RegisterMailIdEx(handle_, identity.c_str(), pin.c_str(), "req-7"));
    // The code is read from the program's outbox mail for this identity, so it is the one the
    // registration just above produced.
    const std::string code = server_->latestCode(identity);
    ASSERT_EQ(6u, code.size());
    // A seven-character code is refused with 20023 first. The real code still succeeding on the
    // next line shows that the failed attempt neither activated the identity nor used up the code.
    EXPECT_EQ(20023, ActiveIdentityAndDownloadEx(handle_, identity.c_str(), pin.c_str(), "000000x", 1));
    ASSERT_EQ(1, ActiveIdentityAndDownloadEx(handle_, identity.c_str(), pin.c_str(), code.c_str(), 1));
  }

  std::unique_ptr<KeyServerProcess> server_;
};

// The exchange server, not a key server, is configured at first: with the key server set to "0",
// only the exchange can point the engine at the program.
TEST_F(KeyServerProgram, ParameterExchangeRevocationListAndDefaultServer) {
  start();
  ASSERT_EQ(1, SetGlobalAttribute(FERRIX_ATTR_KEY_SERVER, "0"));
  ASSERT_EQ(1, SetGlobalAttribute(FERRIX_ATTR_EXCHANGE_SERVER, server_->address().c_str()));
  // The parameters fetched from the program are written to keyFolder_/params, and the check below
  // looks for the "KGC-" text the program puts in them.
  ASSERT_EQ(1, ForceExchangeParameters(1));
  EXPECT_NE(std::string::npos, testsupport::readFile(keyFolder_ + "/params").find("KGC-"));
  // The exchange made this server the key server.
  int status = -1;
  // The reply is FERRIX_E_UNKNOWN_USER, not a missing-server error, which shows that a request
  // really reached the program.
  EXPECT_EQ(FERRIX_E_UNKNOWN_USER, GetMemberStatus(handle_, "nobody@example.com", &status));
  ASSERT_EQ(1, ForceGetIRLList(1));
  // The program starts with no revoked identities, so the stored list is an empty file.
  EXPECT_EQ("", testsupport::readFile(keyFolder_ + "/irl"));
  ASSERT_EQ(1, SetDefaultIBCServerWithCrossDomain(server_->address().c_str(), 1));
  ASSERT_EQ(1, SetGlobalAttribute(FERRIX_ATTR_EXCHANGE_SERVER, "0"));
  // With the exchange server cleared, 0 still succeeds from the stored parameters, while 1 fails
  // with FERRIX_E_NO_KEY_SERVER.
  EXPECT_EQ(1, ForceExchangeParameters(0));  // the stored parameters
  EXPECT_EQ(FERRIX_E_NO_KEY_SERVER, ForceExchangeParameters(1));
  // The program logs one "VERB -> reply" line per request, and both checks search that log.
  const std::string log = server_->requestLog();
  EXPECT_NE(std::string::npos, log.find("PARAMS -> +OK"));
  EXPECT_NE(std::string::npos, log.find("IRL -> +OK"));
}

TEST_F(KeyServerProgram, RevocationListFromTheProgram) {
  // The revoked file must exist in the server folder before start(), so the folder is created
  // ahead of the program.
  std::filesystem::create_directories(dir_ / "server");
  testsupport::writeFile(dir_ / "server/revoked", "eve@example.com\n");
  start();
  ASSERT_EQ(1, ForceGetIRLList(1));
  // The stored list holds the identity upper-cased, one per line.
  EXPECT_EQ("EVE@EXAMPLE.COM\n", testsupport::readFile(keyFolder_ + "/irl"));
}

TEST_F(KeyServerProgram, RegistrationActivationMembershipAndDownload) {
  start();
  int status = -1;
  // Before enrolment the program does not know the identity, so status is queried and refused
  // first.
  EXPECT_EQ(FERRIX_E_UNKNOWN_USER, GetMemberStatus(handle_, "alice@example.com", &status));
  enrolThroughMail("alice@example.com", "pin-1");
  ASSERT_EQ(1, GetMemberStatus(handle_, "alice@example.com", &status));
  EXPECT_EQ(FERRIX_MEMBER_ACTIVE, status);
  EXPECT_EQ(1, IsUserLogined(handle_, "alice@example.com"));
  // Registering an identity that is already active is refused with 20025.
  EXPECT_EQ(20025, RegisterMailIdEx(handle_, "alice@example.com", "pin-2", "r"));

  // After logging out and deleting the private key, the only way back to a key is the server
  // download with the server password.
  ASSERT_EQ(1, LogoutWithUser(handle_, "alice@example.com"));
  ASSERT_EQ(1, DeletePrivate(handle_, "alice@example.com"));
  ASSERT_EQ(1, DownloadMailKey(handle_, "alice@example.com", "pin-1"));
  EXPECT_EQ(1, IsUserExists(handle_, "alice@example.com", "", 1));

  const std::string log = server_->requestLog();
  // The log masks the password as "***", and the next check shows the PIN never appears in it in
  // any form.
  EXPECT_NE(std::string::npos, log.find("GETKEY ALICE@EXAMPLE.COM *** -> +OK"));
  EXPECT_EQ(std::string::npos, log.find("pin-1"));
}

TEST_F(KeyServerProgram, PasswordChangeForgottenPasswordAndInvitation) {
  start();
  enrolThroughMail("alice@example.com", "pin-1");
  ASSERT_EQ(1, ModifyServerPassword(handle_, "alice@example.com", "pin-1", "pin-2"));
  // After the change the old password is refused with 20021, and the new one downloads the key.
  EXPECT_EQ(20021, DownloadMailKey(handle_, "alice@example.com", "pin-1"));
  EXPECT_EQ(1, DownloadMailKey(handle_, "alice@example.com", "pin-2"));

  int result = 0;
  // The program answers with result 1 and mails a fresh six-character code, which the next check
  // reads back.
  ASSERT_EQ(1, ForgetPassword(handle_, "alice@example.com", "", &result));
  EXPECT_EQ(1, result);
  EXPECT_EQ(6u, server_->latestCode("alice@example.com").size());
  EXPECT_EQ(FERRIX_E_UNKNOWN_USER, ForgetPassword(handle_, "nobody@example.com", "", &result));

  ASSERT_EQ(1, InviteRegister(handle_, "dave@example.com"));
  // The log shows the invited identity upper-cased, and the current password is absent from the
  // whole log.
  EXPECT_NE(std::string::npos, server_->requestLog().find("INVITE DAVE@EXAMPLE.COM -> +OK"));
  EXPECT_EQ(std::string::npos, server_->requestLog().find("pin-2"));
}

TEST_F(KeyServerProgram, SecondFactorTokenDownload) {
  start();
  enrolThroughMail("alice@example.com", "pin-1");
  // Logging out and deleting the key leaves the token download below as the only way to get a key
  // back.
  ASSERT_EQ(1, LogoutWithUser(handle_, "alice@example.com"));
  ASSERT_EQ(1, DeletePrivate(handle_, "alice@example.com"));

  const std::string address = server_->address();
  ASSERT_EQ(1, SetGlobalAttribute(FERRIX_ATTR_TOKEN_SERVER, address.c_str()));
  char* answer = nullptr;
  // The returned text is engine memory holding the identity with its local part masked, so it is
  // released with FreeEngineMemory.
  ASSERT_EQ(1, StartUnionTwoFactorEx(address.c_str(), "alice@example.com", "pin-1", 3, &answer));
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ("A***@EXAMPLE.COM", std::string(answer));
  FreeEngineMemory(answer);
  const std::string code = server_->latestCode("alice@example.com");

  char* token = nullptr;
  // A wrong code is refused with 20023, and token stays nullptr, so nothing has to be freed.
  EXPECT_EQ(20023, GetUnionToken(address.c_str(), "alice@example.com", "pin-1", "999999x", 3, &token));
  EXPECT_EQ(nullptr, token);
  ASSERT_EQ(1, GetUnionToken(address.c_str(), "alice@example.com", "pin-1", code.c_str(), 3, &token));
  ASSERT_NE(nullptr, token);
  // The token text is copied before it is freed, so the log can later be searched for it.
  const std::string tokenText = token;
  ASSERT_EQ(1, DownloadPrivateKeyWithToken(handle_, "alice@example.com", "local-pin", token, 0));
  // The second download with the same token returns 20024, so a token works only once.
  EXPECT_EQ(20024, DownloadPrivateKeyWithToken(handle_, "alice@example.com", "local-pin", token, 0));  // one use
  FreeEngineMemory(token);
  ASSERT_EQ(1, LogoutWithUser(handle_, "alice@example.com"));
  // The downloaded key was sealed under "local-pin", so a local device log-in opens it with no
  // server.
  EXPECT_EQ(1, LoginLocalDeviceMulti(handle_, 1, "alice@example.com", "local-pin"));
  EXPECT_EQ(std::string::npos, server_->requestLog().find(tokenText));
  // The token server attribute set at the start of the test is cleared, so it is not left for
  // later tests.
  SetGlobalAttribute(FERRIX_ATTR_TOKEN_SERVER, "");
}

TEST_F(KeyServerProgram, RefusedVerbPassesTheServerCode) {
  // "--refuse VERB=CODE" makes the program refuse that verb with the given code. For INVITE no
  // code is given, and the engine returns 20027.
  start({"--refuse", "STATUS=20099", "--refuse", "INVITE"});
  int status = 0;
  EXPECT_EQ(20099, GetMemberStatus(handle_, "alice@example.com", &status));
  EXPECT_EQ(20027, InviteRegister(handle_, "alice@example.com"));
}

TEST_F(KeyServerProgram, UnreachableServerFailsQuickly) {
  // The port is free and nothing listens on it, so every connection is refused at once.
  const std::uint16_t port = testsupport::freeLoopbackPort();  // nobody listens
  useKeyServer("127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(1, SetGlobalAttribute(FERRIX_ATTR_EXCHANGE_SERVER, ("127.0.0.1:" + std::to_string(port)).c_str()));
  int status = 0;
  int result = 0;
  char* text = nullptr;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // Each call runs while the list is built, in the order written. A braced list evaluates its
  // elements left to right, so every call meets the same unreachable address.
  const std::vector<std::pair<const char*, int>> calls = {
      {"ForceExchangeParameters", ForceExchangeParameters(1)},
      {"ForceGetIRLList", ForceGetIRLList(1)},
      {"SetDefaultIBCServerWithCrossDomain", SetDefaultIBCServerWithCrossDomain(address.c_str(), 1)},
      {"GetMemberStatus", GetMemberStatus(handle_, "a@example.com", &status)},
      {"DownloadMailKey", DownloadMailKey(handle_, "a@example.com", "p")},
      {"GetUnionToken", GetUnionToken(address.c_str(), "a@example.com", "p", "c", 3, &text)},
      {"DownloadPrivateKeyWithToken", DownloadPrivateKeyWithToken(handle_, "a@example.com", "p", "t", 0)},
      {"StartUnionTwoFactorEx", StartUnionTwoFactorEx(address.c_str(), "a@example.com", "p", 3, &text)},
      {"RegisterMailIdEx", RegisterMailIdEx(handle_, "a@example.com", "p", "r")},
      {"ActiveIdentityAndDownloadEx", ActiveIdentityAndDownloadEx(handle_, "a@example.com", "p", "c", 1)},
      {"ModifyServerPassword", ModifyServerPassword(handle_, "a@example.com", "p", "q")},
      {"ForgetPassword", ForgetPassword(handle_, "a@example.com", "", &result)},
      {"InviteRegister", InviteRegister(handle_, "a@example.com")},
  };
  for (const auto& call : calls) EXPECT_EQ(FERRIX_E_CONNECT, call.second) << call.first;
  // Both calls that could hand back text failed, so text was never set.
  EXPECT_EQ(nullptr, text);
  SetGlobalAttribute(FERRIX_ATTR_EXCHANGE_SERVER, "0");
}

TEST_F(KeyServerProgram, StalledServerTimesOut) {
  // "--stall GETKEY" makes the program hold a GETKEY connection without ever answering.
  start({"--stall", "GETKEY"});
  // The engine timeout is set to 1 so the stalled download ends with FERRIX_E_TIMEOUT instead of
  // waiting.
  ASSERT_EQ(1, SetGlobalAttribute(FERRIX_ATTR_TIMEOUT, "1"));
  EXPECT_EQ(FERRIX_E_TIMEOUT, DownloadMailKey(handle_, "alice@example.com", "pin"));
  // Other verbs still answer while one connection hangs.
  int status = 0;
  EXPECT_EQ(FERRIX_E_UNKNOWN_USER, GetMemberStatus(handle_, "alice@example.com", &status));
}

// The requests bypass the engine and go straight over the wire, to show that the program answers
// malformed input with an error line instead of closing.
TEST_F(KeyServerProgram, MalformedRequestsGetAnErrorLine) {
  start();
  ferrix::Endpoint endpoint;
  ASSERT_TRUE(ferrix::parseEndpoint(server_->address(), endpoint));
  // The four requests are an unknown verb, STATUS without an identity, one empty word, and GETKEY
  // missing its password.
  for (const std::vector<std::string>& request :
       std::vector<std::vector<std::string>>{{"NOSUCHVERB", "a@b"}, {"STATUS"}, {""}, {"GETKEY", "a@b"}}) {
    ferrix::Reply reply;
    // The transport succeeds (WireStatus::Ok); the refusal is only in the reply, which is not ok
    // and carries a code of 20020 or more.
    ASSERT_EQ(ferrix::WireStatus::Ok, ferrix::exchange(endpoint, request, 5000, reply));
    EXPECT_FALSE(reply.ok);
    EXPECT_GE(reply.code, 20020);
  }
  int status = 0;
  EXPECT_EQ(FERRIX_E_UNKNOWN_USER, GetMemberStatus(handle_, "a@b", &status));  // still serving
}

}  // namespace
}  // namespace ferrixtest
