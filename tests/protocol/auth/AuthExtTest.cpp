// The enhanced authentication over real IMAP, POP3 and SMTP sessions through the scripted gates, which
// check it with the authentication server's verifier and then relay to Dovecot and the SMTP sink; and
// the DIS-CRAM-SM9 gate of the protocols' sessions, against scripted servers (no real one speaks it).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "ferrix/AuthServer.h"
#include "database/DBRecords.h"
#include "ferrix/KeyServer.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "protocol/auth/AuthExt.h"
#include "protocol/imap/ImapProtocol.h"
#include "protocol/pop3/Pop3Protocol.h"
#include "protocol/smtp/SmtpProtocol.h"
#include "runtime/BuiltinKeys.h"
#include "runtime/IniFile.h"
#include "security/SecurityTestSupport.h"
#include "support/gates/MailGates.h"
#include "support/peers/Conversation.h"
#include "support/peers/DovecotPeer.h"
#include "support/peers/SmtpSinkPeer.h"

namespace {

using namespace authtest;
using securitytest::kAlice;
using securitytest::kBob;

// Runs the library's enhanced authentication on real mailcore sessions, as a template over IMAP,
// POP3 and SMTP carriers. The sessions point at scripted gates that check the X-word exchange with
// an AuthVerifier and then relay to a mail peer. The fixture starts a key server, writes its
// address into setup.ini, and registers and activates a key for kAlice only, so kBob has none.
// Gate transcripts are reduced to command words, and their X-words are compared with the
// new-device and known-device sequences. Further tests cover the per-protocol enable bits, the
// buffer rules of the DIS-CRAM-SM9 signing callback and its marker file, and a protocol session
// that must leave DIS-CRAM-SM9 out of its second log-in once the marker exists.
mailcore::String* str(const std::string& text) { return mailcore::String::stringWithStdString(text); }

template <class Session>
Session* gateSession(std::uint16_t port, const std::string& user) {
  auto* session = new Session;
  session->setHostname(str("127.0.0.1"));
  session->setPort(port);
  session->setConnectionType(mailcore::ConnectionTypeClear);
  session->setUsername(str(user));
  session->setPassword(str("not-used"));
  session->setTimeout(10);
  session->setAuthType(mailcore::AuthTypeChoose);
  // The session gets plain text, a dummy password, automatic mechanism choice, and the
  // DIS-CRAM-SM9 mechanism added before it is returned.
  auth_ext::registerCramSm9(session);
  // autoreleased hands the session to the current AutoreleasePool, which frees it; callers must
  // not delete it.
  return mailcore::autoreleased(session);
}

// Keeps, in order, only the words that begin with X, which are the enhanced-authentication verbs;
// empty words are skipped.
std::vector<std::string> enhancedWords(const std::vector<std::string>& words) {
  std::vector<std::string> enhanced;
  for (const std::string& word : words) {
    if (!word.empty() && word[0] == 'X') enhanced.push_back(word);
  }
  return enhanced;
}

// One exchange on a session of its own, which is closed after it (a gate serves one client at a time).
template <class Carrier>
int authenticateOnce(std::uint16_t port, const std::string& identity) {
  auto* session = gateSession<typename Carrier::Session>(port, identity);
  const int result = auth_ext::authRequest<Carrier>(identity, session);
  session->disconnect();
  return result;
}

int countOf(const std::vector<std::string>& words, const std::string& word) {
  return static_cast<int>(std::count(words.begin(), words.end(), word));
}

// An unknown device needs the report round and a second XAUTH, while a known device answers
// straight away.
const std::vector<std::string> kNewDevice = {"XAUTH", "XGETENCID", "XREPORTDID", "XAUTH", "XRESP"};
const std::vector<std::string> kKnownDevice = {"XAUTH", "XRESP"};

class AuthExtTest : public securitytest::SecurityTest {
 protected:
  void SetUp() override {
    SecurityTest::SetUp();
    ferrix::KeyServerOptions options;
    // The key server keeps its files under the test's own directory.
    options.folder = dir_ / "server";
    keyServer_ = std::make_unique<ferrix::KeyServer>(options);
    std::string error;
    ASSERT_TRUE(keyServer_->start(error)) << error;
    const std::string ini = dataDir() + "/setup.ini";
    ASSERT_EQ(0, SecurityTool::writeDefaultSetupIni(ini));
    IniFile setup(ini);
    // Points the engine at the in-process key server and cuts the SOAP time-out to 5.
    setup.setValue("setup", "m_IBCAddress", keyServer_->address());
    setup.setValue("setup", "m_SOAPTimeout", "5");
    ASSERT_EQ(0, setup.save());
    // Registers kAlice with her PIN and activates her with the code the key server issued, so only
    // kAlice ends up with a ready key.
    ASSERT_EQ(1, SecurityTool::registerMailId(kAlice, securitytest::pinOf(kAlice)));
    ASSERT_EQ(1, SecurityTool::activeAndDownloadEx(keyServer_->lastCode(kAlice)));
    ASSERT_EQ(1, SecurityTool::isKeyReady(kAlice));
    // The verifier checks gate exchanges against the key server, using the built-in bind key and
    // the identity string given.
    verifier_ = std::make_unique<ferrix::AuthVerifier>(*keyServer_, BuiltinKeys::getInstance().bindKey(),
                                                       "authserver@keyserver.local");
  }
  void TearDown() override {
    keyServer_->stop();
    SecurityTest::TearDown();
  }

