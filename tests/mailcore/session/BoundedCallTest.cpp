// Servers that never stop talking: endless greetings, untagged lines, LIST, CAPA and EHLO answers, lines
// without end, huge literals and bodies, and one that trickles. Each call must fail with a connection
// error, drop the connection, stay within a bounded amount of memory and end by its deadline.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "mailcore/MCData.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPSession.h"
#include "mailcore/session/MCPOPSession.h"
#include "mailcore/session/MCSMTPSession.h"
#include "mailcore/session/SessionTestSupport.h"
#include "support/peers/Conversation.h"
#include "support/peers/LineServer.h"

using namespace mailcore;
using sessiontest::str;
using testpeers::conversation;
using testpeers::joined;
using testpeers::LineConnection;
using testpeers::LineServer;

namespace {

// A trickling server is ended by the call's deadline alone. Every other case must be ended by the
// answer bound, so its deadline is long enough that a loaded machine, sending slowly, still reaches
// the bound first.
const time_t kDeadlineSeconds = 3;
const time_t kBoundCaseDeadlineSeconds = 45;
time_t gDeadlineSeconds = kDeadlineSeconds;
const std::size_t kMaximumMessage = 8u << 20;

long long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0;
  long long resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Keeps what the transport says when it ends a connection (the received bytes would be megabytes).
class ReasonLogger : public ConnectionLogger {
 public:
  void log(void*, ConnectionLogType type, Data* buffer) override {
    if (type != ConnectionLogTypeErrorReceived || buffer == nullptr) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mReasons += buffer->str() + "\n";
  }
  std::string reasons() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReasons;
  }

 private:
  mutable std::mutex mMutex;
  std::string mReasons;
};

ReasonLogger* gLogger = nullptr;

template <class Session>
Session* boundedSession(std::uint16_t port) {
  Session* session = sessiontest::newSession<Session>(port);
  session->setCallDeadline(gDeadlineSeconds);
  session->setMaximumMessageSize(kMaximumMessage);
  session->setConnectionLogger(gLogger);
  return session;
}

struct HostileCase {
  const char* name;
  // What the transport logs as it ends the connection.
  const char* reason;
  std::vector<std::string> conversation;
  // Makes a session to the port and runs the call the server answers without end.
  std::function<ErrorCode(std::uint16_t port)> call;
  // After the conversation the server sends a byte at a time, slowly (only the deadline ends this).
  bool trickle = false;
};

// A call on a new bounded session; afterwards the session must know its connection is gone.
template <class Session, class Body>
std::function<ErrorCode(std::uint16_t)> callOn(Body body) {
  return [body](std::uint16_t port) {
    ErrorCode error = ErrorNone;
    Session* session = boundedSession<Session>(port);
    body(session, &error);
    if constexpr (std::is_same<Session, IMAPSession>::value) {
      EXPECT_FALSE(session->isConnected());
    } else if constexpr (std::is_same<Session, POPSession>::value) {
      EXPECT_EQ(0, session->getSessionStatus());
    }
    return error;
  };
}

const auto imapConnect = callOn<IMAPSession>([](IMAPSession* s, ErrorCode* error) { s->connect(error); });
const auto imapFolderStatus = callOn<IMAPSession>(
    [](IMAPSession* s, ErrorCode* error) { EXPECT_EQ(nullptr, s->folderStatus(str("INBOX"), error)); });
const auto imapFolders =
    callOn<IMAPSession>([](IMAPSession* s, ErrorCode* error) { EXPECT_EQ(nullptr, s->fetchAllFolders(error)); });
const auto imapCapability = callOn<IMAPSession>([](IMAPSession* s, ErrorCode* error) {
  s->loginIfNeeded(error);
  EXPECT_EQ(ErrorNone, *error);
  EXPECT_EQ(nullptr, s->capability(error));
});
const auto imapFetch = callOn<IMAPSession>([](IMAPSession* s, ErrorCode* error) {
  EXPECT_EQ(nullptr, s->fetchMessageByUID(str("INBOX"), 1, nullptr, error));
});
const auto popConnect = callOn<POPSession>([](POPSession* s, ErrorCode* error) { s->connect(error); });
const auto popCapa = callOn<POPSession>([](POPSession* s, ErrorCode* error) { EXPECT_EQ(nullptr, s->capa(error)); });
const auto popRetr = callOn<POPSession>([](POPSession* s, ErrorCode* error) {
  s->checkAccount(error);
  EXPECT_EQ(ErrorNone, *error);
  EXPECT_EQ(nullptr, s->fetchMessage(1, nullptr, error));
});
const auto smtpConnect = callOn<SMTPSession>([](SMTPSession* s, ErrorCode* error) { s->connect(error); });

const std::vector<std::string> kPopRetr =
    joined({sessiontest::kPopGreeting, sessiontest::kPopLogin, {"C: RETR 1", "S: +OK"}});

