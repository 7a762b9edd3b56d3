// What a receive leaves behind: the folder's counts after the first receive of a mailbox with seen
// mails, marks set while the server cannot be reached, and receives the server cuts short.
#include <algorithm>
#include <condition_variable>
#include <list>

#include "ImapTestSupport.h"

namespace {

using imaptest::ImapTest;
using imaptest::Recorder;
using imaptest::Relay;

class ImapReceiveStateTest : public ImapTest {
 public:
  // A user the server already lets in (a user file changed within the same second may not be read).
  void SetUp() override {
    ImapTest::SetUp();
    switchToNewUser();
  }

  struct Receive {
    int result = -100;
    Recorder events;
  };

  // Receives INBOX through the given protocol (a fresh one of the account by default).
  std::unique_ptr<Receive> receive(int id, std::unique_ptr<ImapProtocol> protocol = nullptr) {
    auto done = std::make_unique<Receive>();
    if (!protocol) protocol = protocolFor(id);
    protocol->setCallback(&done->events);
    auto inbox = folderOf(id, "INBOX");
    EXPECT_TRUE(protocol && inbox) << "account " << id << " protocol " << (protocol != nullptr) << " inbox "
                                   << (inbox != nullptr);
    if (!protocol || !inbox) return done;
    inbox->setFetchStatus(1, protocol.get());
    done->result = protocol->FetchMsgList(inbox->id());
    EXPECT_EQ(inbox->getFetchStatus(), 0);
    return done;
  }

  // A protocol of the account that reaches the server through `port`.
  std::unique_ptr<ImapProtocol> protocolVia(int id, std::uint16_t port) {
    AccountRecord copy = *manager().getAccountById(id);
    copy.income_port = port;
    return std::make_unique<ImapProtocol>(copy);
  }

  // An account that receives headers only (its bodies are not what these tests look at), also
  // after a restart.
  int headerAccount() {
    const int id = addImapAccount();
    db().saveAccountConf({0, id, "fetchset", "1"});
    AccountRecord* account = manager().getAccountById(id);
    account->confs.push_back({0, id, "fetchset", "1"});
    return id;
  }

  std::shared_ptr<CFolder> inbox(int id) { return folderOf(id, "INBOX"); }

  int unreadListed(int id) {
    int n = 0;
    for (const auto& [mailId, mail] : inbox(id)->listMail()) {
      n += mail->state() != kMailDeleted && mail->getEmailInfo(false)->isread == 0 ? 1 : 0;
    }
    return n;
  }

  int storedCount(int id) {
    int n = 0;
    for (const auto& [mailId, mail] : inbox(id)->listMail()) n += mail->state() != kMailDeleted ? 1 : 0;
    return n;
  }

  // The flag tasks queued for the account: in the queue and as rows of main.db.
  std::vector<IMAPTaskQueue::Snapshot> queuedFlagTasks(int id) {
    auto* queue = dynamic_cast<IMAPTaskQueue*>(manager().getAccountById(id)->imapTaskManager);
    std::vector<IMAPTaskQueue::Snapshot> flags;
    if (queue == nullptr) return flags;
    for (const IMAPTaskQueue::Snapshot& task : queue->snapshot()) {
      if (task.type == imap_task::kStoreFlag) flags.push_back(task);
    }
    return flags;
  }
  // The retries left of the stored flag tasks, in row order.
  std::vector<int> storedFlagRetries(int id) {
    std::list<ImapTaskRecord*> rows;
    db().getAllImapTask(id, rows);
    std::vector<int> retries;
    for (ImapTaskRecord* row : rows) {
      if (row->task_type == imap_task::kStoreFlag) retries.push_back(row->retryNum);
      delete row;
    }
    return retries;
  }
  int storedFlagRows(int id) {
    std::list<ImapTaskRecord*> rows;
    db().getAllImapTask(id, rows);
    int n = 0;
    for (ImapTaskRecord* row : rows) {
      n += row->task_type == imap_task::kStoreFlag ? 1 : 0;
      delete row;
    }
    return n;
  }
};

TEST_F(ImapReceiveStateTest, TheFirstReceiveCountsTheServersSeenMailsAsRead) {
  // 201 mails, every tenth of the first 200 seen on the server: 20 seen, 181 unread.
  for (int i = 1; i <= 201; ++i) deliver("", "message " + std::to_string(i), "", i % 10 == 0 && i <= 200 ? "S" : "");
  const int id = headerAccount();
  ASSERT_EQ(receive(id)->result, 0);
  ASSERT_EQ(storedCount(id), 201);
  EXPECT_EQ(unreadListed(id), 181);
  EXPECT_EQ(inbox(id)->folderInfo().totalcount, 201);
  EXPECT_EQ(inbox(id)->folderInfo().unreadcount, 181);

  // READ and UNREAD move the count from there.
  CFolder::MailPtr unread;
  for (const auto& [mailId, mail] : inbox(id)->listMail()) {
    if (mail->getEmailInfo(false)->isread == 0) unread = mail;
  }
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->storeFlag(0, kMailFlagSeen), 0);
  EXPECT_EQ(inbox(id)->folderInfo().unreadcount, 180);
  EXPECT_EQ(unread->storeFlag(1, kMailFlagSeen), 0);
  EXPECT_EQ(inbox(id)->folderInfo().unreadcount, 181);

