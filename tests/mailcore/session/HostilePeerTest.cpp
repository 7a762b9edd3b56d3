// Hostile or broken servers and unsafe caller input, each a conversation with a scripted peer: line breaks
// in folder names, absurd sizes announced by the server, and cancelling while a session disconnects.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCHashMap.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPSession.h"
#include "mailcore/session/MCPOPSession.h"
#include "mailcore/session/MCSMTPSession.h"
#include "mailcore/session/SessionTestSupport.h"
#include "support/peers/Conversation.h"
#include "support/peers/LineServer.h"

using namespace mailcore;
using sessiontest::kImapLogin;
using sessiontest::kImapLogout;
using sessiontest::kImapSelect;
using sessiontest::kSmtpData;
using sessiontest::kSmtpGreeting;
using sessiontest::kSmtpQuit;
using sessiontest::kSmtpToBob;
using sessiontest::newSession;
using sessiontest::str;
using testpeers::conversation;
using testpeers::joined;
using testpeers::LineConnection;
using testpeers::LineServer;

namespace {

// Room for a few hundred megabytes more than a test process uses, far less than a server can announce;
// the old limit comes back when it ends.
class AddressSpaceLimit {
 public:
  AddressSpaceLimit() {
    ::getrlimit(RLIMIT_AS, &mSaved);
    rlimit tight = mSaved;
    tight.rlim_cur = 2ULL << 30;
    ::setrlimit(RLIMIT_AS, &tight);
  }
  ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &mSaved); }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

 private:
  rlimit mSaved{};
};

TEST(HostilePeerTest, FolderNamesWithLineBreaksNeverReachTheServer) {
  AutoreleasePool pool;
  // Only the login and the logout reach the server.
  LineServer server(conversation(joined({kImapLogin, kImapLogout})));
  IMAPSession* s = newSession<IMAPSession>(server.port());
  const std::string evil = "Box\r\nX1 DELETE INBOX";
  ErrorCode error = ErrorNone;
  s->createFolder(str(evil), &error);
  EXPECT_EQ(ErrorInvalidArgument, error);
  s->renameFolder(str("Old"), str(evil), &error);
  EXPECT_EQ(ErrorInvalidArgument, error);
  s->deleteFolder(str(evil), &error);
  EXPECT_EQ(ErrorInvalidArgument, error);
  s->folderStatus(str(evil), &error);
  EXPECT_EQ(ErrorInvalidArgument, error);
  s->fetchMessagesByUID(str(evil), IMAPMessagesRequestKindUid, IndexSet::indexSetWithIndex(1), nullptr, &error);
  EXPECT_NE(ErrorNone, error);
  s->copyMessages(str("INBOX"), IndexSet::indexSetWithIndex(1), str(evil), nullptr, &error);
  EXPECT_EQ(ErrorInvalidArgument, error);
  s->appendMessage(str("Bad\nX2 DELETE INBOX"), Data::dataWithStdString("Subject: x\r\n\r\nx\r\n"), MessageFlagNone,
                   nullptr, nullptr, &error);
  EXPECT_EQ(ErrorInvalidArgument, error);
  auto* identity = autoreleased(new IMAPIdentity);
  identity->setName(str("plimo\r\nX3 DELETE INBOX"));
  EXPECT_EQ(nullptr, s->identity(identity, &error));
  EXPECT_EQ(ErrorInvalidArgument, error);
  s->disconnect();
  for (const std::string& line : server.received()) {
    EXPECT_EQ(std::string::npos, line.find("DELETE INBOX")) << line;
  }
}

// The server announces a message of almost 4 GB for RETR and then sends a small one: the session must
// not trust the announcement with its memory.
TEST(HostilePeerTest, PopRetrSizeAnnouncementIsNotTrusted) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "an address-space limit and the sanitizer's shadow memory do not mix";
#else
  AutoreleasePool pool;
  LineServer server(conversation(joined({sessiontest::kPopGreeting, sessiontest::kPopLogin,
                                         {"C: RETR 1", "S: +OK 4000000000 octets", "S: Subject: small", "S: ",
                                          "S: body", "S: ."},
                                         sessiontest::kPopQuit})));
  POPSession* s = newSession<POPSession>(server.port());
  ErrorCode error = ErrorConnection;
  s->checkAccount(&error);
  ASSERT_EQ(ErrorNone, error);
  Data* data = nullptr;
  {
    AddressSpaceLimit limit;  // allocating the announcement would throw
    data = s->fetchMessage(1, nullptr, &error);
  }
  ASSERT_EQ(ErrorNone, error);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ("Subject: small\r\n\r\nbody\r\n", data->str());
  s->disconnect();
