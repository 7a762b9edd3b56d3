// Message download and the queued server work against Dovecot with the real security engine: mail
// files are written encrypted under the account's local-store key.
#include <unistd.h>

#include <cstring>
#include <map>

#include "ImapTestSupport.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/IniFile.h"
#include "runtime/SysUtil.h"
#include "security/SecurityTool.h"
#include "store/StoreCrashPoints.h"
#include "support/KeyServerProcess.h"

namespace {

using imaptest::frontTexts;
using imaptest::ImapTest;
using imaptest::KeyedImapTest;
using imaptest::Relay;
using storetest::eventually;

bool isBodyFetch(const std::string& command) {
  return command.find("UID FETCH") != std::string::npos && command.find("BODY.PEEK[]") != std::string::npos;
}

// Acts once at the moment a received group's files are written and synced, before its rows are
// committed: what another store or the user does between a download's two steps.
class BetweenTheSteps {
 public:
  explicit BetweenTheSteps(std::function<void()> act) {
    store_crash_points::setHandler([this, act = std::move(act)](const char* name) {
      if (std::string(name) != store_crash_points::kFileWritten || acted_.exchange(true)) return;
      act();
    });
  }
  ~BetweenTheSteps() { store_crash_points::setHandler(nullptr); }
  BetweenTheSteps(const BetweenTheSteps&) = delete;
  BetweenTheSteps& operator=(const BetweenTheSteps&) = delete;
  bool acted() const { return acted_; }

 private:
  std::atomic<bool> acted_{false};
};

// The front-end events pushed since the last look, by type.
std::map<std::string, std::vector<std::string>> eventsByType() {
  std::map<std::string, std::vector<std::string>> events;
  FrontMessageQueue* queue = FrontMessageQueue::getInstance();
  while (auto message = queue->front()) {
    events[message->type].push_back(message->msg);
    queue->remove(message->id);
  }
  return events;
}

class ImapDownloadTest : public KeyedImapTest {
 public:
  // A protocol that first connects through the relay (the relay serves one connection at a time, so
  // the account's own sessions go to the server directly). A reloaded account goes direct again.
  std::unique_ptr<ImapProtocol> protocolVia(int id, const Relay& relay) {
    AccountRecord copy = *manager_->getAccountById(id);
    copy.income_port = relay.port();
    return std::make_unique<ImapProtocol>(copy);
  }

  // Headers first, as the synchronisation stores them.
  void syncHeaders(int id) {
    auto p = protocol(id);
    ASSERT_EQ(p->FetchMsgList(folder(id, "INBOX")->id()), 0);
  }

  // Downloads until the store key is logged in (the engine's log-in runs on its own thread).
  int download(ImapProtocol& p, std::uint32_t uid) {
    int result = -1;
    eventually([&] {
      result = p.FetchMsg("INBOX", uid);
      return result != -1;
    });
    return result;
  }

  // An account whose first mail ("1") is known by its header alone and whose store key is logged in
  // (a direct download of its second mail worked). Its id.
  int accountWithAHeaderOnlyMail(const std::string& subject) {
    deliver("", subject);
    deliver("", "second");
    const int id = enrolledAccount();
    syncHeaders(id);
    EXPECT_EQ(download(*protocol(id), 2), 0);
    frontTexts("");
    return id;
  }

  // A receive of the folder with its bodies wanted, its events recorded.
  int receiveWithBodies(int id, ImapProtocol& p, CFolder& inbox, imaptest::Recorder& events) {
    manager_->setAccountConf(*manager_->getAccountById(id), "fetchset", "2");
    inbox.setFetchStatus(1, &p);
    p.setCallback(&events);
    const int result = p.FetchMsgList(inbox.id());
    p.setCallback(nullptr);
    return result;
  }

