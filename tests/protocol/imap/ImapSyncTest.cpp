// Folder synchronisation against Dovecot: the uid and flag listing, new headers in growing batches,
// the skip of failing uids, joining a sent mail by its client id, and the body downloads it queues.
#include <ctime>
#include <fstream>

#include "ImapTestSupport.h"
#include "runtime/Logger.h"

namespace {

using imaptest::ImapTest;
using imaptest::LineCounter;
using imaptest::Recorder;

// The time fakeClock reports once it is installed; the failure-window case moves it forward
// instead of waiting.
long g_now = 0;
long fakeClock() { return g_now; }

// The synchronous levels main.db was set to, in order, as the log tells them.
std::vector<std::string> synchronousLevels() {
  // Reads the whole log from its start, so the list also holds the levels of earlier receives;
  // callers note its size first and look only past it.
  std::ifstream log(Logger::getInstance()->filePath());
  std::vector<std::string> levels;
  const std::string message = ": SetSynchronousLevel:";
  for (std::string line; std::getline(log, line);) {
    const std::size_t at = line.find(message);
    if (at == std::string::npos) continue;
    const std::size_t from = at + message.size();
    // From ": SetSynchronousLevel:NORMAL;" this takes NORMAL; with no ';' after it, the rest of
    // the line is taken.
    levels.push_back(line.substr(from, line.find(';', from) - from));
  }
  return levels;
}

// Notes the levels set until the first header fetch went out.
class LevelsAtHeaderFetch : public LineCounter {
 public:
  void log(void* sender, mailcore::ConnectionLogType type, mailcore::Data* buffer) override {
    // The base class is fed first so countSent still sees every sent line.
    LineCounter::log(sender, type, buffer);
    // Only sent lines count, and only until the first header fetch: taken_ keeps later fetches
    // from overwriting the snapshot.
    if (buffer == nullptr || type != mailcore::ConnectionLogTypeSent || taken_) return;
    if (buffer->str().find("BODY.PEEK[HEADER]") == std::string::npos) return;
    levels = synchronousLevels();
    taken_ = true;
  }
  std::vector<std::string> levels;

 private:
  bool taken_ = false;
};

class ImapSyncTest : public ImapTest {
 public:
  struct Receive {
    // -100 stays when receive returns before FetchMsgList ran, for a missing protocol or INBOX.
    int result = -100;
    Recorder events;
  };

  // Receives INBOX of the account once through a fresh protocol.
  std::unique_ptr<Receive> receive(int id, LineCounter* lines = nullptr) {
    auto done = std::make_unique<Receive>();
    auto protocol = protocolFor(id);
    if (lines != nullptr) protocol->setConnectionLogger(lines);
    protocol->setCallback(&done->events);
    auto inbox = folderOf(id, "INBOX");
    EXPECT_TRUE(protocol && inbox) << "account " << id;
    if (!protocol || !inbox) return done;
    // Marks INBOX as being fetched by this protocol, as the front end's receive does; FetchMsgList
    // must leave the status at 0.
    inbox->setFetchStatus(1, protocol.get());
    done->result = protocol->FetchMsgList(inbox->id());
    EXPECT_EQ(inbox->getFetchStatus(), 0);
    // The caller owns the logger, so it is detached before receive returns.
    protocol->setConnectionLogger(nullptr);
    return done;
  }

  int storedCount(int id) {
    int n = 0;
    for (const auto& [mailId, mail] : folderOf(id, "INBOX")->listMail()) n += mail->state() != kMailDeleted ? 1 : 0;
    return n;
  }

