// Hostile or broken servers and unsafe caller input, each against a scripted line server: line breaks
// in folder names, absurd sizes announced by the server, and cancelling while a session disconnects.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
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
#include "support/peers/LineServer.h"

using namespace mailcore;
using sessiontest::str;
using testpeers::LineConnection;
using testpeers::LineServer;

namespace {

template <class Session>
Session* hostileSession(std::uint16_t port) {
  auto* s = new Session;
  s->setHostname(str("127.0.0.1"));
  s->setPort(port);
  s->setUsername(str("alice@example.test"));
  s->setPassword(str("secret1"));
  s->setTimeout(5);
  return autoreleased(s);
}

// An IMAP server that logs in, selects and answers everything else with OK, except what special answers.
LineServer::Script imapPeer(std::function<bool(LineConnection&, const std::string&, const std::string&)> special) {
  return [special](LineConnection& c) {
    std::string line;
    c.send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n");
    while (c.readLine(line)) {
      const std::string tag = line.substr(0, line.find(' '));
      if (special && special(c, tag, line)) continue;
      if (line.find(" LOGIN ") != std::string::npos) {
        c.send(tag + " OK [CAPABILITY IMAP4rev1 UIDPLUS] logged in\r\n");
      } else if (line.find(" SELECT ") != std::string::npos) {
        c.send("* 2 EXISTS\r\n* OK [UIDNEXT 3] next\r\n" + tag + " OK [READ-WRITE] selected\r\n");
      } else {
        c.send(tag + " OK done\r\n");
      }
    }
  };
}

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

// The IMAP peer above, answering the one command that contains command with answer after its tag.
LineServer::Script imapAnswering(const std::string& command, const std::string& answer) {
  return imapPeer([command, answer](LineConnection& c, const std::string& tag, const std::string& line) {
    if (line.find(command) == std::string::npos) return false;
    c.send(tag + answer);
    return true;
  });
}

TEST(HostilePeerTest, FolderNamesWithLineBreaksNeverReachTheServer) {
  AutoreleasePool pool;
  LineServer server(imapPeer(nullptr));
  IMAPSession* s = hostileSession<IMAPSession>(server.port());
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
  LineServer server([](LineConnection& c) {
    std::string line;
    c.send("+OK ready\r\n");
    while (c.readLine(line)) {
      if (line == "CAPA") {
        c.send("+OK\r\nUSER\r\n.\r\n");
      } else if (line.rfind("RETR", 0) == 0) {
        c.send("+OK 4000000000 octets\r\nSubject: small\r\n\r\nbody\r\n.\r\n");
      } else {
        c.send("+OK\r\n");
      }
    }
  });
  POPSession* s = hostileSession<POPSession>(server.port());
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
  LineServer server(imapPeer([](LineConnection& c, const std::string& tag, const std::string& line) {
    (void)tag;
    if (line.find("FETCH") == std::string::npos) return false;
    c.send("* 1 FETCH (UID 1 BODY[] {4294967000}\r\nSubject: x\r\n\r\nshort");
    throw std::runtime_error("hang up");
  }));
  IMAPSession* s = hostileSession<IMAPSession>(server.port());
  ErrorCode error = ErrorNone;
  // The scripted connection ends after the literal starts: the fetch fails as a connection error.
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
  LineServer server(imapPeer([](LineConnection& c, const std::string& tag, const std::string& line) {
    if (line.find("FETCH") == std::string::npos) return false;
    c.send("* 1 FETCH (UID 1 BODY[] {4000000000}\r\n" + tag + " OK fetched\r\n");
    return true;
  }));
  IMAPSession* s = hostileSession<IMAPSession>(server.port());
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
  LineServer server(imapAnswering(" UID COPY ", " OK [COPYUID 9 1:3,5 12:10,13] copied\r\n"));
  IMAPSession* s = hostileSession<IMAPSession>(server.port());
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
  LineServer server(imapAnswering(" UID COPY ", " NO [OVERQUOTA] quota exceeded\r\n"));
  IMAPSession* s = hostileSession<IMAPSession>(server.port());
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

// A scripted SMTP server that accepts everything. Each message's lines go to onMessage (on the server's
// thread), which says whether the connection stays open after the message.
using MessageHook = std::function<bool(const std::vector<std::string>&)>;
LineServer::Script smtpPeer(MessageHook onMessage) {
  return [onMessage](LineConnection& c) {
    std::string line;
    c.send("220 ready\r\n");
    while (c.readLine(line)) {
      if (line.rfind("EHLO", 0) == 0) {
        c.send("250-here\r\n250 8BITMIME\r\n");
      } else if (line == "DATA") {
        c.send("354 go ahead\r\n");
        std::vector<std::string> lines;
        while (c.readLine(line) && line != ".") lines.push_back(line);
        const bool keepOpen = onMessage(lines);
        c.send("250 queued\r\n");
        if (!keepOpen) return;
      } else {
        c.send("250 ok\r\n");
      }
    }
  };
}

// Blind copies are blind: the Bcc field gives recipients to the envelope but never reaches the others.
TEST(HostilePeerTest, BccFieldIsNotSentWithTheMessage) {
  AutoreleasePool pool;
  std::vector<std::string> dataLines;
  std::mutex mutex;
  LineServer server(smtpPeer([&](const std::vector<std::string>& lines) {
    std::lock_guard<std::mutex> lock(mutex);
    dataLines = lines;
    return true;
  }));
  SMTPSession* s = hostileSession<SMTPSession>(server.port());
  s->setUsername(str(""));
  const std::string message =
      "From: alice@example.test\r\nTo: bob@example.test\r\nBCC: eve@example.test,\r\n\tmallory@example.test\r\n"
      "Subject: hi\r\n\r\nBcc: this line is the body\r\n";
  ErrorCode error = ErrorConnection;
  s->sendMessage(Data::dataWithStdString(message), nullptr, &error);
  ASSERT_EQ(ErrorNone, error) << s->lastSMTPResponse()->UTF8Characters();
  s->disconnect();
  const auto received = server.received();
  for (const char* rcpt : {"RCPT TO:<bob@example.test>", "RCPT TO:<eve@example.test>", "RCPT TO:<mallory@example.test>"}) {
    EXPECT_NE(received.end(), std::find(received.begin(), received.end(), rcpt)) << rcpt;
  }
  std::lock_guard<std::mutex> lock(mutex);
  const std::vector<std::string> expected = {"From: alice@example.test", "To: bob@example.test", "Subject: hi", "",
                                             "Bcc: this line is the body"};
  ASSERT_GE(dataLines.size(), expected.size());
  EXPECT_EQ(expected, std::vector<std::string>(dataLines.begin(), dataLines.begin() + expected.size()));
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
  std::atomic<int> messages{0};
  // The first connection hangs up after its message.
  LineServer server(smtpPeer([&](const std::vector<std::string>&) { return ++messages > 1; }));
  SMTPSession* s = hostileSession<SMTPSession>(server.port());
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
  EXPECT_EQ(1, messages.load());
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
  LineServer server(smtpPeer([](const std::vector<std::string>&) { return true; }));
  SMTPSession* s = hostileSession<SMTPSession>(server.port());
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
  LineServer server([](LineConnection& c) {
    std::string line;
    bool inTransaction = false;
    int dataCommands = 0;
    c.send("220 ready\r\n");
    while (c.readLine(line)) {
      if (line.rfind("EHLO", 0) == 0) {
        c.send("250-here\r\n250 8BITMIME\r\n");
      } else if (line.rfind("MAIL FROM:", 0) == 0) {
        c.send(inTransaction ? "503 nested MAIL command\r\n" : "250 ok\r\n");
        inTransaction = true;
      } else if (line == "RSET") {
        inTransaction = false;
        c.send("250 reset\r\n");
      } else if (line == "DATA" && ++dataCommands == 1) {
        c.send("554 not now\r\n");
      } else if (line == "DATA") {
        c.send("354 go ahead\r\n");
        while (c.readLine(line) && line != ".") {
        }
        inTransaction = false;
        c.send("250 queued\r\n");
      } else {
        c.send("250 ok\r\n");
      }
    }
  });
  SMTPSession* s = hostileSession<SMTPSession>(server.port());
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
    LineServer server([greeting](LineConnection& c) {
      if (!greeting.empty()) c.send(greeting);
    });
    ErrorCode error = ErrorNone;
    if (greeting[0] == '-') {
      hostileSession<POPSession>(server.port())->checkAccount(&error);
    } else {
      hostileSession<SMTPSession>(server.port())->loginIfNeeded(&error);
    }
    EXPECT_EQ(ErrorConnection, error) << greeting;
  }
}

// Cancelling from another thread just as the session hangs up must reach either the live stream or
// nothing: the server cancels the moment it sees the connection close.
TEST(HostilePeerTest, CancelWhileTheSessionHangsUp) {
  AutoreleasePool pool;
  std::atomic<SMTPSession*> session{nullptr};
  LineServer server([&](LineConnection& c) {
    std::string line;
    c.send("220 ready\r\n");
    while (c.readLine(line)) {
      if (line.rfind("EHLO", 0) == 0) {
        c.send("250-here\r\n250 8BITMIME\r\n");
      } else if (line == "QUIT") {
        c.send("221 bye\r\n");
      } else {
        c.send("250 ok\r\n");
      }
    }
    if (SMTPSession* s = session.load()) s->cancelMessageSending();
  });
  SMTPSession* s = hostileSession<SMTPSession>(server.port());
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
