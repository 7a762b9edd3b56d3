// SMTPSession against the aiosmtpd sink (clear, STARTTLS, implicit TLS, AUTH) and a scripted slow sink
// for cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCSMTPSession.h"
#include "mailcore/session/SessionTestSupport.h"
#include "support/peers/Conversation.h"
#include "support/peers/DovecotPeer.h"
#include "support/peers/LineServer.h"
#include "support/peers/SmtpSinkPeer.h"

using namespace mailcore;
using sessiontest::str;
using testpeers::SmtpSinkPeer;

namespace {

// Turns makeTestMessage's text into Data, with subject Hello, sender alice and recipients bob and
// carol. The tests then find these in the stored copy: Subject: Hello, and X-MailFrom: alice.
// extraHeaders lets a test add Cc or Bcc lines, and bodySize lets it grow the body, as the large
// and blocked sends do.
Data* message(const std::string& extraHeaders = "", std::size_t bodySize = 200) {
  return Data::dataWithStdString(testpeers::makeTestMessage(
      "Hello", "Alice <alice@example.test>", "Bob <bob@example.test>, carol@example.test", bodySize, extraHeaders));
}

// Counts the bodyProgress calls and keeps only the latest current/maximum pair. A test can then
// check that progress was reported at all, and that the final call reached the total.
class ByteProgress : public SMTPProgressCallback {
 public:
  void bodyProgress(SMTPSession*, unsigned int current, unsigned int maximum) override {
    ++calls;
    last = current;
    total = maximum;
  }
  int calls = 0;
  unsigned int last = 0;
  unsigned int total = 0;
};

// Runs the same authenticated send once for each of clear, STARTTLS and implicit TLS. Each pass
// starts its own sink with the matching TLS mode and trusts that sink's CA.
TEST(SMTPSessionTest, SendsOverEveryConnectionKindWithAuth) {
  AutoreleasePool pool;
  struct Case {
    SmtpSinkPeer::Tls tls;
    ConnectionType type;
  };
  for (const Case& c : {Case{SmtpSinkPeer::Tls::None, ConnectionTypeClear},
                        Case{SmtpSinkPeer::Tls::StartTls, ConnectionTypeStartTLS},
                        Case{SmtpSinkPeer::Tls::Implicit, ConnectionTypeTLS}}) {
    SmtpSinkPeer sink(c.tls);
    sessiontest::trustOnly(sink.pki().caFile());
    SMTPSession* s = sessiontest::newSession<SMTPSession>(sink.port(), c.type);
    ByteProgress progress;
    // Starts as an error, so a send that never writes the code fails the assert instead of passing
    // by default.
    ErrorCode error = ErrorConnection;
    // The Cc and Bcc headers widen the envelope. bob appears in both To and Bcc, yet the expected
    // X-RcptTo lists him once: bob, carol, dave, eve.
    s->sendMessage(message("Cc: Dave <dave@example.test>\r\nBcc: eve@example.test, bob@example.test\r\n"), &progress,
                   &error);
    ASSERT_EQ(ErrorNone, error) << "type " << c.type << ": " << s->lastSMTPResponse()->UTF8Characters();
    EXPECT_EQ(250, s->lastSMTPResponseCode());
    EXPECT_GT(progress.calls, 0);
    // Equal last and total means the final callback reported the whole body as sent.
    EXPECT_EQ(progress.total, progress.last);
    s->disconnect();
    const auto stored = sink.messages();
    ASSERT_EQ(1u, stored.size());
    // X-MailFrom and X-RcptTo carry the envelope as the sink received it, so these checks test
    // MAIL FROM and RCPT TO rather than the headers.
    EXPECT_NE(std::string::npos, stored[0].find("X-MailFrom: alice@example.test"));
    EXPECT_NE(std::string::npos,
              stored[0].find("X-RcptTo: bob@example.test, carol@example.test, dave@example.test, eve@example.test"))
        << stored[0];
    EXPECT_NE(std::string::npos, stored[0].find("Subject: Hello"));
  }
}

// Checks that a certificate failure and a password failure each give their own error code, and
// that neither stores a message.
TEST(SMTPSessionTest, CertificateAndPasswordFailures) {
  AutoreleasePool pool;
  SmtpSinkPeer sink(SmtpSinkPeer::Tls::Implicit);
  // Trusting the other CA makes the sink's certificate fail verification during the implicit-TLS
  // handshake, before any login.
  sessiontest::trustOnly(sink.pki().otherCaFile());
  ErrorCode error = ErrorNone;
  sessiontest::newSession<SMTPSession>(sink.port(), ConnectionTypeTLS)->loginIfNeeded(&error);
  EXPECT_EQ(ErrorCertificate, error);
  // Trusting the right CA again isolates the wrong password. The server's 535 must become
  // ErrorAuthentication.
  sessiontest::trustOnly(sink.pki().caFile());
  SMTPSession* s = sessiontest::newSession<SMTPSession>(sink.port(), ConnectionTypeTLS);
  s->setPassword(str("wrong"));
  s->sendMessage(message(), nullptr, &error);
  EXPECT_EQ(ErrorAuthentication, error);
  EXPECT_EQ(535, s->lastSMTPResponseCode());
  EXPECT_TRUE(sink.messages().empty());
}

// The session asks for STARTTLS, but the sink offers no TLS. The send must stop with
// ErrorStartTLSNotAvailable rather than send credentials in the clear.
TEST(SMTPSessionTest, StartTlsThatIsNotOfferedIsAnErrorNotAClearLogin) {
  AutoreleasePool pool;
  SmtpSinkPeer sink;  // no TLS at all
  sessiontest::RecordingLogger logger;
  SMTPSession* s = sessiontest::newSession<SMTPSession>(sink.port(), ConnectionTypeStartTLS);
  s->setConnectionLogger(&logger);
  ErrorCode error = ErrorNone;
  s->sendMessage(message(), nullptr, &error);
  EXPECT_EQ(ErrorStartTLSNotAvailable, error);
  // The leading newline matches a 334 or 235 reply at the start of a logged line, so neither a
  // login challenge nor a login success appears.
  EXPECT_EQ(std::string::npos, logger.all().find("\n334 "));  // no login exchange
  EXPECT_EQ(std::string::npos, logger.all().find("\n235 "));
  EXPECT_TRUE(sink.messages().empty());
}

TEST(SMTPSessionTest, RefusesEnvelopeAddressesThatCouldAddCommands) {
  AutoreleasePool pool;
  SmtpSinkPeer sink;
  SMTPSession* s = sessiontest::newSession<SMTPSession>(sink.port(), ConnectionTypeClear);
  // Each address would break the command line: a CRLF that smuggles in a RCPT, a bare LF before
  // DATA, a fully bracketed address, and a stray closing bracket.
  const char* const bad[] = {"a@x.test>\r\nRCPT TO:<evil@x.test", "a@x.test\nDATA", "<a@x.test>", "a@x.test>"};
  for (const char* address : bad) {
    ErrorCode error = ErrorNone;
    // Each bad address is tried once as the sender and once as a recipient, and each try must be
    // refused before anything reaches the sink.
    s->sendMessage(str(address), Array::arrayWithObject(str("bob@example.test")), message(), nullptr, &error);
    EXPECT_EQ(ErrorInvalidArgument, error) << address;
    s->sendMessage(str("alice@example.test"), Array::arrayWithObject(str(address)), message(), nullptr, &error);
    EXPECT_EQ(ErrorInvalidArgument, error) << address;
  }
  ErrorCode error = ErrorNone;
  // An empty recipient array is its own error, ErrorNoRecipient, not an invalid argument.
  s->sendMessage(str("alice@example.test"), Array::array(), message(), nullptr, &error);
  EXPECT_EQ(ErrorNoRecipient, error);
  // This message has a To header but no From, so the header-based overload finds no sender.
  s->sendMessage(Data::dataWithStdString("To: bob@example.test\r\n\r\nbody\r\n"), nullptr, &error);
  EXPECT_EQ(ErrorNoSender, error);
  EXPECT_TRUE(sink.messages().empty());
}

TEST(SMTPSessionTest, LargeMessageWithDotLinesArrivesIntactWithProgress) {
  AutoreleasePool pool;
  SmtpSinkPeer sink;
  SMTPSession* s = sessiontest::newSession<SMTPSession>(sink.port(), ConnectionTypeClear);
  // The 600000-byte body is large enough that progress must be reported more than once.
  std::string raw = testpeers::makeTestMessage("Big", "alice@example.test", "bob@example.test", 600000);
  // A line starting with a dot, and a lone dot, must be dot-stuffed on the wire. Without stuffing,
  // the lone dot would end DATA early and cut the message.
  raw += ".a line that starts with a dot\r\n.\r\nafter a lone dot\r\n";
  ByteProgress progress;
  ErrorCode error = ErrorConnection;
  s->sendMessage(Data::dataWithStdString(raw), &progress, &error);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_GT(progress.calls, 1);
  EXPECT_EQ(progress.total, progress.last);
  // Progress counts at least every raw byte of the message.
  EXPECT_GE(progress.total, raw.size());
  const auto stored = sink.messages();
  ASSERT_EQ(1u, stored.size());
  // The sink's copy shows both dot lines restored, with LF line endings, followed by the line
  // after the lone dot.
  EXPECT_NE(std::string::npos, stored[0].find("\n.a line that starts with a dot\n.\nafter a lone dot"));
}

// Checks that cancelMessageSending ends a send whose writes are blocked, long before the session
// time-out.
TEST(SMTPSessionTest, CancelEndsABlockedSendAtOnce) {
  AutoreleasePool pool;
  // A sink that stops reading after "354": the client's writes fill the buffers and block.
  testpeers::LineServer slowSink(
      [play = testpeers::conversation({"S: 220 slow ESMTP", "C: EHLO *", "S: 250 slow",
                                       "C: MAIL FROM:<alice@example.test>", "S: 250 ok",
                                       "C: RCPT TO:<bob@example.test>", "S: 250 ok",
                                       "C: RCPT TO:<carol@example.test>", "S: 250 ok", "C: DATA", "S: 354 go ahead"})](
          testpeers::LineConnection& c) {
        // The script runs up to the 354 reply, then stall stops reading, so the client's DATA
        // writes fill the buffers.
        play(c);
        c.stall();
      },
      4096);
  SMTPSession* s = sessiontest::newSession<SMTPSession>(slowSink.port(), ConnectionTypeClear);
  // The script holds no AUTH exchange, and the empty user name goes with that.
  s->setUsername(str(""));
  // A 120-second time-out means only the cancel can end the send inside the 60-second bound
  // checked below.
  s->setTimeout(120);
  // A 20 MiB body is far more than the buffers can take, so the write blocks instead of finishing.
  Data* big = message("", 20 * 1024 * 1024);
  std::atomic<bool> finished{false};
  ErrorCode error = ErrorNone;
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    AutoreleasePool threadPool;
    s->sendMessage(big, nullptr, &error);
    finished = true;
  });
  // Waiting half a second gives the sender thread time to reach the blocked write before the check
  // and the cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(finished);  // blocked in the transmission
  s->cancelMessageSending();
  sender.join();
  EXPECT_EQ(ErrorSendMessage, error);
  // Ended by the cancel, not by the 120-second time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // A cancel after the send has ended must do nothing harmful.
  s->cancelMessageSending();  // after the send: harmless
}

