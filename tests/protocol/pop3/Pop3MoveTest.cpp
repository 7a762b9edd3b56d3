// Moving and copying the mails of a POP3 account between its folders: local copies only, and the next
// receive brings nothing a second time.

#include <algorithm>
#include <string>
#include <vector>

#include "Pop3TestSupport.h"
#include "store/MailOps.h"

namespace pop3test {
namespace {

// Collects the subjects of the folder's mails that are not in kMailDeleted state, sorted so that
// the checks below do not depend on the order listMail returns.
std::vector<std::string> liveSubjects(const std::shared_ptr<CFolder>& folder) {
  std::vector<std::string> subjects;
  for (const auto& [mailId, mail] : folder->listMail()) {
    if (mail->state() != kMailDeleted) subjects.push_back(mail->getEmailInfo(false)->subject);
  }
  std::sort(subjects.begin(), subjects.end());
  return subjects;
}

using storetest::mailOp;

TEST_F(Pop3Test, LocalMovesAndCopiesAreNotReceivedAgain) {
  for (const char* subject : {"eins", "zwei", "drei", "vier"}) deliver(subject);
  const int id = addPop3Account();
  auto inbox = inboxOf(id);
  ASSERT_TRUE(inbox);
  // Receives the four delivered mails, then waits until exactly four are listed and each has
  // reached kMailFileStored, so the moves below act on stored files.
  ASSERT_EQ(inbox->update(nullptr), 0);
  ASSERT_TRUE(storetest::eventually([&] {
    for (const auto& [mailId, mail] : inbox->listMail()) {
      if (mail->getEmailInfo(false)->done != kMailFileStored) return false;
    }
    return inbox->listMail().size() == 4;
  }));
  FolderOp create;
  create.operation = FolderOp::kCreate;
  create.name = "Ablage";
  ASSERT_EQ(manager().folderOperation(id, create), 0);
  const auto archive = manager().folderManagerOf(id)->folder(std::string("Ablage"));
  ASSERT_TRUE(archive);
  // Maps subject to mail id; this relies on the four subjects being distinct.
  std::map<std::string, int> idOf;
  for (const auto& [mailId, mail] : inbox->listMail()) idOf[mail->getEmailInfo(false)->subject] = mailId;

  // Operation 1, single and batched, takes mails out of the inbox, as the later checks show; the
  // batch leaves tagId 0 in each entry.
  EXPECT_EQ(manager().setEmailAttr(id, mailOp(1, idOf["eins"], inbox->id(), archive->id())), 0);
  std::vector<MailOp> batch{mailOp(1, idOf["zwei"], inbox->id(), archive->id()),
                            mailOp(1, idOf["drei"], inbox->id(), archive->id())};
  EXPECT_EQ(manager().batchMailOperation(id, batch), 0);
  EXPECT_EQ((std::vector<int>{batch[0].tagId, batch[1].tagId}), (std::vector<int>{0, 0}));
  // Operation 2 returns a positive value here, and "vier" ends up in both folders.
  EXPECT_GT(manager().setEmailAttr(id, mailOp(2, idOf["vier"], inbox->id(), archive->id())), 0);
  EXPECT_EQ(liveSubjects(inbox), (std::vector<std::string>{"vier"}));
  EXPECT_EQ(liveSubjects(archive), (std::vector<std::string>{"drei", "eins", "vier", "zwei"}));
  // Each archived mail must still read as plain text, so moved and copied mails have their files.
  for (const auto& [mailId, mail] : archive->listMail()) {
    std::string plain;
    EXPECT_EQ(archive->readPlainMessage(*mail->getEmailInfo(false), plain), 0);
  }

  // The server keeps every message; receiving again brings none of them back into the inbox.
  EXPECT_EQ(serverListing().size(), 4u);
  // A second receive must leave both folders exactly as they were.
  ASSERT_EQ(inbox->update(nullptr), 0);
  EXPECT_EQ(liveSubjects(inbox), (std::vector<std::string>{"vier"}));
  EXPECT_EQ(liveSubjects(archive), (std::vector<std::string>{"drei", "eins", "vier", "zwei"}));
}

}  // namespace
}  // namespace pop3test
