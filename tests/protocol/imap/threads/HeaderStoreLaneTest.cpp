// The header sync stores groups of headers on a thread of its own while the session reads on: each
// new-mail event comes after its row is committed, every message is stored once, and listings of
// the folder run meanwhile.
#include <atomic>
#include <set>
#include <thread>

#include "ImapTestSupport.h"

namespace {

using imaptest::ImapTest;

// Checks, as each mail is reported, that its row is already in main.db.
class CommittedCheck : public AbstractCallback {
 public:
  explicit CommittedCheck(DBManager& db) : db_(db) {}
  void notify(const ProgressEvent& event) override {
    if (event.type != kProgressItem || event.mail == nullptr) return;
    MailRecord row;
    db_.queryMailByID(event.mail->id, row, false);
    std::lock_guard<std::mutex> lock(mutex_);
    uids_.push_back(event.mail->uid);
    if (row.id != event.mail->id || row.uid != event.mail->uid) ++uncommitted_;
  }
  std::vector<std::string> uids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uids_;
  }
  int uncommitted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uncommitted_;
  }

 private:
  DBManager& db_;
  std::mutex mutex_;
  std::vector<std::string> uids_;
  int uncommitted_ = 0;
};

class HeaderStoreLaneTest : public ImapTest {};

TEST_F(HeaderStoreLaneTest, EachEventFollowsItsCommitAndEveryMessageIsStoredOnce) {
  constexpr int kMessages = 250;  // batches of 10, 100 and 140: several groups per batch
  for (int n = 1; n <= kMessages; ++n) deliver("", "Message " + std::to_string(n));
  const int id = addImapAccount();
  db().saveAccountConf({0, id, "fetchset", "1"});
  auto inbox = folderOf(id, "INBOX");
  ASSERT_TRUE(inbox);
  auto protocol = protocolFor(id);
  CommittedCheck events(db());
  protocol->setCallback(&events);

  std::atomic<bool> done{false};
  std::atomic<long> listed{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (const CFolder::MailPtr& mail : inbox->listMail(50, 0)) listed += mail->getEmailInfo(false)->uid.empty() ? 0 : 1;
    }
  });
  inbox->setFetchStatus(1, protocol.get());
  EXPECT_EQ(protocol->FetchMsgList(inbox->id()), 0);
  done = true;
  reader.join();

  const std::vector<std::string> uids = events.uids();
  EXPECT_EQ(uids.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(std::set<std::string>(uids.begin(), uids.end()).size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(events.uncommitted(), 0);
  std::vector<MailRecord> rows;
  db().queryMailIndexByFolder(id, inbox->id(), rows);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(inbox->folderInfo().totalcount, kMessages);
}

}  // namespace