  // A receive that ends with the one no-space event of the failed store, which names what it says.
  void expectNoSpaceReceive(int id, ImapProtocol& p, CFolder& inbox, const std::string& named, int round) {
    imaptest::Recorder events;
    EXPECT_EQ(receiveWithBodies(id, p, inbox, events), ImapProtocol::kStoreFailed) << round;
    const std::vector<std::string> failures = events.textsOf(kProgressFailed1);
    ASSERT_EQ(failures.size(), 1u) << round;
    EXPECT_NE(failures[0].find("No space left on device"), std::string::npos) << failures[0];
    EXPECT_NE(failures[0].find(named), std::string::npos) << failures[0];
  }

};

TEST_F(ImapDownloadTest, ADroppedConnectionIsRetriedOnceAndGivesOneMsgDone) {
  deliver("", "dropped once");
  int drops = 0;
  Relay relay(peer().imapPort(), [&drops](const std::string& command, testpeers::LineConnection& client) {
    if (!isBodyFetch(command) || drops != 0) return Relay::Step::kPass;
    ++drops;
    client.send("* 1 FETCH (UID 1 BODY[] {4000}\r\nFrom: partial\r\n");
    return Relay::Step::kDrop;
  });
  const int id = enrolledAccount();
  syncHeaders(id);
  // The store key is logged in once a direct download of another message works.
  deliver("", "second");
  syncHeaders(id);
  ASSERT_EQ(download(*protocol(id), 2), 0);
  frontTexts("");
  auto p = protocolVia(id, relay);
  EXPECT_EQ(p->FetchMsg("INBOX", 1), 0);
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(frontTexts("MsgDone").size(), 1u);
  const auto mail = folder(id, "INBOX")->getMailHandle("1");
  ASSERT_TRUE(mail);
  EXPECT_GE(mail->state(), 2);
  // Stored with its body: a second download stores nothing and tells nobody.
  EXPECT_EQ(p->FetchMsg("INBOX", 1), 0);
  EXPECT_TRUE(frontTexts("MsgDone").empty());
}

TEST_F(ImapDownloadTest, AFailedFetchGivesOneMsgErrorAndOneCount) {
  deliver("", "refused");
  Relay relay(peer().imapPort(), [](const std::string& command, testpeers::LineConnection& client) {
    if (!isBodyFetch(command)) return Relay::Step::kPass;
    client.send(command.substr(0, command.find(' ')) + " NO fetch refused\r\n");
    return Relay::Step::kAnswered;
  });
  const int id = enrolledAccount();
  syncHeaders(id);
  auto p = protocolVia(id, relay);
  EXPECT_EQ(p->FetchMsg("INBOX", 1), mailcore::ErrorFetch);
  const auto inbox = folder(id, "INBOX");
  const auto mail = inbox->getMailHandle("1");
  ASSERT_TRUE(mail);
  const std::vector<std::string> errors = frontTexts("MsgError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], std::to_string(id) + "|" + std::to_string(inbox->id()) + "|" + std::to_string(mail->id()));
  EXPECT_EQ(inbox->fetchFailures("1")[19], 1);
}

// A body whose file finds no space: "MsgError" instead of "MsgDone", the mail stays without its body,
// and every receive of the folder tells of the failed write until there is space again; then one
// receive stores the mail.
TEST_F(ImapDownloadTest, ABodyThatFindsNoSpaceGivesMsgErrorAndEveryReceiveTellsUntilThereIsSpace) {
  deliver("", "fits");
  peer().addMaildirMessage(user(), "", testpeers::makeTestMessage("too large", "bob@example.test", user(), 400000));
  const int id = enrolledAccount();
  const auto inbox = folder(id, "INBOX");
  storetest::SmallDisk disk(inbox->getStorePath(), 2 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  syncHeaders(id);
  auto p = protocol(id);
  ASSERT_EQ(download(*p, 1), 0);
  frontTexts("");
  disk.fill(64 * 1024);

  EXPECT_EQ(p->FetchMsg("INBOX", 2), -1);
  const auto mail = inbox->getMailHandle("2");
  ASSERT_TRUE(mail);
  const std::vector<std::string> errors = frontTexts("MsgError");
  EXPECT_EQ(errors, std::vector<std::string>{std::to_string(id) + "|" + std::to_string(inbox->id()) + "|" +
                                             std::to_string(mail->id())});
  EXPECT_EQ(mail->state(), kMailHeaderOnly);
  MailRecord row;
  db().queryMailByID(mail->id(), row, false);
  EXPECT_EQ(row.done, kMailHeaderOnly);
  EXPECT_NE(inbox->storeFailure().find("No space left on device"), std::string::npos) << inbox->storeFailure();
  // The file of mail 1, the filler and the empty mark of mail 2's failed store: nothing of mail 2's
  // file is left behind.
  const auto files = std::distance(std::filesystem::directory_iterator(inbox->getStorePath()),
                                   std::filesystem::directory_iterator());
  EXPECT_EQ(files, 3);
  EXPECT_EQ(std::filesystem::file_size(inbox->getStorePath() + "/" + std::to_string(mail->id()) + ".unstored"), 0u);

  // Bodies are wanted from now on: each receive finds mail 2 without its file and still no space.
  for (int round = 0; round < 2; ++round) {
    expectNoSpaceReceive(id, *p, *inbox, inbox->getStorePath(), round);
    EXPECT_FALSE(inbox->hasUidMailWithState("2", 2)) << round;
  }

  frontTexts("");
  disk.freeSpace();
  imaptest::Recorder events;
  EXPECT_EQ(receiveWithBodies(id, *p, *inbox, events), 0);
  EXPECT_EQ(events.count(kProgressFailed1), 0);
  EXPECT_TRUE(eventually([&] { return inbox->hasUidMailWithState("2", 2); }));
  std::size_t done = 0;
  EXPECT_TRUE(eventually([&] { return (done += frontTexts("MsgDone").size()) >= 1u; }));
  // The receive's own download of mail 2 can meet the queued one of the earlier rounds: each may
  // tell of it, but the mail is stored once.
  EXPECT_GE(done + frontTexts("MsgDone").size(), 1u);
  EXPECT_TRUE(inbox->storeFailure().empty());
  std::vector<MailRecord> rows;
  db().queryMailsByFolder(id, inbox->id(), rows);
  EXPECT_EQ(rows.size(), 2u);
}

// The note of a failed store holds until that very mail has its file: another mail of the folder
// stored meanwhile does not end it, and each receive stores the failed mail itself (not just any
// mail still without its body) and tells while that still finds no room.
TEST_F(ImapDownloadTest, AFailedStoreIsToldUntilThatMailHasItsFileWhateverElseIsStored) {
  deliver("", "fits");
  deliver("", "stored meanwhile");
  peer().addMaildirMessage(user(), "", testpeers::makeTestMessage("too large", "bob@example.test", user(), 400000));
  deliver("", "never failed");
  const int id = enrolledAccount();
  const auto inbox = folder(id, "INBOX");
  storetest::SmallDisk disk(inbox->getStorePath(), 2 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  syncHeaders(id);
  auto p = protocol(id);
  ASSERT_EQ(download(*p, 1), 0);
  disk.fill(64 * 1024);

  EXPECT_EQ(p->FetchMsg("INBOX", 3), -1);
  EXPECT_EQ(p->FetchMsg("INBOX", 2), 0);
  EXPECT_NE(inbox->storeFailure().find("No space left on device"), std::string::npos) << inbox->storeFailure();

  for (int round = 0; round < 2; ++round) {
    expectNoSpaceReceive(id, *p, *inbox, "uid 3", round);
    EXPECT_FALSE(inbox->hasUidMailWithState("3", 2)) << round;
    // Mail 4 never failed; its body may come with the queued downloads meanwhile.
    EXPECT_TRUE(eventually([&] { return inbox->hasUidMailWithState("4", 2); })) << round;
  }

  disk.freeSpace();
  imaptest::Recorder events;
  EXPECT_EQ(receiveWithBodies(id, *p, *inbox, events), 0);
  EXPECT_EQ(events.count(kProgressFailed1), 0);
  EXPECT_TRUE(inbox->hasUidMailWithState("3", 2));
  EXPECT_TRUE(inbox->storeFailure().empty());
}

TEST_F(ImapDownloadTest, BodiesOfSeveralMailsComeInOneFetchAndAMailTheServerLostFailsAlone) {
  for (int i = 1; i <= 5; ++i) deliver("", "grouped " + std::to_string(i));
  int fetches = 0;
  std::string lastFetch;
  Relay relay(peer().imapPort(), [&](const std::string& command, testpeers::LineConnection&) {
    if (isBodyFetch(command)) {
      ++fetches;
      lastFetch = command;
    }
    return Relay::Step::kPass;
  });
  const int id = enrolledAccount();
  syncHeaders(id);
  ASSERT_EQ(download(*protocol(id), 1), 0);
  // Gone from the server after the headers were synchronised.
  {
    mailcore::AutoreleasePool pool;
    mailcore::ErrorCode error = mailcore::ErrorNone;
    otherClient()->storeFlagsByUID(MCSTR("INBOX"), mailcore::IndexSet::indexSetWithIndex(3),
                                   mailcore::IMAPStoreFlagsRequestKindAdd, mailcore::MessageFlagDeleted, &error);
    ASSERT_EQ(error, mailcore::ErrorNone);
    otherClient()->expunge(MCSTR("INBOX"), &error);
    ASSERT_EQ(error, mailcore::ErrorNone);
  }
  frontTexts("");
  auto p = protocolVia(id, relay);
  EXPECT_EQ(p->FetchMsgs("INBOX", {5, 4, 3, 2, 1}), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(fetches, 1) << lastFetch;
  const auto inbox = folder(id, "INBOX");
  std::map<std::string, std::vector<std::string>> events;
  FrontMessageQueue* queue = FrontMessageQueue::getInstance();
  while (auto message = queue->front()) {
    events[message->type].push_back(message->msg);
    queue->remove(message->id);
  }
  // Mail 1 had its body already: nobody hears of it again.
  EXPECT_EQ(events["MsgDone"].size(), 3u);
  for (const char* uid : {"2", "4", "5"}) EXPECT_TRUE(inbox->hasUidMailWithState(uid, 2)) << uid;
  const auto lost = inbox->getMailHandle("3");
  ASSERT_TRUE(lost);
  EXPECT_FALSE(inbox->hasUidMailWithState("3", 2));
  EXPECT_EQ(events["MsgError"], std::vector<std::string>{std::to_string(id) + "|" + std::to_string(inbox->id()) + "|" +
                                                        std::to_string(lost->id())});
  EXPECT_EQ(inbox->fetchFailures("3").size(), 1u);
  EXPECT_TRUE(inbox->fetchFailures("4").empty());
}

// A mail that a single download gave its body while a group held it between its two steps is told
// by that download alone: the group stores nothing of it and tells nothing of it.
TEST_F(ImapDownloadTest, AMailAnotherDownloadStoredBetweenTheGroupsStepsIsToldOnce) {
  const int id = accountWithAHeaderOnlyMail("raced");
  const auto inbox = folder(id, "INBOX");
  const auto mail = inbox->getMailHandle("1");
  ASSERT_TRUE(mail);
  int single = -1;
  {
    BetweenTheSteps meanwhile([&] { single = protocol(id)->FetchMsg("INBOX", 1); });
    EXPECT_EQ(protocol(id)->FetchMsg("INBOX", 1), 0);
    EXPECT_TRUE(meanwhile.acted());
  }
  EXPECT_EQ(single, 0);
  EXPECT_EQ(mail->state(), kMailFileStored);
  auto events = eventsByType();
  EXPECT_EQ(events["MsgDone"].size(), 1u);
  EXPECT_TRUE(events["MsgError"].empty());
}

// A mail deleted here between a group's two steps is not stored, and no failure is noted for it: its
// failure text is empty. It is told all the same, with "MsgError", as every mail whose body was asked
// for and not stored.
TEST_F(ImapDownloadTest, AMailDeletedBetweenTheGroupsStepsIsToldWithMsgError) {
  const int id = accountWithAHeaderOnlyMail("deleted meanwhile");
  const auto inbox = folder(id, "INBOX");
  const auto mail = inbox->getMailHandle("1");
  ASSERT_TRUE(mail);
  const int mailId = mail->id();
  {
    BetweenTheSteps meanwhile([&] { EXPECT_EQ(inbox->deleteMail(static_cast<unsigned>(mailId)), 0); });
    EXPECT_EQ(protocol(id)->FetchMsg("INBOX", 1), -1);
    EXPECT_TRUE(meanwhile.acted());
  }
  EXPECT_EQ(mail->state(), kMailDeleted);
  EXPECT_TRUE(inbox->storeFailure().empty()) << inbox->storeFailure();
  auto events = eventsByType();
  EXPECT_EQ(events["MsgError"], std::vector<std::string>{std::to_string(id) + "|" + std::to_string(inbox->id()) + "|" +
                                                        std::to_string(mailId)});
  EXPECT_TRUE(events["MsgDone"].empty());
}

// How the mails of one group are split into commands: by count, and by the bytes of their known sizes.
TEST(ImapGroupRuns, RunsAreBoundedByCountAndBytes) {
  constexpr std::uint64_t kBytes = ImapProtocol::kGroupBytes;
  constexpr std::size_t kMails = ImapProtocol::kGroupMails;
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::vector<std::size_t> runs;
  } cases[] = {
      {{}, {}},
      {{100}, {1}},
      {std::vector<std::uint64_t>(2 * kMails + 20, 1000), {kMails, kMails, 20}},
      {{3 * kBytes / 8, 3 * kBytes / 8, 3 * kBytes / 8, kBytes / 8}, {2, 2}},
      {{5 * kBytes / 2, 1000, 1000}, {1, 2}},
      {{1000, 5 * kBytes / 2, 1000}, {1, 1, 1}},
      {{kBytes, 0}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizes.size());
    EXPECT_EQ(ImapProtocol::groupRuns(c.sizes), c.runs);
  }
}

// A download that ends before any body could be asked for (no session could be had, the server has
// no such folder) still tells the mail once with "MsgError", without counting that against it: it is
// not the mail's failure, and the next receive asks for it again.
TEST_F(ImapDownloadTest, ADownloadWithoutASessionOrFolderTellsTheMailWithoutCountingIt) {
  struct Case {
    const char* what;
    bool noSession;
  } const cases[] = {{"no such folder", false}, {"no session", true}};
  deliver("", "nowhere");
  const int id = enrolledAccount();
  syncHeaders(id);
  const auto inbox = folder(id, "INBOX");
  const auto mail = inbox->getMailHandle("1");
  ASSERT_TRUE(mail);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool noSession = c.noSession;
    Relay relay(peer().imapPort(), [noSession](const std::string& command, testpeers::LineConnection& client) {
      if (noSession) return Relay::Step::kDrop;  // every connection ends before the log-in is answered
      if (command.find("SELECT") == std::string::npos || command.find("INBOX") == std::string::npos) {
        return Relay::Step::kPass;
      }
      client.send(command.substr(0, command.find(' ')) + " NO no such mailbox\r\n");
      return Relay::Step::kAnswered;
    });
    frontTexts("");
    auto p = protocolVia(id, relay);
    const int result = p->FetchMsg("INBOX", 1);
    if (noSession) {
      EXPECT_NE(result, 0);
    } else {
      EXPECT_EQ(result, mailcore::ErrorNonExistantFolder);
    }
    std::map<std::string, std::vector<std::string>> events;
    FrontMessageQueue* queue = FrontMessageQueue::getInstance();
    while (auto message = queue->front()) {
      events[message->type].push_back(message->msg);
      queue->remove(message->id);
    }
    EXPECT_EQ(events["MsgError"], std::vector<std::string>{std::to_string(id) + "|" + std::to_string(inbox->id()) +
                                                          "|" + std::to_string(mail->id())});
    EXPECT_TRUE(events["MsgDone"].empty());
    EXPECT_TRUE(inbox->fetchFailures("1").empty());
  }
}

TEST_F(ImapDownloadTest, AppendSendsSeenAndDraftIntoDraftsAndSeenElsewhere) {
  deliver("", "to append");
  const int id = enrolledAccount();
  syncHeaders(id);
  auto p = protocol(id);
  ASSERT_EQ(download(*p, 1), 0);
  const auto inbox = folder(id, "INBOX");
  // The file is written on a pool worker after the row: the append reads it, and the copies take
  // the record, which says 4 last.
  ASSERT_TRUE(eventually([&] { return inbox->getMailHandle("1")->getEmailInfo(false)->done == kMailFileStored; }));
  for (const auto& [name, expected] : {std::pair<const char*, int>{"Drafts", 17}, {"Sent", 1}}) {
    const auto target = folder(id, name);
    ASSERT_TRUE(target);
    MailRecord copy = *inbox->getMailHandle("1")->getEmailInfo(false);
    copy.id = 0;
    ASSERT_TRUE(target->saveMailData(copy, "local-" + std::string(name), kMailFileStored));
    const int copied = target->getMailHandle("local-" + std::string(name))->id();
    EXPECT_EQ(p->Append(target->id(), copied), 0) << name;
    const auto flags = serverFlags(name);
    ASSERT_EQ(flags.size(), 1u) << name;
    EXPECT_EQ(flags.begin()->second, expected) << name;
  }
  EXPECT_EQ(p->Append(inbox->id(), 999999), -1);
}

TEST_F(ImapDownloadTest, BodyTasksRunUnderTheConnectionCapAndAStoredDeleteRunsAfterARestart) {
  for (int i = 1; i <= 12; ++i) deliver("", "queued " + std::to_string(i));
  const int id = enrolledAccount();
  syncHeaders(id);
  auto* queue = dynamic_cast<IMAPTaskQueue*>(manager_->getAccountById(id)->imapTaskManager);
  ASSERT_NE(queue, nullptr);
  const auto inbox = folder(id, "INBOX");
  // Let the store key log in before the downloads start.
  auto p = protocol(id);
  ASSERT_EQ(download(*p, 1), 0);
  for (int uid = 2; uid <= 12; ++uid) {
    auto t = std::make_unique<ImapTaskRecord>();
    t->priority = 10;
    t->account_id = id;
    t->folder_id = inbox->id();
    t->uid = uid;
    queue->addTask(std::move(t));
  }
  EXPECT_TRUE(eventually([&] { return queue->snapshot().empty(); }, std::chrono::seconds(60)));
  EXPECT_LE(queue->freeMax(), 3);
  std::size_t done = 0;
  EXPECT_TRUE(eventually([&] { return (done += frontTexts("MsgDone").size()) == 12u; })) << done;
  for (int uid = 1; uid <= 12; ++uid) EXPECT_TRUE(inbox->hasUidMailWithState(std::to_string(uid), 2)) << uid;

  // A deletion stored in main.db runs when the account is loaded again.
  ImapTaskRecord row;
  row.task_type = 6;
  row.priority = 10;
  row.retryNum = 1;
  row.account_id = id;
  row.folder_id = inbox->id();
  row.uid = 12;
  ASSERT_EQ(db().addImapTask(row), 1);
  AccountManager& restarted = start();
  ASSERT_TRUE(restarted.getAccountById(id));
  EXPECT_TRUE(eventually([&] { return serverFlags("INBOX").count(12) == 0; }));
  EXPECT_TRUE(eventually([&] {
    std::list<ImapTaskRecord*> left;
    db().getAllImapTask(id, left);
    const bool empty = left.empty();
    for (ImapTaskRecord* r : left) delete r;
    return empty;
  }));
  EXPECT_EQ(serverFlags("INBOX").size(), 11u);
}

}  // namespace