const HostileCase kCases[] = {
    {"ImapGreetingWithoutEnd", "line too long", {"S*> * OK greeting "}, imapConnect},
    {"PopGreetingWithoutEnd", "line too long", {"S*> +OK greeting "}, popConnect},
    {"SmtpEndlessGreeting", "answer too large", {"S*: 220-still greeting"}, smtpConnect},
    {"ImapEndlessUntaggedLines", "answer too large",
     joined({sessiontest::kImapLogin, {"C: * STATUS INBOX *", "S*: * OK still busy"}}), imapFolderStatus},
    {"ImapEndlessList", "answer too large",
     joined({sessiontest::kImapLogin, {"C: * LIST *", "S*: * LIST () \"/\" Folder"}}), imapFolders},
    {"ImapEndlessFetchAnswers", "answer too large",
     joined({sessiontest::kImapLogin,
             sessiontest::kImapSelect,
             {"C: * UID FETCH 1 *", "S*: * 1 FETCH (UID 1 BODY[] {16}\r\n0123456789abcdef)"}}),
     imapFetch},
    {"PopEndlessCapa", "answer too large", {"S: +OK ready", "C: CAPA", "S: +OK", "S*: X-ENDLESS"}, popCapa},
    {"SmtpEndlessEhlo", "answer too large", {"S: 220 ready", "C: EHLO *", "S*: 250-ENDLESS"}, smtpConnect},
    {"ImapLineWithoutEnd", "line too long",
     joined({sessiontest::kImapLogin, {"C: * CAPABILITY", "S*> * CAPABILITY IMAP4rev1 X-ENDLESS"}}), imapCapability},
    {"ImapLiteralOfAGigabyte", "literal larger than the maximum message size",
     joined({sessiontest::kImapLogin,
             sessiontest::kImapSelect,
             {"C: * UID FETCH 1 *", "S: * 1 FETCH (UID 1 BODY[] {1000000000}", "S*> literal bytes "}}),
     imapFetch},
    {"PopMessageLineWithoutEnd", "message larger than the maximum message size",
     joined({kPopRetr, {"S*> message text "}}), popRetr},
    {"PopEndlessMessage", "message larger than the maximum message size", joined({kPopRetr, {"S*: a message line"}}),
     popRetr},
    {"ImapTrickledGreeting", "the call ran out of time", {"S> * OK "}, imapConnect, true},
    {"SmtpTrickledEhlo", "the call ran out of time", {"S: 220 ready", "C: EHLO *", "S> 250-"}, smtpConnect, true},
};

class BoundedCallTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(BoundedCallTest, CallFailsDropsTheConnectionAndStaysBounded) {
  const HostileCase& hostile = GetParam();
  ReasonLogger logger;
  gLogger = &logger;
  gDeadlineSeconds = hostile.trickle ? kDeadlineSeconds : kBoundCaseDeadlineSeconds;
  AutoreleasePool pool;
  std::atomic<bool> ended{false};
  LineServer server([&ended, &hostile, play = conversation(hostile.conversation)](LineConnection& c) {
    play(c);
    while (hostile.trickle && c.send("x")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ended = true;  // the client closed the connection (or the server stops)
  });
  const long long residentBefore = residentBytes();
  const auto start = std::chrono::steady_clock::now();
  const ErrorCode error = hostile.call(server.port());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const long long growth = residentBytes() - residentBefore;
  EXPECT_EQ(ErrorConnection, error);
  EXPECT_LT(elapsed, std::chrono::seconds(60)) << "the deadline is " << gDeadlineSeconds << " s";
  // The server's sending ends once the session has dropped the connection.
  for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended) << "the session kept the connection";
  EXPECT_NE(std::string::npos, logger.reasons().find(hostile.reason)) << logger.reasons();
  std::printf("%s: resident memory grew by %lld kB in %lld ms\n", hostile.name, growth / 1024,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed memory in quarantine: resident size says little there
  // The answer bound and what the protocol library keeps for it; unbounded, it would be gigabytes.
  EXPECT_LT(growth, 160LL << 20) << "resident memory grew by " << growth / 1024 << " kB";
#endif
}

INSTANTIATE_TEST_SUITE_P(HostileServers, BoundedCallTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// The bounds must not refuse what an honest server sends: a message exactly as large as the maximum,
// and lines inside messages far longer than any line of an answer.
TEST(WithinBoundsTest, MessagesUpToTheMaximumWithLongLinesArrive) {
  AutoreleasePool pool;
  const std::string longLine(3u << 20, 'q');
  const std::string body = "Subject: long\r\n\r\n" + longLine + "\r\n";
  const std::string literal = body + std::string(kMaximumMessage - body.size(), 'z');
  for (const std::size_t extra : {0, 1}) {
    const std::string announced = "{" + std::to_string(literal.size() + extra) + "}";
    LineServer imap(conversation(joined({sessiontest::kImapLogin, sessiontest::kImapSelect,
                                         {"C: * UID FETCH 1 *", "S: * 1 FETCH (UID 1 BODY[] " + announced,
                                          "S> " + literal + std::string(extra, 'z'), "S: )", "S: {tag} OK done"},
                                         sessiontest::kImapLogout})));
    IMAPSession* s = boundedSession<IMAPSession>(imap.port());
    ErrorCode error = ErrorConnection;
    Data* data = s->fetchMessageByUID(str("INBOX"), 1, nullptr, &error);
    if (extra == 0) {
      ASSERT_EQ(ErrorNone, error);
      ASSERT_NE(nullptr, data);
      EXPECT_EQ(literal.size(), data->length());
      s->disconnect();
    } else {
      EXPECT_EQ(ErrorConnection, error);
      EXPECT_EQ(nullptr, data);
    }
  }
  LineServer pop(conversation(joined({sessiontest::kPopGreeting, sessiontest::kPopLogin,
                                      {"C: RETR 1", "S: +OK", "S> " + body, "S: ."}, sessiontest::kPopQuit})));
  POPSession* s = boundedSession<POPSession>(pop.port());
  ErrorCode error = ErrorConnection;
  Data* data = s->fetchMessage(1, nullptr, &error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(body, data->str());
  s->disconnect();
}

}  // namespace