  // A second receive keeps the counts, and the stored folder row holds them too.
  ASSERT_EQ(receive(id)->result, 0);
  EXPECT_EQ(inbox(id)->folderInfo().unreadcount, 181);
  for (const FolderRecord& row : manager().listFolder(id)) {
    if (row.folder_name == "INBOX") {
      EXPECT_EQ(row.unreadcount, 181);
    }
  }
}

TEST_F(ImapReceiveStateTest, AMarkSetWhileTheServerIsStoppedReachesItOnceItIsBack) {
  for (int i = 1; i <= 3; ++i) deliver("", "message " + std::to_string(i));
  const int id = headerAccount();
  ASSERT_EQ(receive(id)->result, 0);
  const CFolder::MailPtr mail = inbox(id)->getMailHandle("2");
  ASSERT_TRUE(mail);
  ASSERT_EQ(mail->getEmailInfo(false)->isread, 0);

  peer().restart([&] {
    // The server is not there: the mark stays here and waits in the queue, in main.db too.
    EXPECT_NE(mail->storeFlag(0, kMailFlagSeen), 0);
    EXPECT_EQ(mail->getEmailInfo(false)->isread, 1);
    const auto queued = queuedFlagTasks(id);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].emailId, mail->id());
    EXPECT_EQ(queued[0].uid, 2);
    EXPECT_EQ(storedFlagRows(id), 1);
  });

  // The receive after the restart does not take the server's older flags for the queued mark.
  ASSERT_EQ(receive(id)->result, 0);
  EXPECT_EQ(mail->getEmailInfo(false)->isread, 1);
  EXPECT_EQ(inbox(id)->folderInfo().unreadcount, 2);
  // The queue tells the server, and then forgets the task.
  EXPECT_TRUE(storetest::eventually([&] { return (serverFlags("INBOX")[2] & mailcore::MessageFlagSeen) != 0; },
                                    std::chrono::seconds(60)));
  EXPECT_TRUE(storetest::eventually([&] { return queuedFlagTasks(id).empty() && storedFlagRows(id) == 0; },
                                    std::chrono::seconds(60)));
  EXPECT_EQ(serverFlags("INBOX")[1] & mailcore::MessageFlagSeen, 0);
  ASSERT_EQ(receive(id)->result, 0);
  EXPECT_EQ(mail->getEmailInfo(false)->isread, 1);

  // A mark taken back while the server is away reaches it as taken back.
  peer().restart([&] { EXPECT_NE(mail->storeFlag(1, kMailFlagSeen), 0); });
  ASSERT_EQ(receive(id)->result, 0);
  EXPECT_EQ(mail->getEmailInfo(false)->isread, 0);
  EXPECT_TRUE(storetest::eventually([&] { return (serverFlags("INBOX")[2] & mailcore::MessageFlagSeen) == 0; },
                                    std::chrono::seconds(60)));
}