#endif
}

TEST(HostilePeerTest, ImapHugeLiteralThenDroppedConnection) {
  AutoreleasePool pool;
  // The connection ends after the literal starts.
  LineServer server(conversation(joined(
      {kImapLogin, kImapSelect,
       {"C: * UID FETCH 1 *", "S> * 1 FETCH (UID 1 BODY[] {4294967000}\r\nSubject: x\r\n\r\nshort"}})));
  IMAPSession* s = newSession<IMAPSession>(server.port());
  ErrorCode error = ErrorNone;
  Data* data = s->fetchMessageByUID(str("INBOX"), 1, nullptr, &error);
  EXPECT_EQ(nullptr, data);
  EXPECT_NE(ErrorNone, error);
  s->disconnect();
}

// A literal too large to hold: the session must not stay on a connection whose answer it left half read
// (what follows would be taken for the answers to the next commands).
TEST(HostilePeerTest, ImapLiteralTooLargeToHoldEndsTheConnection) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "an address-space limit and the sanitizer's shadow memory do not mix";
#else
  AutoreleasePool pool;
  LineServer server(conversation(joined(
      {kImapLogin, kImapSelect,
       {"C: * UID FETCH 1 *", "S: * 1 FETCH (UID 1 BODY[] {4000000000}", "S: {tag} OK fetched"}})));
  IMAPSession* s = newSession<IMAPSession>(server.port());
  ErrorCode error = ErrorConnection;
  s->loginIfNeeded(&error);
  ASSERT_EQ(ErrorNone, error);
  Data* data = nullptr;
  {
    AddressSpaceLimit limit;
    data = s->fetchMessageByUID(str("INBOX"), 1, nullptr, &error);
  }
  EXPECT_EQ(nullptr, data);
  EXPECT_NE(ErrorNone, error);
  EXPECT_FALSE(s->isConnected());
  s->disconnect();
#endif
}

