// The SMTP sender against real peers: the aiosmtpd sink (clear, STARTTLS, AUTH), a sink that stops
// reading after "354", a listener that never greets, and a closed port.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <unistd.h>

#include "mailcore/MCData.h"
#include "mailcore/MCObject.h"
#include "protocol/OutcomeProtocol.h"
#include "protocol/smtp/SmtpProtocol.h"
#include "protocol/smtp/SmtpSessionRegistry.h"
#include "protocol/smtp/SmtpTestSupport.h"
#include "runtime/Logger.h"
#include "support/TestSupport.h"
#include "support/peers/Conversation.h"
#include "support/peers/LineServer.h"
#include "support/peers/SmtpSinkPeer.h"

using smtptest::Event;
using smtptest::RecordingCallback;
using smtptest::sinkAccount;
using testpeers::SmtpSinkPeer;

namespace {

mailcore::Data* data(const std::string& text) { return mailcore::Data::dataWithStdString(text); }

// Sets the environment variable that OpenSSL reads for its default CA file, overwriting any
// earlier value because the third argument is 1, so the sender accepts certificates from the
// sink's test PKI. The setting stays for the rest of the process and is not restored.
void trustOnly(const std::string& caFile) { ::setenv("SSL_CERT_FILE", caFile.c_str(), 1); }

using testsupport::logText;

// A port that refuses connections: bound by nobody once the listener that found it is gone.
int closedPort() {
  int port = 0;
  {
    // The listener exists only inside this block, so its socket is closed before the number is
    // returned.
    testpeers::SilentListener listener;
    port = listener.port();
  }
  return port;
}

// Waits (bounded) until the predicate holds; the tests never depend on how long it takes.
template <class Predicate>
bool eventually(Predicate predicate) {
  // 6000 rounds of 10 ms bound the wait at about 60 seconds. The check after the loop gives the
  // predicate one last chance after the final sleep.
  for (int i = 0; i < 6000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

// Checks the mapping from the account's outgoing SSL setting: 0 is clear, 1 and 3 are TLS, 2 is
// STARTTLS, and 7 maps to 0. The auth values 0, 1, 16, 512 and 1024 pass through unchanged, while
// 3 and -1 both become 1024.
TEST(SmtpProtocolTest, InitMapsTheOutgoingSettings) {
  struct Case {
    int outcomeSsl;
    int connectionType;
  };
  for (const Case& c : {Case{0, mailcore::ConnectionTypeClear}, Case{1, mailcore::ConnectionTypeTLS},
                        Case{2, mailcore::ConnectionTypeStartTLS}, Case{3, mailcore::ConnectionTypeTLS},
                        Case{7, 0}}) {
    // Only the constructor runs here and no sendMail call is made, so port 2525 only fills the
    // account.
    SmtpProtocol sender(sinkAccount(2525, c.outcomeSsl));
    EXPECT_EQ(sender.connectionType(), c.connectionType) << c.outcomeSsl;
  }
  struct AuthCase {
    int outcomeAuth;
    int authType;
  };
  for (const AuthCase& c : {AuthCase{0, 0}, AuthCase{1, 1}, AuthCase{16, 16}, AuthCase{512, 512},
                            AuthCase{3, 1024}, AuthCase{1024, 1024}, AuthCase{-1, 1024}}) {
    EXPECT_EQ(SmtpProtocol::toMailcoreAuthType(c.outcomeAuth), c.authType) << c.outcomeAuth;
  }
}

// The same send runs once in clear and once over STARTTLS (outcome_ssl 2). Both must give the
// three step texts in order, then transfer events whose current never decreases, and finally a
// 100/100 transfer event.
TEST(SmtpProtocolTest, SendsToTheSinkWithEventsInOrder) {
  struct Case {
    SmtpSinkPeer::Tls tls;
    int outcomeSsl;
  };
  for (const Case& c : {Case{SmtpSinkPeer::Tls::None, 0}, Case{SmtpSinkPeer::Tls::StartTls, 2}}) {
    SmtpSinkPeer sink(c.tls);
    // Trust is set before the sender is built so the STARTTLS case can verify the sink; the clear
    // case ignores it.
    trustOnly(sink.pki().caFile());
    mailcore::AutoreleasePool pool;
    RecordingCallback callback;
    SmtpProtocol sender(sinkAccount(sink.port(), c.outcomeSsl));
    sender.setCallback(&callback);
    EXPECT_EQ(sender.sendMail(data(smtptest::testMessage())), 0);

    const std::vector<Event> events = callback.events();
    // At least five events: the three steps, at least one intermediate transfer event, and the
    // final 100/100 one.
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0].text, "开始连接服务器...");
    EXPECT_EQ(events[1].text, "开始登录服务器...");
    EXPECT_EQ(events[2].text, "正在发送...");
    EXPECT_EQ(events.back().type, kProgressTransfer);
    EXPECT_EQ(events.back().current, 100);
    EXPECT_EQ(events.back().total, 100);
    int lastCurrent = -1;
    // The loop covers the events from index 3 up to the one before the last. It starts with
    // lastCurrent at -1, so any first value passes.
    for (std::size_t i = 3; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].type, kProgressTransfer);
      EXPECT_GE(events[i].current, lastCurrent);
      lastCurrent = events[i].current;
    }
    const auto messages = sink.messages();
    ASSERT_EQ(messages.size(), 1u);
    // The sink records the envelope recipients in an X-RcptTo header. Both addresses of the
    // message's To line must be there, so the sender issued one RCPT TO for each.
    EXPECT_NE(messages[0].find("X-RcptTo: bob@example.test, carol@example.test"), std::string::npos) << messages[0];
  }
}