// The server refuses bob with 550, and the client answers with RSET. The session must keep that
// 550 reply as its last response.
TEST(SMTPSessionTest, RejectedRecipientKeepsTheServersAnswer) {
  AutoreleasePool pool;
  testpeers::LineServer server(testpeers::conversation(
      {"S: 220 picky ESMTP", "C: EHLO *", "S: 250-picky", "S: 250 SIZE 1000", "C: MAIL FROM:<alice@example.test>",
       "S: 250 ok", "C: RCPT TO:<bob@example.test>", "S: 550 5.1.1 No such user here", "C: RSET", "S: 250 ok"}));
  SMTPSession* s = sessiontest::newSession<SMTPSession>(server.port(), ConnectionTypeClear);
  s->setUsername(str(""));
  ErrorCode error = ErrorNone;
  s->sendMessage(message(), nullptr, &error);
  EXPECT_EQ(ErrorSendMessage, error);
  EXPECT_EQ(550, s->lastSMTPResponseCode());
  // Checks the text of the refusal as well as its code.
  EXPECT_NE(std::string::npos, s->lastSMTPResponse()->utf8().find("No such user here"));
}

// Checks that customCommand connects and sends EHLO but never logs in, and that its own command
// text does not reach the logger.
TEST(SMTPSessionTest, CustomCommandGreetsFirstAndNeverLogsIn) {
  AutoreleasePool pool;
  SmtpSinkPeer sink;
  sessiontest::RecordingLogger logger;
  SMTPSession* s = sessiontest::newSession<SMTPSession>(sink.port(), ConnectionTypeClear);
  s->setConnectionLogger(&logger);
  ErrorCode error = ErrorConnection;
  String* reply = nullptr;
  // This overload takes the reply through an out parameter. The command is passed with its own
  // CRLF.
  s->customCommand(&error, MCSTR("NOOP\r\n"), &reply);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_TRUE(reply->hasPrefix(MCSTR("250 "))) << reply->UTF8Characters();
  EXPECT_NE(std::string::npos, logger.all().find("EHLO"));
  EXPECT_EQ(std::string::npos, logger.all().find("\n334 "));  // no login exchange
  // NOOP is absent from the log even though it was sent, so the custom command bypasses the
  // logger.
  EXPECT_EQ(std::string::npos, logger.all().find("NOOP"));
  // The other overload returns the reply directly. HELP is passed without CRLF here, and still
  // draws a 250 reply.
  reply = s->customCommand(MCSTR("HELP"), &error);
  ASSERT_NE(nullptr, reply);
  EXPECT_TRUE(reply->hasPrefix(MCSTR("250 "))) << reply->UTF8Characters();
  s->disconnect();
}