TEST_F(ImapReceiveStateTest, MarksSetWhileTheServerIsStoppedReachItAfterARestartBeforeItIsBack) {
  // Mails 3 and 4 come seen and flagged, so that taking a mark back has something to take.
  struct Mark {
    const char* uid;
    const char* serverFlags;  // as delivered
    int op;                   // 0 set, 1 taken back
    int flag;
  };
  const Mark marks[] = {
      {"1", "", 0, kMailFlagSeen},
      {"2", "", 0, kMailFlagFlagged},
      {"3", "S", 1, kMailFlagSeen},
      {"4", "F", 1, kMailFlagFlagged},
  };
  for (const Mark& m : marks) deliver("", std::string("message ") + m.uid, "", m.serverFlags);
  deliver("", "message 5");
  const int id = headerAccount();
  ASSERT_EQ(receive(id)->result, 0);
  ASSERT_EQ(storedCount(id), 5);

  AccountManager* restarted = nullptr;
  peer().restart([&] {
    for (const Mark& m : marks) {
      const CFolder::MailPtr mail = inbox(id)->getMailHandle(m.uid);
      ASSERT_TRUE(mail) << m.uid;
      EXPECT_NE(mail->storeFlag(m.op, m.flag), 0) << m.uid;
    }
    ASSERT_EQ(storedFlagRows(id), 4);
    const std::vector<int> retries = storedFlagRetries(id);
    // The service restarts while the server is still away: the restarted queue runs the stored
    // marks at once, while the folder is still loading its mails, and cannot reach the server. A
    // mark waits for the server however often that happens: more runs than it has retries.
    stopTaskQueues();
    IMAPTaskQueue* queue = nullptr;
    {
      // main.db held by this thread: the folders cannot read their mails until every mark runs.
      DBManager::Transaction hold(db());
      restarted = &restartManager();
      queue = dynamic_cast<IMAPTaskQueue*>(restarted->getAccountById(id)->imapTaskManager);
      if (queue != nullptr) {
        EXPECT_TRUE(storetest::eventually([&] { return queue->running() == 4; }, std::chrono::seconds(60)));
      }
      hold.commit();
    }
    ASSERT_NE(queue, nullptr);
    const int runs = 4 * (1 + *std::max_element(retries.begin(), retries.end()) + 1);
    EXPECT_TRUE(storetest::eventually([&] { return queue->taskCount() >= runs; }, std::chrono::seconds(60)));
    EXPECT_EQ(storedFlagRetries(id), retries);
  });
  ASSERT_NE(restarted, nullptr);

  // The server is back: the next receive keeps the marks, and the queue tells the server each one.
  ASSERT_EQ(receive(id)->result, 0);
  const auto expected = [](const Mark& m) {
    const int serverFlag = m.flag == kMailFlagSeen ? mailcore::MessageFlagSeen : mailcore::MessageFlagFlagged;
    return m.op == 0 ? serverFlag : 0;
  };
  for (const Mark& m : marks) {
    SCOPED_TRACE(m.uid);
    const auto uid = static_cast<std::uint32_t>(std::stoul(m.uid));
    const int serverFlag = m.flag == kMailFlagSeen ? mailcore::MessageFlagSeen : mailcore::MessageFlagFlagged;
    EXPECT_TRUE(storetest::eventually([&] { return (serverFlags("INBOX")[uid] & serverFlag) == expected(m); },
                                      std::chrono::seconds(60)));
  }
  EXPECT_TRUE(storetest::eventually([&] { return storedFlagRows(id) == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(serverFlags("INBOX")[5], 0);
  // A receive after that finds the server as the marks left it.
  ASSERT_EQ(receive(id)->result, 0);
  for (const Mark& m : marks) {
    const MailRecord record = *inbox(id)->getMailHandle(m.uid)->getEmailInfo(false);
    EXPECT_EQ(m.flag == kMailFlagSeen ? record.isread : record.istop, m.op == 0 ? 1 : 0) << m.uid;
  }
}

// Holds the connection silent after a command until released (or the relay stops).
class Gate {
 public:
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(120), [this] { return released_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(ImapReceiveStateTest, AReceiveTheServerCutsShortEndsWithAnErrorEventAfterTheStoredMails) {
  struct Case {
    const char* name;
    bool stall;  // else the connection drops
    const char* text;
  };
  const Case cases[] = {
      {"connection dropped during the second header batch", false, income_shared::kConnectionLostText},
      {"server silent during the second header batch", true, income_shared::kTimedOutText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) switchToNewUser();
    // 30 new mails: a first header batch of the 10 newest, then one of the 20 others.
    for (int i = 1; i <= 30; ++i) deliver("", "message " + std::to_string(i));
    const int id = headerAccount();
    Gate gate;
    std::atomic<int> headerFetches{0};
    auto relay = std::make_unique<Relay>(peer().imapPort(), [&](const std::string& command, testpeers::LineConnection&) {
      if (command.find("BODY.PEEK[HEADER]") == std::string::npos || ++headerFetches != 2) return Relay::Step::kPass;
      if (c.stall) gate.hold();
      return Relay::Step::kDrop;
    });
    auto protocol = protocolVia(id, relay->port());
    if (c.stall) {
      // A short time-out for the connection the receive opens (the session keeps it for the next).
      ASSERT_EQ(protocol->initSession(), 0);
      protocol->session()->setTimeout(1);
      protocol->session()->disconnect();
    }
    auto cut = receive(id, std::move(protocol));
    gate.release();
    relay.reset();
    EXPECT_EQ(cut->result, mailcore::ErrorConnection);
    EXPECT_EQ(storedCount(id), 10);
    EXPECT_EQ(cut->events.count(3), 10);
    ASSERT_FALSE(cut->events.types.empty());
    EXPECT_EQ(cut->events.types.back(), -2);
    EXPECT_EQ(cut->events.textsOf(-2), (std::vector<std::string>{c.text}));

    // The next receive fetches the rest and ends without an error.
    auto next = receive(id);
    EXPECT_EQ(next->result, 0);
    EXPECT_EQ(next->events.count(-2), 0);
    EXPECT_EQ(next->events.count(3), 20);
    EXPECT_EQ(storedCount(id), 30);
  }
}

// A group of body downloads the server refuses: the log tells of each mail as of one fetched alone.
TEST_F(ImapReceiveStateTest, ARefusedGroupDownloadIsLoggedMailByMail) {
  for (int i = 1; i <= 3; ++i) deliver("", "message " + std::to_string(i));
  const int id = headerAccount();
  ASSERT_EQ(receive(id)->result, 0);
  Relay relay(peer().imapPort(), [](const std::string& command, testpeers::LineConnection& client) {
    if (command.find("BODY.PEEK[]") == std::string::npos) return Relay::Step::kPass;
    client.send(command.substr(0, command.find(' ')) + " NO refused by the test\r\n");
    return Relay::Step::kAnswered;
  });
  const std::vector<int> results = protocolVia(id, relay.port())->FetchMsgs("INBOX", {3, 2, 1});
  ASSERT_EQ(results.size(), 3u);
  for (const int result : results) EXPECT_NE(result, 0);
  const std::string log = imaptest::loggedText();
  const std::string head = "imap fetchmsg fail, code=" + std::to_string(results[0]) + ", response=";
  for (const std::uint32_t uid : {3u, 2u, 1u}) {
    const std::string tail = ", email=" + user() + ", folderName=INBOX, uid=" + std::to_string(uid) + "\t";
    const std::size_t at = log.find(tail);
    ASSERT_NE(at, std::string::npos) << tail << "\n" << log;
    const std::size_t lineStart = log.rfind('\n', at) + 1;
    const std::string line = log.substr(lineStart, at - lineStart);
    EXPECT_NE(line.find(head), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("uids="), std::string::npos);
}

}  // namespace