// Two failures share one sink. A wrong password must give ErrorAuthentication, with the code in
// the last event's current and the server's reply text in its text. A refused port must give
// ErrorConnection. Neither failure may deliver anything.
TEST(SmtpProtocolTest, FailuresReportTheirCodeAndTheServerText) {
  SmtpSinkPeer sink;
  mailcore::AutoreleasePool pool;
  {
    RecordingCallback callback;
    // The third argument replaces the default "secret1", which the sink rejects with a reply
    // containing "credentials invalid".
    SmtpProtocol sender(sinkAccount(sink.port(), 0, "wrong password"));
    sender.setCallback(&callback);
    EXPECT_EQ(sender.sendMail(data(smtptest::testMessage())), mailcore::ErrorAuthentication);
    const Event last = callback.events().back();
    EXPECT_EQ(last.type, kProgressStepFailed);
    EXPECT_EQ(last.current, mailcore::ErrorAuthentication);
    EXPECT_NE(last.text.find("credentials invalid"), std::string::npos) << last.text;
  }
  {
    RecordingCallback callback;
    SmtpProtocol sender(sinkAccount(closedPort()));
    sender.setCallback(&callback);
    EXPECT_EQ(sender.sendMail(data(smtptest::testMessage())), mailcore::ErrorConnection);
    const Event last = callback.events().back();
    EXPECT_EQ(last.type, kProgressStepFailed);
    EXPECT_EQ(last.current, mailcore::ErrorConnection);
  }
  EXPECT_TRUE(sink.messages().empty());
}

// Each case lacks one SM setting: a certificate file that does not exist, a key file that does not
// exist, or an empty password. outcome_ssl 3 selects TLS. The send must end with kSmCertMissing in
// both current and total of the last event, and the server must count no connection, so the check
// runs before any connect.
TEST(SmtpProtocolTest, MissingSmCertificateSettingsFailBeforeAnyConnection) {
  testsupport::TempDir dir;
  // Only none.pem is left unwritten, so each case is missing exactly one item.
  testsupport::writeFile(dir / "cert.pem", "certificate");
  testsupport::writeFile(dir / "key.pem", "key");
  struct Case {
    std::string cert;
    std::string key;
    std::string password;
  };
  // The handler does nothing; the server exists only to count connections.
  testpeers::LineServer server([](testpeers::LineConnection&) {});
  for (const Case& c : {Case{dir / "none.pem", dir / "key.pem", "pw"}, Case{dir / "cert.pem", dir / "none.pem", "pw"},
                        Case{dir / "cert.pem", dir / "key.pem", ""}}) {
    mailcore::AutoreleasePool pool;
    AccountRecord account = sinkAccount(server.port(), 3);
    account.setConf("SM_CERT_PATH", c.cert);
    account.setConf("SM_CERT_KEY", c.key);
    account.setConf("SM_KEY_PWD", c.password);
    RecordingCallback callback;
    SmtpProtocol sender(account);
    sender.setCallback(&callback);
    EXPECT_EQ(sender.sendMail(data(smtptest::testMessage())), SmtpProtocol::kSmCertMissing);
    const Event last = callback.events().back();
    EXPECT_EQ(last.type, kProgressStepFailed);
    EXPECT_EQ(last.current, SmtpProtocol::kSmCertMissing);
    EXPECT_EQ(last.total, SmtpProtocol::kSmCertMissing);
  }
  EXPECT_EQ(server.connections(), 0);
}