// Covers each listed auth type against one sink, with a fresh session and logger each time.
TEST(SMTPSessionTest, LoggerNeverSeesThePassword) {
  AutoreleasePool pool;
  SmtpSinkPeer sink;
  for (AuthType type : {AuthTypeSASLNone, AuthTypeSASLPlain, AuthTypeSASLLogin}) {
    sessiontest::RecordingLogger logger;
    SMTPSession* s = sessiontest::newSession<SMTPSession>(sink.port(), ConnectionTypeClear);
    s->setAuthType(type);
    s->setConnectionLogger(&logger);
    ErrorCode error = ErrorConnection;
    s->sendMessage(message(), nullptr, &error);
    ASSERT_EQ(ErrorNone, error) << type;
    const std::string all = logger.all();
    // Checks the password in plain text, and its encoded forms on the next lines, so no form of
    // the secret is logged.
    EXPECT_EQ(std::string::npos, all.find(testpeers::kAlice.password));
    EXPECT_EQ(std::string::npos, all.find("c2VjcmV0MQ"));  // Base64 of the password
    EXPECT_EQ(std::string::npos, all.find("AGFsaWNl"));    // PLAIN's Base64 "\0alice"
    EXPECT_NE(std::string::npos, all.find("MAIL FROM"));
    // Login data does go out as private sends, and the next check requires that these entries
    // carry no bytes.
    EXPECT_GT(logger.count(ConnectionLogTypeSentPrivate), 0);
    EXPECT_TRUE(logger.privateEntriesAreEmpty());
    s->disconnect();
  }
}

}  // namespace
