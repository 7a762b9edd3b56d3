// A view of the special account listed and reloaded while the folder that owns its mails stores,
// reads and removes them.
#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "StoreTestSupport.h"
#include "store/CSearchFolder.h"

namespace {

using storetest::StoreTest;

// The account id handed to folderManagerOf to reach the manager that holds the "unread" view;
// unlike the other ids in this test, it is not one returned by addAccount.
constexpr int kSpecial = 1;

class SearchFolderThreadsTest : public StoreTest {};

TEST_F(SearchFolderThreadsTest, ListingAndReloadingWhileTheOwningFolderChanges) {
  const int account = addAccount("alice@example.com", 2);
  const int work = addFolder(account, "Work", 0);
  for (int i = 0; i < 20; ++i) addMail(account, work, "old" + std::to_string(i), 4, 0);
  AccountManager& manager = start();
  // Listed at once: the owning folder may still be loading its index.
  auto unread = std::dynamic_pointer_cast<CSearchFolder>(manager.folderManagerOf(kSpecial)->folder("unread"));
  ASSERT_TRUE(unread);
  // Queried right after start, the view must already show all twenty seeded mails.
  EXPECT_EQ(unread->listMail(5, 5).size(), 20u);
  CFolderManager::FolderPtr folder = manager.folderManagerOf(account)->folder(work);

  std::atomic<bool> stop{false};
  std::atomic<int> listings{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Three readers; only thread 0 also reloads the view with update, so listings run both during
    // a reload and without one.
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        if (t == 0) unread->update(nullptr);
        for (const auto& [id, mail] : unread->listMail()) {
          // Each key must be its mail's own id and each mail must belong to Work, checked while
          // the main thread adds to and deletes from that folder.
          if (static_cast<int>(id) != mail->id()) ADD_FAILURE() << "listed under another id";
          if (mail->getEmailInfo(false)->folder_id != work) ADD_FAILURE() << "foreign mail";
        }
        // Looks up by id mails that were just listed. One may be deleted in between, so the result
        // goes unchecked; the point is only that the lookup runs at the same time as the changes.
        for (const auto& mail : unread->listMail(10, 0)) unread->getMailById(static_cast<unsigned>(mail->id()));
        ++listings;
      }
    });
  }
  const int rounds = testsupport::scaled(40);
  for (int i = 0; i < rounds; ++i) {
    MailRecord record;
    record.subject = "new " + std::to_string(i);
    record.date = "2024-02-01 10:00:00";
    const CFolder::MailPtr made = folder->saveMailData(record, "new" + std::to_string(i), 4);
    ASSERT_TRUE(made);
    // Every third new mail gets flag 0 set to 1 and every fourth is deleted with its data, so some
    // rounds do both: i = 0 and i = 12 are flagged and deleted.
    if (i % 3 == 0) made->storeFlag(0, 1);
    if (i % 4 == 0) folder->deleteMailWithData(static_cast<unsigned>(made->id()), true);
  }
  // The readers must finish more than three passes before they stop, so some listings overlapped
  // the changes.
  ASSERT_TRUE(storetest::eventually([&] { return listings.load() > 3; }));
  stop = true;
  for (std::thread& t : readers) t.join();

  // Settled: the view shows exactly the folder's unread mails.
  ASSERT_EQ(unread->update(nullptr), 0);
  std::set<int> expected;
  // The expected set is built from the folder itself: mails not marked deleted whose isread is 0.
  for (const auto& [id, mail] : folder->listMail()) {
    if (mail->state() != kMailDeleted && mail->getEmailInfo(false)->isread == 0) expected.insert(mail->id());
  }
  std::set<int> listed;
  for (const auto& mail : unread->listMail(1, 0)) listed.insert(mail->id());
  EXPECT_EQ(listed, expected);
  // More than the twenty seeded mails, so some of the mails made during the run reached the view.
  EXPECT_GT(listed.size(), 20u);
}

}  // namespace
