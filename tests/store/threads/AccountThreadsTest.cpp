// Account look-ups and the hidden local account while other threads add accounts.
#include <algorithm>
#include <atomic>
#include <thread>

#include "StoreTestSupport.h"

namespace {

using storetest::StoreTest;

// Only the shared store fixture; no setup of its own.
class AccountThreadsTest : public StoreTest {};

// Eight readers walk the account list while the main thread appends twenty accounts.
// getAccountById must return the very pointer the list holds, so records may not move as the list
// grows.
TEST_F(AccountThreadsTest, LookupsFromEightThreadsWhileAccountsAreAppended) {
  AccountManager& manager = start();
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        for (AccountRecord* record : manager.getAccounts()) {
          if (manager.getAccountById(record->id) != record) ADD_FAILURE() << "a record moved";
          seen += record->email.empty() ? 0 : 1;
        }
        manager.isAccountExist(-1, "x" + std::to_string(t) + "@example.com");
        manager.hasUsableAccount();
        manager.findLocalAccount();
      }
    });
  }
  // Pointers kept during the appends are read only after the readers have joined, and must still
  // hold the emails given.
  std::vector<AccountRecord*> appended;
  for (int i = 0; i < 20; ++i) {
    AccountRecord record;
    record.email = "new" + std::to_string(i) + "@example.com";
    record.income_server = 1;
    const int id = manager.appendAccount(record);
    ASSERT_GT(id, 0);
    appended.push_back(manager.getAccountById(id));
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  for (std::size_t i = 0; i < appended.size(); ++i) {
    EXPECT_EQ(appended[i]->email, "new" + std::to_string(i) + "@example.com");
  }
  // The twenty appended accounts plus the one already present after start.
  EXPECT_EQ(manager.getAccounts().size(), 21u);
  EXPECT_GT(seen.load(), 0);
}

// Four threads call getSysTmpFolder at once: all must see the same positive id, and exactly one
// hidden account (isshow 0) may exist afterwards.
TEST_F(AccountThreadsTest, ConcurrentFirstCallsMakeOneAccount) {
  AccountManager& manager = start();
  std::vector<std::thread> callers;
  std::vector<int> ids(4);
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { ids[i] = manager.getSysTmpFolder().id; });
  for (std::thread& t : callers) t.join();
  EXPECT_GT(ids[0], 0);
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [&](int id) { return id == ids[0]; }));
  int hidden = 0;
  for (AccountRecord* record : manager.getAccounts()) hidden += record->isshow == 0 ? 1 : 0;
  EXPECT_EQ(hidden, 1);
}

}  // namespace
