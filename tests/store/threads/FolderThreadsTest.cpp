// One folder used from several threads at once: listings, flag sync, deletions and record drops.
#include <atomic>
#include <thread>

#include "StoreTestSupport.h"

namespace {

using storetest::StoreTest;

class FolderThreadsTest : public StoreTest {};

TEST_F(FolderThreadsTest, ListingFlagSyncDeletionAndDropsTogether) {
  const int account = addAccount("user@example.com", 2);
  const int folderId = addFolder(account, "INBOX", 16);
  constexpr int kMails = 300;
  std::vector<int> ids;
  for (int i = 1; i <= kMails; ++i)
    ids.push_back(addMail(account, folderId, std::to_string(i), 4, i % 2, "2024-01-01 10:00:00", i % 2));
  AccountManager& manager = start();
  CFolderManager::FolderPtr folder = manager.folderManagerOf(account)->folder(folderId);
  folder->waitFolderInit();
  std::map<std::string, std::uint32_t> serverUids;
  for (int i = 1; i <= kMails; ++i) serverUids[std::to_string(i)] = static_cast<std::uint32_t>(i);
  folder->setServerUids(serverUids);

  std::atomic<bool> stop{false};
  std::atomic<int> listed{0};
  std::vector<std::thread> threads;
  // Listings that read every record of their page while others change or drop them.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        for (const CFolder::MailPtr& mail : folder->listMail(50, 0)) {
          const CMail::Record record = mail->getEmailInfo(false);
          listed += record->subject.empty() ? 0 : 1;
        }
      }
    });
  }
  // Server flag sync over the whole folder.
  threads.emplace_back([&] {
    for (int round = 0; round < 5 && !stop.load(); ++round) {
      std::vector<std::pair<std::string, int>> listed;
      // The server's changes and the user's (below) meet different mails: a user's change made
      // between a sync's memory change and its batch write would be overwritten in the row.
      for (int i = 1; i <= kMails / 2; ++i) listed.emplace_back(std::to_string(i), (i + round) % 2 == 0 ? 5 : 0);
      folder->updateFlags(folder->changedServerFlags(listed));
    }
  });
  // Local flag changes and tombstones.
  threads.emplace_back([&] {
    for (int i = kMails / 2; i < kMails && !stop.load(); i += 3) {
      if (CFolder::MailPtr mail = folder->getMailById(ids[i])) {
        mail->storeFlag(i % 2, 1);
        mail->storeFlag(0, 0x10000);
      }
    }
  });
  // Removal of mails from the indexes while they are listed.
  threads.emplace_back([&] {
    for (int i = kMails - 1; i >= 0 && !stop.load(); i -= 2) {
      if (CFolder::MailPtr mail = folder->getMailById(ids[i])) {
        const CMail::Record record = mail->getEmailInfo(false);
        folder->removeMailObject(ids[i], mail, record->uid, record->cuid);
      }
    }
  });
  threads[3].join();
  threads[4].join();
  threads[5].join();
  stop = true;
  for (int t = 0; t < 3; ++t) threads[t].join();

  EXPECT_GT(listed.load(), 0);
  EXPECT_EQ(folder->mailCount(), kMails / 2);
  // The counts still describe what the folder holds.
  int unread = 0;
  for (const auto& [id, mail] : folder->listMail()) {
    mail->dropRecord();  // what the rows say
    unread += mail->getEmailInfo(false)->isread == 0 ? 1 : 0;
  }
  EXPECT_EQ(folder->folderInfo().totalcount, kMails / 2);
  EXPECT_EQ(folder->folderInfo().unreadcount, unread);
}

}  // namespace