  void setControls(const ferrix::AuthControls& controls) { verifier_->setControls(controls); }

  std::unique_ptr<ferrix::KeyServer> keyServer_;
  std::unique_ptr<ferrix::AuthVerifier> verifier_;
  // Autoreleased sessions from gateSession are freed through this pool when the fixture goes.
  mailcore::AutoreleasePool pool_;
};

TEST_F(AuthExtTest, ImapNewDeviceThenKnownDeviceReceivesTheInbox) {
  testpeers::DovecotPeer dovecot;
  dovecot.addMaildirMessage(kAlice, "", testpeers::makeTestMessage("through the gate", kBob, kAlice));
  // The first pass meets an unknown device and registers it. The second pass, on a new gate
  // sharing the same verifier, finds the device known.
  for (const auto& expected : {kNewDevice, kKnownDevice}) {
    // The map gives the gate kAlice's real password for the relay, since the session carries only
    // a dummy.
    MailGate imap(GateKind::Imap, *verifier_, dovecot.imapPort(), {{kAlice, testpeers::kAlice.password}});
    auto* session = gateSession<mailcore::IMAPSession>(imap.port(), kAlice);
    ASSERT_EQ(auth_ext::kOk, auth_ext::authRequest<auth_ext::ImapCarrier>(kAlice, session));
    mailcore::ErrorCode error = mailcore::ErrorNone;
    // Asks for the headers of every UID from 1 upward, to show that the relayed log-in reached the
    // single message in the mailbox.
    mailcore::Array* messages = session->fetchMessagesByUID(str("INBOX"), mailcore::IMAPMessagesRequestKindHeaders,
                                                            mailcore::IndexSet::indexSetWithRange(mailcore::RangeMake(1, UINT64_MAX)),
                                                            nullptr, &error);
    // On failure, prints the gate's transcript and the session's last response to show where it
    // stopped.
    ASSERT_EQ(mailcore::ErrorNone, error) << testing::PrintToString(imap.transcript()) << " "
                                          << (session->getLastResponse() ? session->getLastResponse()->UTF8Characters() : "");
    ASSERT_NE(nullptr, messages);
    EXPECT_EQ(1u, messages->count());
    session->disconnect();
    const std::vector<std::string> words = imap.commandWords();
    EXPECT_EQ(expected, enhancedWords(words));
    // The enhanced authentication comes before the login, the login is DIS-CRAM-SM9.
    const auto login = std::find(words.begin(), words.end(), "AUTHENTICATE");
    ASSERT_NE(words.end(), login);
    EXPECT_EQ(words.end(), std::find(login, words.end(), "XAUTH"));
  }
}

TEST_F(AuthExtTest, Pop3ReceivesThroughTheGate) {
  testpeers::DovecotPeer dovecot;
  dovecot.addMaildirMessage(kAlice, "", testpeers::makeTestMessage("pop through the gate", kBob, kAlice));
  MailGate pop(GateKind::Pop3, *verifier_, dovecot.pop3Port(), {{kAlice, testpeers::kAlice.password}});
  auto* session = gateSession<mailcore::POPSession>(pop.port(), kAlice);
  ASSERT_EQ(auth_ext::kOk, auth_ext::authRequest<auth_ext::Pop3Carrier>(kAlice, session));
  mailcore::ErrorCode error = mailcore::ErrorNone;
  mailcore::Array* messages = session->fetchMessages(&error);
  ASSERT_EQ(mailcore::ErrorNone, error) << testing::PrintToString(pop.transcript()) << " "
                                        << (session->getLastResponse() ? session->getLastResponse()->UTF8Characters() : "");
  ASSERT_EQ(1u, messages->count());
  mailcore::Data* message = session->fetchMessage(1, nullptr, &error);
  ASSERT_EQ(mailcore::ErrorNone, error);
  // The fetched message must contain the text passed to makeTestMessage.
  EXPECT_NE(std::string::npos, std::string(message->bytes(), message->length()).find("pop through the gate"));
  session->disconnect();
  const std::vector<std::string> words = pop.commandWords();
  EXPECT_EQ(kNewDevice, enhancedWords(words));
  // Makes sure words.size() - 2 cannot wrap around on a short list.
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ("AUTH", words[words.size() - 2]);  // then the DIS-CRAM-SM9 answer
}

TEST_F(AuthExtTest, SmtpSendsThroughTheGateAfterEhlo) {
  testpeers::SmtpSinkPeer sink;
  MailGate smtp(GateKind::Smtp, *verifier_, sink.port(), {{kAlice, testpeers::kAlice.password}});
  auto* session = gateSession<mailcore::SMTPSession>(smtp.port(), kAlice);
  ASSERT_EQ(auth_ext::kOk, auth_ext::authRequest<auth_ext::SmtpCarrier>(kAlice, session));
  const std::string raw = testpeers::makeTestMessage("sent through the gate", kAlice, kBob);
  mailcore::ErrorCode error = mailcore::ErrorNone;
  session->sendMessage(mailcore::Data::dataWithBytes(raw.data(), static_cast<unsigned>(raw.size())), nullptr, &error);
  ASSERT_EQ(mailcore::ErrorNone, error);
  session->disconnect();
  const std::vector<std::string> messages = sink.messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_NE(std::string::npos, messages[0].find("sent through the gate"));
  const std::vector<std::string> words = smtp.commandWords();
  ASSERT_GE(words.size(), 2u);
  // SMTP sends EHLO before the enhanced exchange, so XAUTH is the second command.
  EXPECT_EQ("EHLO", words[0]);
  EXPECT_EQ("XAUTH", words[1]);
  EXPECT_EQ(kNewDevice, enhancedWords(words));
}

TEST_F(AuthExtTest, KeyNotReadySendsNothing) {
  // No passwords are given, because only the enhanced exchange is looked at here.
  MailGate imap(GateKind::Imap, *verifier_, 1, {});
  MailGate pop(GateKind::Pop3, *verifier_, 1, {});
  // kBob has no key, so the call stops with kKeyNotReady and no X-word reaches either gate.
  EXPECT_EQ(auth_ext::kKeyNotReady,
            authenticateOnce<auth_ext::ImapCarrier>(imap.port(), kBob));
  EXPECT_EQ(auth_ext::kKeyNotReady,
            authenticateOnce<auth_ext::Pop3Carrier>(pop.port(), kBob));
  EXPECT_TRUE(enhancedWords(imap.commandWords()).empty());
  EXPECT_TRUE(enhancedWords(pop.commandWords()).empty());
  // A user containing a space is refused with kErrMissingArgument.
  EXPECT_EQ(plimoauth::kErrMissingArgument,
            authenticateOnce<auth_ext::ImapCarrier>(imap.port(), "a b"));
}

TEST_F(AuthExtTest, OtherRefusalCodesFailWithTheLogLine) {
  MailGate imap(GateKind::Imap, *verifier_, 1, {});
  // The gate answers XAUTH with code 5550; the exchange fails and the log holds the whole server
  // reply.
  imap.overrideReply("XAUTH", "-ERR 5550 not allowed");
  EXPECT_EQ(auth_ext::kFailed,
            authenticateOnce<auth_ext::ImapCarrier>(imap.port(), kAlice));
  EXPECT_NE(std::string::npos, log().find("enhance fail , server response = -ERR 5550 not allowed"));
  MailGate pop(GateKind::Pop3, *verifier_, 1, {});
  // A POP3 reply that is neither +OK nor -ERR also fails.
  pop.overrideReply("XAUTH", "* neither");
  EXPECT_EQ(auth_ext::kFailed,
            authenticateOnce<auth_ext::Pop3Carrier>(pop.port(), kAlice));
}

TEST_F(AuthExtTest, AnswerRefusedWith220IsAFailureOnEveryCarrier) {
  ferrix::AuthControls controls;
  // The verifier itself refuses the answer with 220, and every carrier treats that as a failure.
  controls.refuseWith220 = true;
  setControls(controls);
  MailGate imap(GateKind::Imap, *verifier_, 1, {});
  MailGate pop(GateKind::Pop3, *verifier_, 1, {});
  MailGate smtp(GateKind::Smtp, *verifier_, 1, {});
  EXPECT_EQ(auth_ext::kFailed,
            authenticateOnce<auth_ext::ImapCarrier>(imap.port(), kAlice));
  EXPECT_EQ(auth_ext::kFailed,
            authenticateOnce<auth_ext::Pop3Carrier>(pop.port(), kAlice));
  EXPECT_EQ(auth_ext::kFailed,
            authenticateOnce<auth_ext::SmtpCarrier>(smtp.port(), kAlice));
  // A reply that begins with 220 is the mail server's own acceptance.
  setControls(ferrix::AuthControls());
  // Both gates now send 220 accepted as the XRESP reply, and both carriers return kOk.
  imap.overrideReply("XRESP", "220 accepted");
  pop.overrideReply("XRESP", "220 accepted");
  EXPECT_EQ(auth_ext::kOk,
            authenticateOnce<auth_ext::ImapCarrier>(imap.port(), kAlice));
  EXPECT_EQ(auth_ext::kOk,
            authenticateOnce<auth_ext::Pop3Carrier>(pop.port(), kAlice));
}

TEST_F(AuthExtTest, OneRestartAfterTheDeviceReport) {
  ferrix::AuthControls controls;
  controls.endlessDeviceUnknown = true;
  setControls(controls);
  MailGate pop(GateKind::Pop3, *verifier_, 1, {});
  // The library reports the device and starts over only once; the second device-unknown ends the
  // exchange with kFailed.
  EXPECT_EQ(auth_ext::kFailed,
            authenticateOnce<auth_ext::Pop3Carrier>(pop.port(), kAlice));
  const std::vector<std::string> words = enhancedWords(pop.commandWords());
  EXPECT_EQ(2, countOf(words, "XAUTH"));
  EXPECT_EQ(2, countOf(words, "XREPORTDID"));
}

// The gates of the end-to-end tests: the key server's role over the network answers the X-words, its
// PUBKEY request gives the key that checks DIS-CRAM-SM9, and two clients are served at once.
TEST_F(AuthExtTest, RemoteAuthorityServesTwoSessionsAtOnce) {
  ferrix::AuthServerOptions options;
  options.bindKey = BuiltinKeys::getInstance().bindKey();
  // A networked authentication-server role that shares the test's key server and the built-in bind
  // key.
  ferrix::AuthServer role(*keyServer_, options);
  std::string error;
  ASSERT_TRUE(role.start(error)) << error;
  testpeers::DovecotPeer dovecot;
  dovecot.addMaildirMessage(kAlice, "", testpeers::makeTestMessage("two at once", kBob, kAlice));
  // RemoteAuthority makes the gate ask the role's port for the X-words and the key server's port
  // for the DIS-CRAM-SM9 key. Concurrently lets a second client in while the first is still
  // connected.
  MailGate pop(GateKind::Pop3, std::make_shared<RemoteAuthority>(role.port(), keyServer_->port()),
               dovecot.pop3Port(), {{kAlice, testpeers::kAlice.password}},
               testpeers::LineServer::Serving::Concurrently);
  // The first session stays logged in (its relay open) while the second one authenticates.
  std::vector<mailcore::POPSession*> sessions;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto* session = gateSession<mailcore::POPSession>(pop.port(), kAlice);
    // The first session registers the device, and the second, from the same client, finds it
    // already known.
    ASSERT_EQ(auth_ext::kOk, auth_ext::authRequest<auth_ext::Pop3Carrier>(kAlice, session));
    mailcore::ErrorCode fetched = mailcore::ErrorNone;
    mailcore::Array* messages = session->fetchMessages(&fetched);
    ASSERT_EQ(mailcore::ErrorNone, fetched) << testing::PrintToString(pop.transcript());
    EXPECT_EQ(1u, messages->count());
    sessions.push_back(session);
  }
  for (mailcore::POPSession* session : sessions) session->disconnect();
  const std::vector<std::string> words = enhancedWords(pop.commandWords());
  std::vector<std::string> expected = kNewDevice;
  // The expected order is the first session's new-device sequence followed by the second session's
  // known-device pair.
  expected.insert(expected.end(), kKnownDevice.begin(), kKnownDevice.end());
  EXPECT_EQ(expected, words);
  // Two AUTH commands, one DIS-CRAM-SM9 log-in per session after its exchange.
  EXPECT_EQ(2, countOf(pop.commandWords(), "AUTH"));
  role.stop();
}