// "12:10" is the same uid range as "10:12": a reversed range must neither vanish nor shift the pairs.
TEST(HostilePeerTest, CopyUidMappingWithReversedRanges) {
  AutoreleasePool pool;
  LineServer server(conversation(joined(
      {kImapLogin, kImapSelect, {"C: * UID COPY * Archive", "S: {tag} OK [COPYUID 9 1:3,5 12:10,13] copied"},
       kImapLogout})));
  IMAPSession* s = newSession<IMAPSession>(server.port());
  ErrorCode error = ErrorConnection;
  HashMap* mapping = nullptr;
  IndexSet* uids = IndexSet::indexSetWithRange(RangeMake(1, 4));
  s->copyMessages(str("INBOX"), uids, str("Archive"), &mapping, &error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_NE(nullptr, mapping);
  const std::pair<unsigned int, unsigned int> expected[] = {{1, 10}, {2, 11}, {3, 12}, {5, 13}};
  EXPECT_EQ(4u, mapping->count());
  for (const auto& [from, to] : expected) {
    auto* value = dynamic_cast<Value*>(mapping->objectForKey(Value::valueWithUnsignedIntValue(from)));
    ASSERT_NE(nullptr, value) << from;
    EXPECT_EQ(to, value->unsignedIntValue()) << from;
  }
  s->disconnect();
}

// Moving without MOVE copies first; when the copy fails the source messages stay, whether or not the
// caller asked for the error.
TEST(HostilePeerTest, FailedCopyNeverDeletesTheSource) {
  AutoreleasePool pool;
  LineServer server(conversation(joined({kImapLogin, kImapSelect,
                                         {"C: * UID COPY 1 Archive", "S: {tag} NO [OVERQUOTA] quota exceeded",
                                          "C: * UID COPY 2 Archive", "S: {tag} NO [OVERQUOTA] quota exceeded"},
                                         kImapLogout})));
  IMAPSession* s = newSession<IMAPSession>(server.port());
  s->moveMessages(str("INBOX"), IndexSet::indexSetWithIndex(1), str("Archive"), nullptr, nullptr);
  ErrorCode error = ErrorNone;
  s->moveMessages(str("INBOX"), IndexSet::indexSetWithIndex(2), str("Archive"), nullptr, &error);
  EXPECT_EQ(ErrorCopy, error);
  s->disconnect();
  for (const std::string& line : server.received()) {
    EXPECT_EQ(std::string::npos, line.find("STORE")) << line;
    EXPECT_EQ(std::string::npos, line.find("EXPUNGE")) << line;
  }
}

// Blind copies are blind: the Bcc field gives recipients to the envelope but never reaches the others.
TEST(HostilePeerTest, BccFieldIsNotSentWithTheMessage) {
  AutoreleasePool pool;
  LineServer server(conversation(joined({kSmtpGreeting,
                                         {"C: MAIL FROM:<alice@example.test>", "S: 250 ok",
                                          "C: RCPT TO:<bob@example.test>", "S: 250 ok",
                                          "C: RCPT TO:<eve@example.test>", "S: 250 ok",
                                          "C: RCPT TO:<mallory@example.test>", "S: 250 ok"},
                                         kSmtpData, kSmtpQuit})));
  SMTPSession* s = newSession<SMTPSession>(server.port());
  s->setUsername(str(""));
  const std::string message =
      "From: alice@example.test\r\nTo: bob@example.test\r\nBCC: eve@example.test,\r\n\tmallory@example.test\r\n"
      "Subject: hi\r\n\r\nBcc: this line is the body\r\n";
  ErrorCode error = ErrorConnection;
  s->sendMessage(Data::dataWithStdString(message), nullptr, &error);
  ASSERT_EQ(ErrorNone, error) << s->lastSMTPResponse()->UTF8Characters();
  s->disconnect();
  const auto received = server.received();
  const auto data = std::find(received.begin(), received.end(), "DATA");
  ASSERT_NE(received.end(), data);
  const std::vector<std::string> expected = {"From: alice@example.test", "To: bob@example.test", "Subject: hi", "",
                                             "Bcc: this line is the body"};
  ASSERT_GT(received.end() - data, static_cast<long>(expected.size()));
  EXPECT_EQ(expected, std::vector<std::string>(data + 1, data + 1 + expected.size()));
}

// Cancels the session's send the moment it says QUIT to a server that has hung up, which happens while
// sendMessage replaces the dead connection.
class CancelOnQuit : public ConnectionLogger {
 public:
  explicit CancelOnQuit(SMTPSession* session) : mSession(session) {}
  void log(void*, ConnectionLogType type, Data* buffer) override {
    if (type == ConnectionLogTypeSent && buffer != nullptr && buffer->str().rfind("QUIT", 0) == 0 && !mDone) {
      mDone = true;
      mSession->cancelMessageSending();
    }
  }

 private:
  SMTPSession* mSession;
  bool mDone = false;
};

TEST(HostilePeerTest, CancelWhileASendReconnectsStopsTheSend) {
  AutoreleasePool pool;
  // The first connection hangs up after its message; the next one is cancelled before it carries any.
  LineServer server(testpeers::firstThen(conversation(joined({kSmtpGreeting, kSmtpToBob, kSmtpData})),
                                         conversation(joined({kSmtpGreeting, kSmtpQuit}))));
  SMTPSession* s = newSession<SMTPSession>(server.port());
  s->setUsername(str(""));
  Array* to = Array::arrayWithObject(str("bob@example.test"));
  Data* message = Data::dataWithStdString("Subject: hi\r\n\r\nhello\r\n");
  ErrorCode error = ErrorConnection;
  s->sendMessage(str("alice@example.test"), to, message, nullptr, &error);
  ASSERT_EQ(ErrorNone, error);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the hang-up reaches the client
  CancelOnQuit logger(s);
  s->setConnectionLogger(&logger);
  s->sendMessage(str("alice@example.test"), to, message, nullptr, &error);
  s->setConnectionLogger(nullptr);
  EXPECT_NE(ErrorNone, error);
  s->disconnect();
  const auto received = server.received();
  EXPECT_EQ(1, std::count(received.begin(), received.end(), "DATA"));
}

// A cancel that comes once the server has accepted the message is too late to stop it: the send
// reports what happened, not what was wished.
class CancelOnAcceptance : public ConnectionLogger {
 public:
  explicit CancelOnAcceptance(SMTPSession* session) : mSession(session) {}
  void log(void*, ConnectionLogType type, Data* buffer) override {
    if (type == ConnectionLogTypeReceived && buffer != nullptr && buffer->str().rfind("250 queued", 0) == 0) {
      mSession->cancelMessageSending();
    }
  }

 private:
  SMTPSession* mSession;
};

TEST(HostilePeerTest, CancelAfterTheServerAcceptedReportsTheSend) {
  AutoreleasePool pool;
  // The cancel ends the connection: no QUIT.
  LineServer server(conversation(joined({kSmtpGreeting, kSmtpToBob, kSmtpData})));
  SMTPSession* s = newSession<SMTPSession>(server.port());
  s->setUsername(str(""));
  CancelOnAcceptance logger(s);
  s->setConnectionLogger(&logger);
  ErrorCode error = ErrorConnection;
  s->sendMessage(str("alice@example.test"), Array::arrayWithObject(str("bob@example.test")),
                 Data::dataWithStdString("Subject: hi\r\n\r\nhello\r\n"), nullptr, &error);
  s->setConnectionLogger(nullptr);
  EXPECT_EQ(ErrorNone, error);
  s->disconnect();
}

// A server that refuses DATA leaves the transaction open: the next message must not inherit it.
TEST(HostilePeerTest, RefusedDataDoesNotSpoilTheNextSend) {
  AutoreleasePool pool;
  // The next transaction must begin with RSET.
  LineServer server(conversation(
      joined({kSmtpGreeting, kSmtpToBob, {"C: DATA", "S: 554 not now", "C: RSET", "S: 250 reset"}, kSmtpToBob,
              kSmtpData, kSmtpQuit})));
  SMTPSession* s = newSession<SMTPSession>(server.port());
  s->setUsername(str(""));
  Array* to = Array::arrayWithObject(str("bob@example.test"));
  Data* message = Data::dataWithStdString("Subject: hi\r\n\r\nhello\r\n");
  ErrorCode error = ErrorNone;
  s->sendMessage(str("alice@example.test"), to, message, nullptr, &error);
  EXPECT_NE(ErrorNone, error);
  s->sendMessage(str("alice@example.test"), to, message, nullptr, &error);
  EXPECT_EQ(ErrorNone, error) << s->lastSMTPResponse()->UTF8Characters();
  s->disconnect();
}

// A server that refuses the connection in its greeting (or drops it before one) is a connection error,
// however the protocol library cleans up after it.
TEST(HostilePeerTest, RefusingGreetingsAreConnectionErrors) {
  AutoreleasePool pool;
  for (const std::string greeting : {"421 too busy\r\n", "554 no service\r\n", "", "-ERR busy\r\n"}) {
    LineServer server(
        conversation(greeting.empty() ? std::vector<std::string>() : std::vector<std::string>{"S> " + greeting}));
    ErrorCode error = ErrorNone;
    if (greeting[0] == '-') {
      newSession<POPSession>(server.port())->checkAccount(&error);
    } else {
      newSession<SMTPSession>(server.port())->loginIfNeeded(&error);
    }
    EXPECT_EQ(ErrorConnection, error) << greeting;
  }
}

// Cancelling from another thread just as the session hangs up must reach either the live stream or
// nothing: the server cancels the moment it sees the connection close.
TEST(HostilePeerTest, CancelWhileTheSessionHangsUp) {
  AutoreleasePool pool;
  std::atomic<SMTPSession*> session{nullptr};
  LineServer server([&, play = conversation(joined({kSmtpGreeting, kSmtpQuit}), testpeers::ClientLeaving::Allowed)](
                         LineConnection& c) {
    play(c);
    c.drain();
    if (SMTPSession* s = session.load()) s->cancelMessageSending();
  });
  SMTPSession* s = newSession<SMTPSession>(server.port());
  session = s;
  for (int round = 0; round < 1000; ++round) {
    ErrorCode error = ErrorNone;
    s->connect(&error);
    s->disconnect();
  }
  session = nullptr;
  ErrorCode error = ErrorConnection;
  s->connect(&error);
  s->disconnect();
}

}  // namespace
