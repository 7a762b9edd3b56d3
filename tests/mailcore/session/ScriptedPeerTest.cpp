// What no real server here does: refused and silent ports, odd and broken answers, a STARTTLS answer
// with injected bytes, and the DIS-CRAM-SM9 exchange, each a conversation with a scripted peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <type_traits>

#include "mailcore/MCArray.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPSession.h"
#include "mailcore/session/MCPOPSession.h"
#include "mailcore/session/MCSMTPSession.h"
#include "mailcore/session/SessionTestSupport.h"
#include "support/TestSupport.h"
#include "support/peers/Conversation.h"
#include "support/peers/LineServer.h"

using namespace mailcore;
using sessiontest::newSession;
using testpeers::conversation;
using testpeers::joined;
using testpeers::LineConnection;
using testpeers::LineServer;

#ifdef __SANITIZE_ADDRESS__
// libetpan 1.9.4 leaks the parsed greeting when a server answers the connection with BYE.
extern "C" const char* __lsan_default_suppressions() { return "leak:mailimap_greeting_new\nleak:mailimap_resp_text_new\nleak:mailimap_resp_cond_bye_new\n"; }
#endif

namespace {

// Returns the error from one login attempt with a clear connection and the given time-out. POP3
// checks the account, while IMAP and SMTP call loginIfNeeded. The branch is picked at compile
// time, so each session type only needs the method its branch calls.
template <class Session>
ErrorCode loginError(std::uint16_t port, time_t timeout) {
  ErrorCode error = ErrorNone;
  Session* s = newSession<Session>(port, ConnectionTypeClear, testpeers::kAlice, timeout);
  if constexpr (std::is_same<Session, POPSession>::value) {
    s->checkAccount(&error);
  } else {
    s->loginIfNeeded(&error);
  }
  return error;
}

// Checks that a refused port and a port that never answers both give ErrorConnection, for every
// protocol.
TEST(ScriptedPeerTest, RefusedAndSilentPortsGiveConnectionError) {
  AutoreleasePool pool;
  // freeLoopbackPort gives a port with nothing listening on it, so the connect is refused.
  const std::uint16_t refused = testsupport::freeLoopbackPort();
  testpeers::SilentListener silent;
  for (std::uint16_t port : {refused, silent.port()}) {
    // The 1-second time-out keeps the silent-port attempts short. Each protocol must map both
    // cases to ErrorConnection.
    EXPECT_EQ(ErrorConnection, loginError<IMAPSession>(port, 1)) << port;
    EXPECT_EQ(ErrorConnection, loginError<POPSession>(port, 1)) << port;
    EXPECT_EQ(ErrorConnection, loginError<SMTPSession>(port, 1)) << port;
  }
  // With implicit TLS the silence comes during the handshake, and it must still be a connection
  // error, not a certificate error.
  auto* tls = newSession<IMAPSession>(silent.port(), ConnectionTypeTLS, testpeers::kAlice, 1);
  ErrorCode error = ErrorNone;
  tls->loginIfNeeded(&error);
  EXPECT_EQ(ErrorConnection, error);
}

TEST(ScriptedPeerTest, ImapByeGreetingAndDroppedConnection) {
  AutoreleasePool pool;
  // A BYE greeting in place of OK ends the login as a connection error.
  LineServer bye(conversation({"S: * BYE go away"}));
  EXPECT_EQ(ErrorConnection, loginError<IMAPSession>(bye.port(), 5));

  // Logs in, then drops the connection in the middle of a FETCH answer.
  LineServer dropper(conversation(joined({sessiontest::kImapLogin, sessiontest::kImapSelect,
                                          {"C: * UID FETCH 1:* (UID FLAGS)",
                                           "S> * 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 2 FETCH (UID 2 FLA"}})));
  IMAPSession* s = newSession<IMAPSession>(dropper.port());
  ErrorCode error = ErrorNone;
  // The scripted answer stops partway through the second FETCH line. The session must return null,
  // report ErrorConnection and count itself disconnected.
  Array* messages = s->fetchMessagesByUID(MCSTR("INBOX"), IMAPMessagesRequestKindFlags,
                                          IndexSet::indexSetWithRange(RangeMake(1, UINT64_MAX)), nullptr, &error);
  EXPECT_EQ(nullptr, messages);
  EXPECT_EQ(ErrorConnection, error);
  EXPECT_FALSE(s->isConnected());
  // A later command on the same session also reports ErrorConnection.
  s->noop(&error);
  EXPECT_EQ(ErrorConnection, error);
}

// Checks that two odd but valid answers are accepted: CAPABILITY answered with no data line, and
// an empty FLAGS list.
TEST(ScriptedPeerTest, ImapEmptyFlagListsAndMissingCapabilityData) {
  AutoreleasePool pool;
  // CAPABILITY answered without its data line, FLAGS () empty: both must simply work.
  LineServer server(conversation(joined({{"S: * OK ready", "C: * CAPABILITY", "S: {tag} OK done", "C: * LOGIN *",
                                          "S: {tag} OK done", "C: * CAPABILITY", "S: {tag} OK done",
                                          "C: * SELECT INBOX", "S: * 1 EXISTS", "S: * OK [UIDNEXT 8] next",
                                          "S: {tag} OK [READ-WRITE] selected", "C: * UID FETCH 1:* (UID FLAGS)",
                                          "S: * 1 FETCH (UID 7 FLAGS ())", "S: {tag} OK done"},
                                         sessiontest::kImapLogout})));
  IMAPSession* s = newSession<IMAPSession>(server.port());
  ErrorCode error = ErrorConnection;
  Array* messages = s->fetchMessagesByUID(MCSTR("INBOX"), IMAPMessagesRequestKindFlags,
                                          IndexSet::indexSetWithRange(RangeMake(1, UINT64_MAX)), nullptr, &error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_EQ(1u, messages->count());
  // The uid comes from the FETCH data (7), not from the message sequence number (1).
  EXPECT_EQ(7u, messages->at<IMAPMessage>(0)->uid());
  EXPECT_EQ(MessageFlagNone, messages->at<IMAPMessage>(0)->flags());
  s->disconnect();
}

TEST(ScriptedPeerTest, ImapGarbageAnswerIsAParseError) {
  AutoreleasePool pool;
  const std::vector<std::string> capability = {"C: * CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: {tag} OK done"};
  // The LIST reply holds control bytes and an unfinished literal marker, which the parser must
  // reject.
  LineServer garbage(conversation(joined({{"S: * OK ready"}, capability, {"C: * LOGIN *", "S: {tag} OK logged in"},
                                          capability,
                                          {"C: * LIST \"\" *", "S: * LIST (\\Noselect \x01\x02 {oops",
                                           "S: {tag} OK done"}})));
  sessiontest::RecordingLogger logger;
  IMAPSession* s = newSession<IMAPSession>(garbage.port());
  s->setConnectionLogger(&logger);
  ErrorCode error = ErrorNone;
  EXPECT_EQ(nullptr, s->fetchAllFolders(&error));
  EXPECT_EQ(ErrorParse, error);
  // The parse failure is logged exactly once as ErrorParse.
  EXPECT_EQ(1, logger.count(ConnectionLogTypeErrorParse));
  s->disconnect();
}

TEST(ScriptedPeerTest, ImapCustomCommandSkipsUntaggedLinesAndKeepsTheLineRaw) {
  AutoreleasePool pool;
  // Only the XAUTH command is scripted after CAPABILITY, with no LOGIN, so any login attempt would
  // break the conversation.
  LineServer server(conversation(joined({{"S: * OK ready", "C: * CAPABILITY", "S: {tag} OK done",
                                          "C: * XAUTH alice@example.test", "S: * XINFO something", "S: * XINFO more",
                                          "S: {tag} OK +OK challenge 3"},
                                         sessiontest::kImapLogout})));
  IMAPSession* s = newSession<IMAPSession>(server.port());
  ErrorCode error = ErrorConnection;
  // The untagged XINFO lines are skipped, and the tagged completion comes back whole, tag
  // included.
  String* reply = s->customCommand(MCSTR("XAUTH alice@example.test\r\n"), &error);
  ASSERT_EQ(ErrorNone, error);
  // The tagged line as it came, untagged lines skipped.
  const std::string tag = reply->utf8().substr(0, reply->utf8().find(' '));
  EXPECT_EQ(tag + " OK +OK challenge 3", reply->utf8());
  s->disconnect();
  const auto received = server.received();
  EXPECT_NE(received.end(), std::find(received.begin(), received.end(), tag + " XAUTH alice@example.test"));
  // No line the server received contains LOGIN, so the custom command ran without a login.
  for (const std::string& line : received) EXPECT_EQ(std::string::npos, line.find("LOGIN"));
}

TEST(ScriptedPeerTest, PopSessionStatusDropsWhenTheServerHangsUp) {
  AutoreleasePool pool;
  // Hangs up right after the login.
  LineServer server(conversation(joined({sessiontest::kPopGreeting, sessiontest::kPopLogin})));
  POPSession* s = newSession<POPSession>(server.port());
  ErrorCode error = ErrorConnection;
  s->checkAccount(&error);
  ASSERT_EQ(ErrorNone, error);
  // Polls every 10 ms for up to about 2 seconds (200 tries) until the status drops to 0.
  for (int i = 0; i < 200 && s->getSessionStatus() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(0, s->getSessionStatus());
}

TEST(ScriptedPeerTest, StartTlsAnswerWithInjectedBytesIsRefused) {
  AutoreleasePool pool;
  // The +OK to STLS arrives in the same write as an extra line. The client must refuse bytes that
  // arrive before the TLS handshake.
  LineServer server(conversation({"S: +OK ready", "C: CAPA", "S: +OK", "S: STLS", "S: USER", "S: .", "C: STLS",
                                   "S> +OK begin TLS\r\n+OK injected before TLS\r\n"}));
  POPSession* s = newSession<POPSession>(server.port(), ConnectionTypeStartTLS);
  ErrorCode error = ErrorNone;
  s->checkAccount(&error);
  EXPECT_NE(ErrorNone, error);
  s->disconnect();
  for (const std::string& line : server.received()) {
    // rfind with position 0 tests for a prefix: no USER or PASS line was ever sent.
    EXPECT_NE(0u, line.rfind("USER", 0));
    EXPECT_NE(0u, line.rfind("PASS", 0));
  }
}

// The test's DIS-CRAM-SM9 answer: the challenge reversed, after the user name.
int answerChallenge(const char* user, const char* challenge, unsigned int length, char* output,
                    unsigned int* outputLength) {
  const std::string answer = std::string(user) + " " + std::string(challenge, length).append("-signed");
  // On entry, *outputLength is the capacity of output. An answer that does not fit returns -2 and
  // writes nothing.
  if (answer.size() > *outputLength) return -2;
  std::memcpy(output, answer.data(), answer.size());
  *outputLength = static_cast<unsigned int>(answer.size());
  // On success, 1 is returned and *outputLength holds the answer's length.
  return 1;
}

// Runs the DIS-CRAM-SM9 exchange over IMAP, POP3 and SMTP, each server advertising it next to
// PLAIN.
TEST(ScriptedPeerTest, CramSM9ExchangeOverEveryProtocol) {
  AutoreleasePool pool;
  const std::string signedAnswer = "C: alice@example.test Y2hhbGxlbmdl-signed";
  LineServer imap(conversation(joined({{"S: * OK [CAPABILITY IMAP4rev1 AUTH=DIS-CRAM-SM9 AUTH=PLAIN] ready",
                                        "C: * AUTHENTICATE DIS-CRAM-SM9", "S: + Y2hhbGxlbmdl", signedAnswer,
                                        "S: {tag} OK welcome", "C: * CAPABILITY", "S: {tag} OK done"},
                                       sessiontest::kImapLogout})));
  // The first client signs the challenge, the second refuses to.
  const std::vector<std::string> popStart = {"S: +OK ready", "C: CAPA", "S: +OK", "S: SASL DIS-CRAM-SM9 PLAIN",
                                             "S: USER", "S: .", "C: AUTH DIS-CRAM-SM9", "S: + Y2hhbGxlbmdl"};
  // firstThen gives the first POP3 connection the signed exchange. A later connection answers any
  // client line with -ERR.
  LineServer pop(testpeers::firstThen(
      conversation(joined({popStart, {signedAnswer, "S: +OK welcome"}, sessiontest::kPopQuit})),
      conversation(joined({popStart, {"C: *", "S: -ERR bad answer"}}))));
  LineServer smtp(conversation(joined({{"S: 220 ready", "C: EHLO *", "S: 250-here", "S: 250 AUTH DIS-CRAM-SM9 PLAIN",
                                        "C: AUTH DIS-CRAM-SM9", "S: 334 Y2hhbGxlbmdl", signedAnswer, "S: 235 welcome"},
                                       sessiontest::kSmtpQuit})));
  sessiontest::RecordingLogger logger;
  ErrorCode error = ErrorConnection;
  IMAPSession* i = newSession<IMAPSession>(imap.port());
  // AuthTypeChoose picks from what the server advertises, and the scripts only accept
  // DIS-CRAM-SM9.
  i->setAuthType(AuthTypeChoose);
  i->set_auth_cram_sm9_callback(answerChallenge);
  i->setConnectionLogger(&logger);
  i->loginIfNeeded(&error);
  EXPECT_EQ(ErrorNone, error) << i->getLastResponse()->UTF8Characters();
  EXPECT_TRUE(i->isLoggedIn());
  i->disconnect();

  POPSession* p = newSession<POPSession>(pop.port());
  p->setAuthType(AuthTypeChoose);
  p->set_auth_cram_sm9_callback(answerChallenge);
  p->setConnectionLogger(&logger);
  p->checkAccount(&error);
  EXPECT_EQ(ErrorNone, error) << p->getLastResponse()->UTF8Characters();
  p->disconnect();

  SMTPSession* s = newSession<SMTPSession>(smtp.port());
  s->setAuthType(AuthTypeChoose);
  s->set_auth_cram_sm9_callback(answerChallenge);
  s->setConnectionLogger(&logger);
  s->loginIfNeeded(&error);
  EXPECT_EQ(ErrorNone, error) << s->lastSMTPResponse()->UTF8Characters();
  s->disconnect();

  // All three sessions share one logger. No "-signed" text means every answer was logged as
  // private.
  EXPECT_EQ(std::string::npos, logger.all().find("-signed"));  // the answers went out as private
  EXPECT_TRUE(logger.privateEntriesAreEmpty());

  // A callback that refuses gives an authentication error and cancels the exchange.
  POPSession* refused = newSession<POPSession>(pop.port());
  refused->setAuthType(AuthTypeChoose);
  // The callback returns -1, and the session must turn that into ErrorAuthentication.
  refused->set_auth_cram_sm9_callback([](const char*, const char*, unsigned int, char*, unsigned int*) { return -1; });
  refused->checkAccount(&error);
  EXPECT_EQ(ErrorAuthentication, error);
}

// Whether the sessions of the gate test may choose DIS-CRAM-SM9 now.
bool gateOpen = true;
// The gate reads the global flag at each call, so the test can change the answer between logins.
bool cramSM9GateAllows() { return gateOpen; }

// The scripts one after the other, one a connection (served one at a time); later connections fail.
LineServer::Script scriptsInTurn(std::vector<LineServer::Script> scripts) {
  // The script list is copied into the lambda, and the mutable counter picks the next one per
  // connection. A connection past the end fails the ASSERT.
  return [scripts, next = std::size_t{0}](LineConnection& c) mutable {
    ASSERT_LT(next, scripts.size()) << "one connection too many";
    scripts[next++](c);
  };
}

// Picks the login call by the session's dynamic type. A type not listed keeps the starting
// ErrorConnection.
ErrorCode logIn(Session* session) {
  ErrorCode error = ErrorConnection;
  if (auto* pop = dynamic_cast<POPSession*>(session)) {
    pop->checkAccount(&error);
  } else if (auto* imap = dynamic_cast<IMAPSession*>(session)) {
    imap->loginIfNeeded(&error);
  } else if (auto* smtp = dynamic_cast<SMTPSession*>(session)) {
    smtp->loginIfNeeded(&error);
  }
  return error;
}

// Disconnects through the concrete type, since each session class has its own disconnect.
void disconnect(Session* session) {
  if (auto* pop = dynamic_cast<POPSession*>(session)) pop->disconnect();
  if (auto* imap = dynamic_cast<IMAPSession*>(session)) imap->disconnect();
  if (auto* smtp = dynamic_cast<SMTPSession*>(session)) smtp->disconnect();
}

// A session lives on and logs in again after reconnecting: the gate is asked at each log-in, so a
// session made while DIS-CRAM-SM9 was allowed takes another mechanism once it is not, and back.
TEST(ScriptedPeerTest, CramSM9GateIsAskedAtEveryLogin) {
  AutoreleasePool pool;
  const std::string signedAnswer = "C: alice@example.test Y2hhbGxlbmdl-signed";
  const std::vector<std::string> imapGreeting = {"S: * OK [CAPABILITY IMAP4rev1 AUTH=DIS-CRAM-SM9 AUTH=PLAIN] ready"};
  const std::vector<std::string> popGreeting = {"S: +OK ready", "C: CAPA",  "S: +OK", "S: SASL DIS-CRAM-SM9 PLAIN",
                                                "S: USER",      "S: ."};
  const std::vector<std::string> smtpGreeting = {"S: 220 ready", "C: EHLO *", "S: 250-here",
                                                 "S: 250 AUTH DIS-CRAM-SM9 PLAIN"};
  // The "Cram" scripts expect DIS-CRAM-SM9. The "Other" scripts expect LOGIN, USER/PASS or AUTH
  // PLAIN instead, each a mechanism other than DIS-CRAM-SM9.
  const auto imapCram = conversation(joined({imapGreeting,
                                             {"C: * AUTHENTICATE DIS-CRAM-SM9", "S: + Y2hhbGxlbmdl", signedAnswer,
                                              "S: {tag} OK welcome", "C: * CAPABILITY", "S: {tag} OK done"},
                                             sessiontest::kImapLogout}));
  const auto imapOther = conversation(joined(
      {imapGreeting, {"C: * LOGIN *", "S: {tag} OK [CAPABILITY IMAP4rev1] logged in"}, sessiontest::kImapLogout}));
  const auto popCram = conversation(joined({popGreeting,
                                            {"C: AUTH DIS-CRAM-SM9", "S: + Y2hhbGxlbmdl", signedAnswer,
                                             "S: +OK welcome"},
                                            sessiontest::kPopQuit}));
  const auto popOther = conversation(joined({popGreeting, sessiontest::kPopLogin, sessiontest::kPopQuit}));
  const auto smtpCram = conversation(joined(
      {smtpGreeting, {"C: AUTH DIS-CRAM-SM9", "S: 334 Y2hhbGxlbmdl", signedAnswer, "S: 235 welcome"},
       sessiontest::kSmtpQuit}));
  const auto smtpOther =
      conversation(joined({smtpGreeting, {"C: AUTH PLAIN *", "S: 235 welcome"}, sessiontest::kSmtpQuit}));

  // One row per protocol: its two scripts, and a factory that builds the matching session as a
  // Session pointer.
  const struct {
    const char* protocol;
    LineServer::Script cram;
    LineServer::Script other;
    Session* (*make)(std::uint16_t port);
  } protocols[] = {
      {"IMAP", imapCram, imapOther, [](std::uint16_t port) -> Session* { return newSession<IMAPSession>(port); }},
      {"POP3", popCram, popOther, [](std::uint16_t port) -> Session* { return newSession<POPSession>(port); }},
      {"SMTP", smtpCram, smtpOther, [](std::uint16_t port) -> Session* { return newSession<SMTPSession>(port); }},
  };
  for (const auto& p : protocols) {
    SCOPED_TRACE(p.protocol);
    // Allowed when made, refused at the second log-in, allowed again at the third.
    LineServer server(scriptsInTurn({p.cram, p.other, p.cram}));
    Session* session = p.make(server.port());
    session->setAuthType(AuthTypeChoose);
    session->set_auth_cram_sm9_callback(answerChallenge);
    session->set_auth_cram_sm9_gate(cramSM9GateAllows);
    // The same session logs in three times. Each login must ask the gate again and follow its
    // current answer.
    for (const bool open : {true, false, true}) {
      gateOpen = open;
      EXPECT_EQ(ErrorNone, logIn(session)) << "gate " << open;
      disconnect(session);
    }
    // Restores the flag so the gate is open for whatever runs next.
    gateOpen = true;
    EXPECT_EQ(3, server.connections());
    const std::vector<std::string> received = server.received();
    // Counts the client lines that name DIS-CRAM-SM9. Only the two open-gate logins may send one.
    EXPECT_EQ(2, std::count_if(received.begin(), received.end(), [](const std::string& line) {
                return line.find("DIS-CRAM-SM9") != std::string::npos;
              }));
  }
}

}  // namespace