// A gate whose role cannot be reached refuses the exchange with one line instead of hanging.
TEST_F(AuthExtTest, UnreachableRemoteAuthorityRefuses) {
  MailGate pop(GateKind::Pop3, std::make_shared<RemoteAuthority>(1, 1), 1, {},
               testpeers::LineServer::Serving::Concurrently);
  EXPECT_EQ(auth_ext::kFailed, authenticateOnce<auth_ext::Pop3Carrier>(pop.port(), kAlice));
  // Only the first XAUTH reached the gate before the refusal.
  EXPECT_EQ(std::vector<std::string>{"XAUTH"}, enhancedWords(pop.commandWords()));
}

TEST(AuthExtSetting, BitPerProtocol) {
  // The setting is a number whose bits turn protocols on: 4 for IMAP, 1 for POP3, 2 for SMTP, so 7
  // (4+2+1) turns on all three. Empty or non-numeric text turns none on.
  const struct {
    const char* setting;
    bool imap, pop3, smtp;
  } cases[] = {{"0", false, false, false}, {"4", true, false, false}, {"1", false, true, false},
               {"2", false, false, true},  {"7", true, true, true},    {"", false, false, false},
               {"x", false, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.imap, auth_ext::enhancedFor<auth_ext::ImapCarrier>(c.setting)) << c.setting;
    EXPECT_EQ(c.pop3, auth_ext::enhancedFor<auth_ext::Pop3Carrier>(c.setting)) << c.setting;
    EXPECT_EQ(c.smtp, auth_ext::enhancedFor<auth_ext::SmtpCarrier>(c.setting)) << c.setting;
  }
}