  // Changes the manager's in-memory record, not main.db: an existing key's value is replaced in
  // place, otherwise a conf with id 0 is appended. protocolFor builds from this record, so the
  // next protocol sees the change.
  void setConf(int id, const std::string& key, const std::string& value) {
    AccountRecord* account = manager().getAccountById(id);
    for (AccountConfRecord& conf : account->confs) {
      if (conf.key == key) {
        conf.val = value;
        return;
      }
    }
    account->confs.push_back({0, id, key, value});
  }
};

TEST_F(ImapSyncTest, EdgeCasesOfOneReceive) {
  struct Case {
    const char* name;
    std::function<void(ImapSyncTest&)> run;
  };
  const Case cases[] = {
      {"nothing new: events 1 and 0, then one type 5 for a flag change",
       [](ImapSyncTest& t) {
         t.deliver("", "first");
         const int id = t.addImapAccount();
         t.setConf(id, "fetchset", "1");
         EXPECT_EQ(t.receive(id)->result, 0);
         auto again = t.receive(id);
         EXPECT_EQ(again->result, 0);
         // A second receive with nothing new gives only events 1 and 0, and the type 0 event
         // reports a total of 0.
         ASSERT_EQ(again->events.types, (std::vector<int>{1, 0}));
         EXPECT_EQ(again->events.totals[1], 0);
         EXPECT_EQ(again->events.texts[0], "正在同步收件箱");
         // uid 1 is "first", the user's only message; the flag change alone adds a type 5 event
         // carrying the folder id.
         t.otherClientAddsFlags("INBOX", 1, mailcore::MessageFlagSeen);
         auto changed = t.receive(id);
         ASSERT_EQ(changed->events.types, (std::vector<int>{1, 5, 0}));
         EXPECT_EQ(changed->events.currents[1], t.folderOf(id, "INBOX")->id());
       }},
      {"maxFetchNum 20, -1 and 0 on 5,000",
       [](ImapSyncTest& t) {
         t.peer().fillMaildir(t.user(), "", 5000, 32);
         const int id = t.addImapAccount();
         const auto inbox = t.folderOf(id, "INBOX");
         ASSERT_TRUE(inbox);
         // "20" lists the 20 highest uids, 5000 down to 4981 (5000 - 19); "-1" lists none; "0"
         // lists all 5000.
         for (const auto& [setting, expected] : {std::pair<const char*, std::size_t>{"20", 20}, {"-1", 0}, {"0", 5000}}) {
           t.setConf(id, "maxFetchNum", setting);
           t.setConf(id, "fetchset", "1");
           auto protocol = t.protocolFor(id);
           std::vector<ImapProtocol::NewUid> fresh;
           std::vector<std::string> bodies;
           // Nothing is received between rounds, so each FetchUid starts from the same 5000
           // unstored uids.
           ASSERT_EQ(protocol->FetchUid(inbox->id(), fresh, bodies), 0);
           EXPECT_EQ(fresh.size(), expected) << setting;
           if (expected == 20) {
             EXPECT_EQ(fresh.front().uid, "5000");
             EXPECT_EQ(fresh.back().uid, "4981");
           }
         }
       }},
      {"150 new: batches of 10, 100 and 40",
       [](ImapSyncTest& t) {
         t.peer().fillMaildir(t.user(), "", 150, 32);
         const int id = t.addImapAccount();
         t.setConf(id, "fetchset", "1");
         LevelsAtHeaderFetch lines;
         // Levels already in the log belong to earlier cases; only those after this count are
         // checked.
         const std::size_t before = synchronousLevels().size();
         auto done = t.receive(id, &lines);
         EXPECT_EQ(done->result, 0);
         // NORMAL while the headers of a large fetch are stored, FULL again afterwards.
         ASSERT_GE(lines.levels.size(), before);
         EXPECT_EQ(std::vector<std::string>(lines.levels.begin() + static_cast<long>(before), lines.levels.end()),
                   std::vector<std::string>{"NORMAL"});
         const std::vector<std::string> after = synchronousLevels();
         EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before), after.end()),
                   (std::vector<std::string>{"NORMAL", "FULL"}));
         // Three header fetches: 141:150 (10 uids), 41:140 (100) and 1:40 (the remaining 40), the
         // highest uids going in the smallest batch.
         EXPECT_EQ(lines.countSent("BODY.PEEK[HEADER]"), 3);
         EXPECT_EQ(lines.countSent("UID FETCH 141:150 "), 1);
         EXPECT_EQ(lines.countSent("UID FETCH 41:140 "), 1);
         EXPECT_EQ(lines.countSent("UID FETCH 1:40 "), 1);
         EXPECT_EQ(done->events.count(3), 150);
         EXPECT_EQ(t.storedCount(id), 150);
         // The batches grow 10, 100, then 1000s, and the last takes the rest: 10 + 100 + 1000 +
         // 1000 + 390 = 2500, 10 + 40 = 50, and 5 fits in one.
         EXPECT_EQ(ImapProtocol::headerBatches(2500), (std::vector<std::size_t>{10, 100, 1000, 1000, 390}));
         EXPECT_EQ(ImapProtocol::headerBatches(50), (std::vector<std::size_t>{10, 40}));
         EXPECT_EQ(ImapProtocol::headerBatches(5), (std::vector<std::size_t>{5}));
       }},
      {"a uid that failed four times with 19 waits 30 minutes",
       [](ImapSyncTest& t) {
         t.deliver("", "failing");
         const int id = t.addImapAccount();
         t.setConf(id, "fetchset", "1");
         const auto inbox = t.folderOf(id, "INBOX");
         // Four failures with code 19 are recorded for uid 1, the only message, before any
         // receive.
         for (int i = 0; i < 4; ++i) inbox->countFetchFailure("1", 19);
         g_now = static_cast<long>(std::time(nullptr));
         ImapProtocol::setClockForTesting(&fakeClock);
         auto skipped = t.receive(id);
         // With the clock at now, the uid is listed (total 1) but skipped: no type 3 event and
         // nothing stored.
         ASSERT_EQ(skipped->events.types, (std::vector<int>{1, 0}));
         EXPECT_EQ(skipped->events.totals[1], 1);
         EXPECT_EQ(skipped->events.count(3), 0);
         EXPECT_EQ(t.storedCount(id), 0);
         // One second past the window the same uid is fetched and stored.
         g_now += ImapProtocol::kFailureWindowSeconds + 1;
         EXPECT_EQ(t.receive(id)->events.count(3), 1);
         EXPECT_EQ(t.storedCount(id), 1);
       }},
      {"a header with our client id joins the sent mail silently",
       [](ImapSyncTest& t) {
         const std::string raw =
             testpeers::makeTestMessage("sent by us", t.user(), "bob@example.test", 64, "X-P-CUID: cuid-sent-77\r\n");
         t.peer().addMaildirMessage(t.user(), "", raw);
         const int id = t.addImapAccount();
         t.setConf(id, "fetchset", "1");
         const auto inbox = t.folderOf(id, "INBOX");
         MailRecord sent;
         sent.account_id = id;
         sent.folder_id = inbox->id();
         sent.subject = "sent by us";
         sent.from = t.user();
         sent.to = "bob@example.test";
         sent.cuid = "cuid-sent-77";
         sent.size = static_cast<int>(raw.size());  // what we sent is what the server holds
         // A mail of our own keeps its client id as its uid until the server names it.
         ASSERT_TRUE(inbox->saveMailData(sent, "cuid-sent-77", kMailFileStored));
         // The receive matches the server's mail to the stored one by its client id: no type 3
         // event, still one row, and that row now answers to server uid 1 with its cuid kept.
         auto done = t.receive(id);
         EXPECT_EQ(done->events.count(3), 0);
         EXPECT_EQ(t.storedCount(id), 1);
         ASSERT_TRUE(inbox->getMailHandle("1"));
         EXPECT_EQ(inbox->getMailHandle("1")->getEmailInfo(false)->cuid, "cuid-sent-77");
       }},
      {"a header without To and From is dropped",
       [](ImapSyncTest& t) {
         // This message has neither From nor To; the second is an ordinary delivery.
         t.peer().addMaildirMessage(t.user(), "", "Subject: nobody\r\nMessage-ID: <x@y>\r\n\r\nbody\r\n");
         t.deliver("", "somebody");
         const int id = t.addImapAccount();
         t.setConf(id, "fetchset", "1");
         auto done = t.receive(id);
         ASSERT_GE(done->events.types.size(), 2u);
         // Both uids are listed (total 2), but only the one with addresses gives a type 3 event
         // and a row.
         EXPECT_EQ(done->events.totals[1], 2);
         EXPECT_EQ(done->events.count(3), 1);
         EXPECT_EQ(t.storedCount(id), 1);
       }},
      {"fetchset 1 queues no bodies, another setting one per new uid",
       [](ImapSyncTest& t) {
         t.deliver("", "one");
         t.deliver("", "two");
         const int id = t.addImapAccount();
         // Body downloads are watched on the account's IMAPTaskQueue, through both its queued
         // snapshot and taskCount.
         auto* queue = dynamic_cast<IMAPTaskQueue*>(t.manager().getAccountById(id)->imapTaskManager);
         ASSERT_NE(queue, nullptr);
         t.setConf(id, "fetchset", "1");
         t.receive(id);
         EXPECT_TRUE(queue->snapshot().empty());
         EXPECT_EQ(queue->taskCount(), 0);
         t.setConf(id, "fetchset", "2");
         t.receive(id);
         // The header-only mails get their bodies queued (the downloads themselves are other tests').
         EXPECT_TRUE(storetest::eventually(
             [&] { return queue->taskCount() + static_cast<int>(queue->snapshot().size()) >= 2; }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server user and, because manager_ is reset, a new manager; the clock
    // hook is cleared after every case, even when one returned early on a failed assertion.
    switchToNewUser();
    c.run(*this);
    ImapProtocol::setClockForTesting(nullptr);
  }
}

TEST_F(ImapSyncTest, AMissingFolderOrAccountGivesMinusOneWithoutEvents) {
  // INBOX exists, so the -1 comes from the unknown folder id 9999 alone.
  const int id = addImapAccount();
  ASSERT_TRUE(folderOf(id, "INBOX"));
  auto protocol = protocolFor(id);
  Recorder events;
  protocol->setCallback(&events);
  EXPECT_EQ(protocol->FetchMsgList(9999), -1);
  EXPECT_TRUE(events.types.empty());
}

}  // namespace