// SM_ENHANCED "2" must stop the send with kKeyNotReady and a last event of type kProgressItem
// carrying -2002 in current and total, before anything reaches the sink.
TEST(SmtpProtocolTest, EnhancedAuthenticationWithoutTheKeyStopsTheSend) {
  SmtpSinkPeer sink;
  mailcore::AutoreleasePool pool;
  AccountRecord account = sinkAccount(sink.port());
  account.setConf("SM_ENHANCED", "2");
  RecordingCallback callback;
  SmtpProtocol sender(account);
  sender.setCallback(&callback);
  EXPECT_EQ(sender.sendMail(data(smtptest::testMessage())), SmtpProtocol::kKeyNotReady);
  const Event last = callback.events().back();
  EXPECT_EQ(last.type, kProgressItem);
  EXPECT_EQ(last.current, -2002);
  EXPECT_EQ(last.total, -2002);
  EXPECT_TRUE(sink.messages().empty());
  // Another bit of the setting (IMAP's, POP3's) leaves the send alone.
  account.setConf("SM_ENHANCED", "5");
  // 5 is 4|1 and lacks the 2 bit, so this sender, which has no callback, delivers normally.
  SmtpProtocol plain(account);
  EXPECT_EQ(plain.sendMail(data(smtptest::testMessage())), 0);
}

// A null message returns -1 before any event is reported; port 25 is never needed.
TEST(SmtpProtocolTest, NoMessageIsMinusOneWithoutEvents) {
  RecordingCallback callback;
  SmtpProtocol sender(sinkAccount(25));
  sender.setCallback(&callback);
  EXPECT_EQ(sender.sendMail(nullptr), -1);
  EXPECT_TRUE(callback.events().empty());
}

// cancel() with no session yet returns 0 and logs "cancel session is null". The cancel is
// remembered: the later sendMail returns kCancelled after exactly two events, the second carrying
// kCancelText, and the server never sees a connection.
TEST(SmtpProtocolTest, CancelBeforeTheConnectionSendsNothing) {
  // Level 8 lets the cancel message checked below reach the log.
  Logger::getInstance()->setLevel(8);
  testpeers::LineServer server([](testpeers::LineConnection&) {});
  mailcore::AutoreleasePool pool;
  RecordingCallback callback;
  SmtpProtocol sender(sinkAccount(server.port()));
  sender.setCallback(&callback);
  EXPECT_EQ(sender.cancel(), 0);
  EXPECT_NE(logText().find("cancel session is null"), std::string::npos);
  EXPECT_EQ(sender.sendMail(data(smtptest::testMessage())), OutcomeProtocol::kCancelled);
  const std::vector<Event> events = callback.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, kProgressStepFailed);
  EXPECT_EQ(events[1].text, SmtpProtocol::kCancelText);
  EXPECT_EQ(server.connections(), 0);
}

// A registered send cancelled through the registry by its id, the way the front end does it, while
// it waits at `where`; the send must end as cancelled, never as sent.
void expectCancelledWhile(int port, const std::string& message, bool waitForTransfer) {
  mailcore::AutoreleasePool pool;
  RecordingCallback callback;
  SmtpSessionRegistry* registry = SmtpSessionRegistry::getInstance();
  SmtpProtocol* sender = registry->add(sinkAccount(port));
  const int id = sender->sessionId();
  // The registry hands out positive ids; the front end cancels by this id.
  ASSERT_GT(id, 0);
  sender->setCallback(&callback);
  // -100 marks that the sending thread has not stored a result yet.
  std::atomic<int> result{-100};
  std::thread sending([&] {
    // The sending thread needs its own pool for the objects created during sendMail.
    mailcore::AutoreleasePool threadPool;
    result = sender->sendMail(data(message));
  });
  // Either wait until the transfer has begun, or only until a session object exists while the
  // connection or greeting is still pending.
  if (waitForTransfer) {
    ASSERT_TRUE(eventually([&] { return callback.saw(kProgressTransfer); }));
  } else {
    ASSERT_TRUE(eventually([&] { return sender->session() != nullptr; }));
  }
  // Cancel comes from this thread while sendMail blocks on the other; join then waits for sendMail
  // to return.
  registry->cancel(id);
  sending.join();
  // Removal comes only after join, because the sending thread uses the pointer until sendMail
  // returns.
  registry->remove(sender);
  EXPECT_FALSE(registry->contains(id));
  EXPECT_EQ(result, OutcomeProtocol::kCancelled);
  const std::vector<Event> events = callback.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, kProgressStepFailed);
  EXPECT_EQ(events.back().text, SmtpProtocol::kCancelText);
  // A 100/100 transfer event marks a completed send, so none may appear.
  for (const Event& event : events) {
    EXPECT_FALSE(event.type == kProgressTransfer && event.current == 100 && event.total == 100);
  }
}