TEST_F(AuthExtTest, CramSm9CallbackBounds) {
  // A base64 challenge in the form the DIS-CRAM-SM9 callback receives it.
  const std::string challenge = "PDEyMzQ1Njc4OTBAZ2F0ZT4=";
  char output[2048];
  unsigned int length = 0;
  // A zero output length is refused with -1, unlike a small non-zero length, which gives -2.
  EXPECT_EQ(-1, auth_ext::auth_cram_sm9_proc(kAlice, challenge.c_str(), static_cast<unsigned>(challenge.size()),
                                            output, &length));
  length = sizeof output;
  // An empty user gives -1.
  EXPECT_EQ(-1, auth_ext::auth_cram_sm9_proc("", challenge.c_str(), static_cast<unsigned>(challenge.size()), output,
                                            &length));
  const std::string tooLong(600, 'A');
  // A 600-character challenge is more than the callback accepts and gives -1.
  EXPECT_EQ(-1, auth_ext::auth_cram_sm9_proc(kAlice, tooLong.c_str(), static_cast<unsigned>(tooLong.size()), output,
                                            &length));
  // On success, length is set to the bytes written, and the verifier accepts the answer for the
  // message text the test names.
  ASSERT_EQ(1, auth_ext::auth_cram_sm9_proc(kAlice, challenge.c_str(), static_cast<unsigned>(challenge.size()),
                                           output, &length));
  const std::string answer(output, length);
  EXPECT_TRUE(verifier_->checkCramSm9(kAlice, "<1234567890@gate>", answer));
  // Too small: -2, the caller's buffer untouched.
  char small[2048];
  std::memset(small, '#', sizeof small);
  // Signatures differ in length from one call to the next: far too small a buffer is too small for all.
  unsigned int smallLength = 16;
  EXPECT_EQ(-2, auth_ext::auth_cram_sm9_proc(kAlice, challenge.c_str(), static_cast<unsigned>(challenge.size()),
                                            small, &smallLength));
  // Every byte still being '#' shows that nothing was written when the call returned -2.
  EXPECT_EQ(std::string(sizeof small, '#'), std::string(small, sizeof small));
  EXPECT_FALSE(auth_ext::cramSm9Disabled());
  EXPECT_TRUE(auth_ext::cramSm9Allowed());
  // A file named DIS-CRAM-SM9 in the working directory turns the mechanism off: disabled becomes
  // true and allowed becomes false.
  testsupport::writeFile("DIS-CRAM-SM9", "");
  EXPECT_TRUE(auth_ext::cramSm9Disabled());
  EXPECT_FALSE(auth_ext::cramSm9Allowed());
}

