// What ends an IDLE wait and what does not: changes another client makes end it; the updates a server
// sends that bring nothing new (a recent count, keep-alives) are taken in without a round trip; new mail
// that the check before the wait hears of ends the call before any wait. Against the private Dovecot,
// and a scripted peer for what Dovecot does not send on cue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPSession.h"
#include "mailcore/session/SessionTestSupport.h"
#include "support/peers/Conversation.h"
#include "support/peers/DovecotPeer.h"
#include "support/peers/LineServer.h"

using namespace mailcore;
using sessiontest::RecordingLogger;
using testpeers::DovecotPeer;

namespace {

// Bounds the waits for what a peer does, so that a broken wait fails its test instead of hanging it.
constexpr std::chrono::seconds kGuard{20};

// Polls until holds() or kGuard passes; whether it held.
bool eventually(const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Scripted: a server that offers IDLE, the login and a selected INBOX.
const std::vector<std::string> kLoginAndSelect = {
    "S: * OK [CAPABILITY IMAP4rev1 IDLE] ready", "C: * LOGIN *", "S: {tag} OK [CAPABILITY IMAP4rev1 IDLE] in",
    "C: * SELECT INBOX", "S: * 2 EXISTS", "S: {tag} OK [READ-WRITE] selected"};

std::string sent(const RecordingLogger& logger) { return logger.text(ConnectionLogTypeSent); }
std::string received(const RecordingLogger& logger) { return logger.text(ConnectionLogTypeReceived); }

// One idle() on INBOX on a thread of its own. A guard interrupts it after kGuard, so that a wait that
// should have ended fails its test (guardFired) instead of hanging it.
class IdleRun {
 public:
  IdleRun(IMAPSession* session, uint32_t lastKnownUID)
      : session_(session), thread_([this, lastKnownUID] {
          AutoreleasePool pool;
          session_->idle(MCSTR("INBOX"), lastKnownUID, &error_);
          ended_ = true;
        }) {}
  ~IdleRun() { join(); }
  IdleRun(const IdleRun&) = delete;
  IdleRun& operator=(const IdleRun&) = delete;

  bool ended() const { return ended_; }
  // Waits for the end (interrupting the wait after kGuard) and gives the call's error.
  ErrorCode join() {
    if (thread_.joinable()) {
      guardFired_ = !eventually([this] { return ended_.load(); });
      if (guardFired_) session_->interruptIdle();
      thread_.join();
    }
    return error_;
  }
  bool guardFired() const { return guardFired_; }

 private:
  IMAPSession* session_;
  ErrorCode error_ = ErrorConnection;
  std::atomic<bool> ended_{false};
  bool guardFired_ = false;
  std::thread thread_;
};

class IMAPIdleTest : public ::testing::Test {
 protected:
  void SetUp() override { sessiontest::trustOnly(peer.pki().caFile()); }
  void TearDown() override {
    for (IMAPSession* s : logged_) s->disconnect();  // before the loggers go
  }

  IMAPSession* session(const testpeers::PeerUser& user = testpeers::kAlice) {
    return sessiontest::newSession<IMAPSession>(peer.imapPort(), ConnectionTypeClear, user);
  }
  // A session whose traffic a logger of the fixture records (the logger outlives the session's logout).
  struct Watched {
    IMAPSession* session;
    RecordingLogger& logger;
  };
  Watched watched(const testpeers::PeerUser& user = testpeers::kAlice) {
    loggers_.push_back(std::make_unique<RecordingLogger>());
    IMAPSession* s = session(user);
    s->setConnectionLogger(loggers_.back().get());
    logged_.push_back(s);
    return {s, *loggers_.back()};
  }
  // Users of their own, with empty INBOXes, for the cases of a table. Made before any login: the server
  // may not read its user list again within the same second.
  std::vector<testpeers::PeerUser> freshUsers(const std::vector<const char*>& names) {
    std::vector<testpeers::PeerUser> users;
    for (const char* name : names) {
      peer.addUser(name, "secret-of-a-case");
      users.push_back(testpeers::PeerUser{name, "secret-of-a-case"});
    }
    return users;
  }
  static IndexSet* all() { return IndexSet::indexSetWithRange(RangeMake(1, UINT64_MAX)); }
  static IndexSet* uid(uint32_t value) { return IndexSet::indexSetWithIndex(value); }
  // Appends a message through `through` and gives its uid.
  static uint32_t append(IMAPSession* through, const std::string& subject) {
    ErrorCode error = ErrorConnection;
    uint32_t created = 0;
    through->appendMessage(MCSTR("INBOX"),
                           Data::dataWithStdString(testpeers::makeTestMessage(subject, "a@x.test", "b@x.test")),
                           MessageFlagNone, nullptr, &created, &error);
    EXPECT_EQ(ErrorNone, error);
    return created;
  }
  // The uids the session lists; the server tells it on the way what changed since its last command.
  static std::vector<uint32_t> listed(IMAPSession* s) {
    ErrorCode error = ErrorConnection;
    Array* messages = s->fetchMessagesByUID(MCSTR("INBOX"), IMAPMessagesRequestKindUid, all(), nullptr, &error);
    EXPECT_EQ(ErrorNone, error);
    std::vector<uint32_t> uids;
    for (unsigned int i = 0; messages != nullptr && i < messages->count(); ++i) {
      uids.push_back(messages->at<IMAPMessage>(i)->uid());
    }
    return uids;
  }

  std::vector<std::unique_ptr<RecordingLogger>> loggers_;  // declared first: gone last
  DovecotPeer peer;
  AutoreleasePool pool;  // drained first: sessions log out before the server stops

 private:
  std::vector<IMAPSession*> logged_;
};

// The shape of a wait that once ended at once: the watcher knows the newest message, and the server
// counts it as recent only at the full look that begins IDLE, then keeps the connection alive. Neither
// line brings anything new; the wait goes on, and no DONE leaves before the interrupt.
TEST_F(IMAPIdleTest, WaitGoesOnThroughRecentCountAndKeepAlives) {
  Watched w = watched();
  IMAPSession* watcher = w.session;
  RecordingLogger& logger = w.logger;
  EXPECT_TRUE(listed(watcher).empty());
  const uint32_t newest = append(session(), "new");
  listed(watcher);  // hears of the message (EXISTS) after an answer given from its earlier view
  ASSERT_EQ(std::vector<uint32_t>{newest}, listed(watcher));

  IdleRun run(watcher, newest);
  ASSERT_TRUE(eventually([&] { return received(logger).find("* OK Still here") != std::string::npos || run.ended(); }));
  EXPECT_FALSE(run.ended());
  EXPECT_EQ(0u, occurrences(sent(logger), "DONE\r\n"));
  const std::string heard = received(logger);
  // What ended the wait at once before: the count the server gives right after its go-ahead.
  EXPECT_NE(std::string::npos, heard.find("* 1 RECENT\r\n", heard.find("+ idling"))) << heard;
  watcher->interruptIdle();
  EXPECT_EQ(ErrorNone, run.join());
  EXPECT_FALSE(run.guardFired());
  EXPECT_EQ(1u, occurrences(sent(logger), "DONE\r\n"));
}

// Each change another client makes to the folder ends the wait: new mail (EXISTS), a flag (FETCH) and
// an expunge (EXPUNGE).
TEST_F(IMAPIdleTest, WaitEndsOnEachChangeAnotherClientMakes) {
  struct Case {
    const char* change;
    std::function<void(IMAPSession*)> make;  // through another connection, on the folder of uids 1 and 2 (deleted)
    const char* announcement;
  };
  const Case cases[] = {
      {"append", [](IMAPSession* other) { append(other, "more"); }, "* 3 EXISTS\r\n"},
      {"flag", [](IMAPSession* other) {
         ErrorCode error = ErrorConnection;
         other->storeFlagsByUID(MCSTR("INBOX"), uid(1), IMAPStoreFlagsRequestKindAdd, MessageFlagSeen, &error);
         EXPECT_EQ(ErrorNone, error);
       }, "* 1 FETCH ("},
      {"expunge", [](IMAPSession* other) {
         ErrorCode error = ErrorConnection;
         other->expunge(MCSTR("INBOX"), &error);
         EXPECT_EQ(ErrorNone, error);
       }, "* 2 EXPUNGE\r\n"},
  };
  const std::vector<testpeers::PeerUser> users = freshUsers({"append@x.test", "flag@x.test", "expunge@x.test"});
  for (std::size_t i = 0; i < users.size(); ++i) {
    const Case& c = cases[i];
    const testpeers::PeerUser& user = users[i];
    SCOPED_TRACE(c.change);
    IMAPSession* other = session(user);
    append(other, "first");
    const uint32_t second = append(other, "second");
    ErrorCode error = ErrorConnection;
    other->storeFlagsByUID(MCSTR("INBOX"), uid(second), IMAPStoreFlagsRequestKindAdd, MessageFlagDeleted, &error);
    Watched w = watched(user);
    IMAPSession* watcher = w.session;
    RecordingLogger& logger = w.logger;
    ASSERT_EQ(2u, listed(watcher).size());
    watcher->noop(&error);  // the server's full look: what comes after is news

    IdleRun run(watcher, second);
    ASSERT_TRUE(eventually([&] { return received(logger).find("+ idling") != std::string::npos; }));
    c.make(other);
    EXPECT_EQ(ErrorNone, run.join());
    EXPECT_FALSE(run.guardFired());
    const std::string heard = received(logger);
    EXPECT_NE(std::string::npos, heard.find(c.announcement, heard.find("+ idling"))) << heard;
  }
}

// New mail the check before the wait hears of ends the call at once, without IDLE: whether the answer
// lists it, or the server answers from its earlier view and announces it (EXISTS) only after.
TEST_F(IMAPIdleTest, NewMailHeardByTheCheckEndsTheCallWithoutWaiting) {
  const std::vector<testpeers::PeerUser> users = freshUsers({"listed@x.test", "announced@x.test"});
  for (bool viewHoldsIt : {true, false}) {
    SCOPED_TRACE(viewHoldsIt ? "listed by the check" : "announced after the check's answer");
    const testpeers::PeerUser& user = users[viewHoldsIt ? 0 : 1];
    const uint32_t known = append(session(user), "known");
    Watched w = watched(user);
    IMAPSession* watcher = w.session;
    RecordingLogger& logger = w.logger;
    ASSERT_EQ(std::vector<uint32_t>{known}, listed(watcher));
    append(session(user), "news");
    ErrorCode error = ErrorConnection;
    if (viewHoldsIt) watcher->noop(&error);

    IdleRun run(watcher, known);
    EXPECT_EQ(ErrorNone, run.join());
    EXPECT_FALSE(run.guardFired());
    EXPECT_EQ(std::string::npos, sent(logger).find(" IDLE\r\n")) << sent(logger);
  }
}

// Scripted: a talkative server. The wait takes in lines that change nothing without a write of its own,
// however many come; the interrupt ends it with one DONE.
TEST(IMAPIdleScriptedTest, TalkativeServerCostsNoRoundTrip) {
  AutoreleasePool pool;
  std::vector<std::string> chatter;
  for (int i = 0; i < 200; ++i) chatter.push_back(i % 2 == 0 ? "S: * OK Still here" : "S: * 2 recent");
  chatter.insert(chatter.end(), {"S: * NO [ALERT] mailbox nearly full", "S: * BAD [CLIENTBUG] ignored",
                                 "S: * OK last of the chatter"});
  testpeers::LineServer server(testpeers::conversation(
      testpeers::joined({kLoginAndSelect, {"C: * IDLE", "S: + idling"}, chatter, {"C: DONE", "S: {tag} OK idle done"},
                         sessiontest::kImapLogout})));
  RecordingLogger logger;
  IMAPSession* s = sessiontest::newSession<IMAPSession>(server.port());
  s->setConnectionLogger(&logger);

  IdleRun run(s, 0);
  ASSERT_TRUE(eventually([&] {
    return received(logger).find("last of the chatter") != std::string::npos || run.ended();
  }));
  EXPECT_FALSE(run.ended());
  const std::string beforeInterrupt = sent(logger);
  const std::size_t idleAt = beforeInterrupt.find(" IDLE\r\n");
  ASSERT_NE(std::string::npos, idleAt);
  EXPECT_EQ("", beforeInterrupt.substr(idleAt + 7)) << "nothing is written while the chatter comes";
  s->interruptIdle();
  EXPECT_EQ(ErrorNone, run.join());
  EXPECT_FALSE(run.guardFired());
  EXPECT_EQ(1u, occurrences(sent(logger), "DONE\r\n"));
  s->disconnect();
}

// Scripted: how each way an IDLE can end reaches the caller, and that the stream stays in step after an
// update that carries a literal.
TEST(IMAPIdleScriptedTest, EachEndReachesTheCaller) {
  struct Case {
    const char* what;
    std::vector<std::string> exchange;  // from the IDLE command on
    ErrorCode expected;
    bool inStep;  // the session goes on: a NOOP after the wait is answered
  };
  const std::vector<std::string> noop = {"C: * NOOP", "S: {tag} OK noop done"};
  const Case cases[] = {
      {"update with a literal",
       testpeers::joined({{"C: * IDLE", "S: + idling", "S: * 1 FETCH (UID 1 BODY[HEADER.FIELDS (X-A)] {10}",
                           "S> X-A: b\r\n\r\n", "S: )", "C: DONE", "S: {tag} OK idle done"},
                          noop, sessiontest::kImapLogout}),
       ErrorNone, true},
      {"change before the go-ahead",
       testpeers::joined({{"C: * IDLE", "S: * 3 EXISTS", "S: + idling", "C: DONE", "S: {tag} OK idle done"}, noop,
                          sessiontest::kImapLogout}),
       ErrorNone, true},
      {"server ends the wait", testpeers::joined({{"C: * IDLE", "S: + idling", "S: {tag} OK enough"}, noop,
                                                  sessiontest::kImapLogout}),
       ErrorNone, true},
      {"refused", testpeers::joined({{"C: * IDLE", "S: {tag} BAD no idling here"}, noop, sessiontest::kImapLogout}),
       ErrorIdle, true},
      {"failed at the end", testpeers::joined({{"C: * IDLE", "S: + idling", "S: * 3 EXPUNGE", "C: DONE",
                                                "S: {tag} NO it went wrong"},
                                               noop, sessiontest::kImapLogout}),
       ErrorIdle, true},
      {"server leaves", {"C: * IDLE", "S: + idling", "S: * BYE shutting down"}, ErrorConnection, false},
      {"unreadable line", {"C: * IDLE", "S: + idling", "S: what is this"}, ErrorParse, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AutoreleasePool pool;
    testpeers::LineServer server(testpeers::conversation(testpeers::joined({kLoginAndSelect, c.exchange})));
    IMAPSession* s = sessiontest::newSession<IMAPSession>(server.port());
    IdleRun run(s, 0);
    EXPECT_EQ(c.expected, run.join());
    EXPECT_FALSE(run.guardFired());
    ErrorCode error = ErrorConnection;
    if (c.inStep) {
      s->noop(&error);
      EXPECT_EQ(ErrorNone, error);
    } else {
      EXPECT_FALSE(s->isConnected());
    }
    s->disconnect();
  }
}

}  // namespace