// The listener never greets, so the sender waits for the greeting when the cancel arrives.
TEST(SmtpProtocolTest, CancelWhileTheServerHasNotGreeted) {
  testpeers::SilentListener silent;
  expectCancelledWhile(silent.port(), smtptest::testMessage(), false);
}

// The scripted peer answers up to "354" and then stalls without reading. The 8 MiB message fills
// the socket buffers, so the sender blocks inside DATA. The cancel must end that block, and the
// lone "." that ends the message must never arrive.
TEST(SmtpProtocolTest, CancelDuringABlockedData) {
  std::atomic<bool> sawDot{false};
  testpeers::LineServer slowSink(
      [&, play = testpeers::conversation({"S: 220 slow ESMTP", "C: EHLO *", "S: 250 slow",
                                          "C: MAIL FROM:<alice@example.test>", "S: 250 ok",
                                          "C: RCPT TO:<bob@example.test>", "S: 250 ok",
                                          "C: RCPT TO:<carol@example.test>", "S: 250 ok", "C: DATA",
                                          "S: 354 go ahead"})](testpeers::LineConnection& c) {
        play(c);
        c.stall();
      },
      4096);
  // 8 * 1024 * 1024 = 8388608 bytes of body, far more than a peer that stopped reading can take
  // in.
  expectCancelledWhile(slowSink.port(), smtptest::testMessage(8 * 1024 * 1024), true);
  for (const std::string& line : slowSink.received()) EXPECT_NE(line, ".");
}

// A DEBUG_SMTP file in the working directory turns on traffic logging. Commands appear as sent
// data, the credentials only as private data, and the message only as a "message data: " line
// without its header text.
TEST(SmtpProtocolTest, DebugMarkerLogsTrafficWithoutSecretsOrMessage) {
  Logger::getInstance()->setLevel(8);
  testsupport::TempDir dir;
  // The previous directory is saved so the test can return to it before the temporary directory
  // goes away.
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  testsupport::writeFile(dir / "DEBUG_SMTP", "");
  SmtpSinkPeer sink;
  {
    mailcore::AutoreleasePool pool;
    SmtpProtocol sender(sinkAccount(sink.port()));
    EXPECT_EQ(sender.sendMail(data(smtptest::testMessage(5000))), 0);
  }
  ASSERT_EQ(::chdir(previous), 0);
  const std::string log = logText();
  EXPECT_NE(log.find("SMTP logType=Sent data, EHLO"), std::string::npos);
  EXPECT_NE(log.find("SMTP logType=Sent private data, \t"), std::string::npos);  // then the log's own tail
  EXPECT_NE(log.find("SMTP logType=Sent data, message data: "), std::string::npos);
  EXPECT_EQ(log.find("c2VjcmV0MQ"), std::string::npos);  // "secret1" in Base64
  EXPECT_EQ(log.find("Subject: Hello"), std::string::npos);
}

// offersStartTls is true only against the STARTTLS sink. A refused connection answers false rather
// than failing.
TEST(SmtpProtocolTest, StartTlsProbeSeesWhatTheServerOffers) {
  SmtpSinkPeer plain;
  SmtpSinkPeer startTls(SmtpSinkPeer::Tls::StartTls);
  EXPECT_FALSE(SmtpProtocol::offersStartTls(SmtpSinkPeer::host(), plain.port()));
  EXPECT_TRUE(SmtpProtocol::offersStartTls(SmtpSinkPeer::host(), startTls.port()));
  EXPECT_FALSE(SmtpProtocol::offersStartTls(SmtpSinkPeer::host(), closedPort()));
}

TEST(SmtpProtocolTest, DetectWithoutAtTriesNothing) {
  AccountRecord account = sinkAccount(0);
  account.email = "no-at-sign";
  SmtpProtocol sender(account);
  EXPECT_FALSE(sender.DetectiveHost2(account));
  EXPECT_EQ(account.outcome_host, "127.0.0.1");
}

}  // namespace