// An account of alice's on a scripted server, receiving and sending, that lets the session choose
// its mechanism from the server's offer.
AccountRecord choosingAccount(std::uint16_t port) {
  AccountRecord account;
  account.email = kAlice;
  account.account = kAlice;
  account.password = testpeers::kAlice.password;
  // One host and port serve both receiving and sending, so a single scripted server can take any
  // of the protocols.
  account.income_host = account.outcome_host = "127.0.0.1";
  account.income_port = account.outcome_port = port;
  account.income_auth = account.outcome_auth = 3;  // choose from the offer
  return account;
}

// A protocol's session lives on and logs in again once its connection is gone: the marker file set
// after one log-in keeps DIS-CRAM-SM9 out of the next log-in of the same session. Each protocol is
// made as the service makes it and runs what the service runs on it; the first connection chooses
// DIS-CRAM-SM9 and the server hangs up after the operation, the second must take another mechanism.
TEST_F(AuthExtTest, TheMarkerSetBetweenTwoLogInsOfOneProtocolSessionKeepsDisCramSm9OutOfTheSecond) {
  using Operation = std::function<int()>;
  // In these scripts, S: lines are sent by the server and C: lines are expected from the client,
  // with * standing for any text and {tag} for the client's tag.
  const std::vector<std::string> cramSm9Answer = {"S: + Y2hhbGxlbmdl", "C: *"};  // the engine's signature
  const std::vector<std::string> imapGreeting = {"S: * OK [CAPABILITY IMAP4rev1 AUTH=DIS-CRAM-SM9 AUTH=PLAIN] ready"};
  const std::vector<std::string> imapId = {"C: * ID *", "S: * ID NIL", "S: {tag} OK id"};
  const std::vector<std::string> popGreeting = {"S: +OK ready", "C: CAPA", "S: +OK", "S: SASL DIS-CRAM-SM9 PLAIN",
                                                "S: USER", "S: ."};
  const std::vector<std::string> popStat = {"C: STAT", "S: +OK 0 0"};
  const std::vector<std::string> smtpGreeting = {"S: 220 ready", "C: EHLO *", "S: 250-here",
                                                 "S: 250 AUTH DIS-CRAM-SM9 PLAIN"};
  const std::vector<std::string> smtpMessage = {"C: MAIL FROM:<alice@example.test>", "S: 250 ok",
                                                "C: RCPT TO:<bob@example.test>", "S: 250 ok",
                                                "C: DATA", "S: 354 go ahead", "C*: .", "S: 250 queued"};
  // Each entry holds the first connection's script, where DIS-CRAM-SM9 is chosen, the second
  // connection's script, which uses another mechanism, and a factory for the operation the service
  // runs.
  const struct {
    const char* protocol;
    std::vector<std::string> cramSm9;
    std::vector<std::string> other;
    Operation (*start)(std::uint16_t port);
  } protocols[] = {
      {"IMAP",
       testpeers::joined({imapGreeting, imapId, {"C: * AUTHENTICATE DIS-CRAM-SM9"}, cramSm9Answer,
                          {"S: {tag} OK welcome", "C: * CAPABILITY", "S: {tag} OK done"}, imapId}),
       testpeers::joined({imapGreeting, imapId, {"C: * LOGIN *", "S: {tag} OK [CAPABILITY IMAP4rev1] in"}, imapId}),
       [](std::uint16_t port) -> Operation {
         auto imap = std::make_shared<ImapProtocol>(choosingAccount(port));
         // Capturing the shared pointer keeps one ImapProtocol alive across both calls, so the
         // second call is the same session logging in again.
         return [imap] { return imap->initSession(); };
       }},
      {"POP3",
       testpeers::joined({popGreeting, {"C: AUTH DIS-CRAM-SM9"}, cramSm9Answer, {"S: +OK welcome"}, popStat}),
       testpeers::joined({popGreeting, {"C: USER alice@example.test", "S: +OK", "C: PASS *", "S: +OK in"}, popStat,
                          {"C: QUIT", "S: +OK bye"}}),
       [](std::uint16_t port) -> Operation {
         auto pop = std::make_shared<Pop3Protocol>(choosingAccount(port));
         return [pop] {
           int count = -1;
           // GetInboxCount is what triggers the POP3 log-in; the count itself is never checked.
           return pop->GetInboxCount(&count);
         };
       }},
      {"SMTP",
       testpeers::joined(
           {smtpGreeting, {"C: AUTH DIS-CRAM-SM9", "S: 334 Y2hhbGxlbmdl", "C: *", "S: 235 welcome"}, smtpMessage}),
       testpeers::joined({smtpGreeting, {"C: AUTH PLAIN *", "S: 235 welcome"}, smtpMessage,
                          {"C: QUIT", "S: 221 bye"}}),
       [](std::uint16_t port) -> Operation {
         auto smtp = std::make_shared<SmtpProtocol>(choosingAccount(port));
         return [smtp] {
           // Each send runs in its own pool, so the message data it autoreleases is freed right
           // after.
           mailcore::AutoreleasePool pool;
           return smtp->sendMail(mailcore::Data::dataWithStdString(testpeers::makeTestMessage("gate", kAlice, kBob)));
         };
       }},
  };
  for (const auto& p : protocols) {
    SCOPED_TRACE(p.protocol);
    ::unlink("DIS-CRAM-SM9");
    // The conversation ends where the server hangs up.
    testpeers::LineServer server(
        testpeers::firstThen(testpeers::conversation(p.cramSm9), testpeers::conversation(p.other)));
    // The operation is built once and run twice, once against each of the server's two scripted
    // connections.
    const Operation operation = p.start(server.port());
    EXPECT_EQ(0, operation());
    // The marker is created between the two log-ins of the same session.
    testsupport::writeFile("DIS-CRAM-SM9", "");
    EXPECT_EQ(0, operation());
    EXPECT_EQ(2, server.connections());
    const std::vector<std::string> received = server.received();
    // Exactly one received line mentions DIS-CRAM-SM9, so the second log-in did not use it.
    EXPECT_EQ(1, std::count_if(received.begin(), received.end(), [](const std::string& line) {
                return line.find("DIS-CRAM-SM9") != std::string::npos;
              }));
  }
}

}  // namespace
