// Lending rules of the session pool.
#include "StoreTestSupport.h"
#include "store/SessionPool.h"

namespace {

using storetest::protocolLog;
using storetest::StoreTest;

class SessionPoolTest : public StoreTest {
 protected:
  // A pool of its own over a started manager holding the account.
  std::unique_ptr<SessionPool> poolFor(int incomeServer) {
    const int id = addAccount("user" + std::to_string(incomeServer) + "@example.com", incomeServer);
    AccountManager& manager = start();
    return std::make_unique<SessionPool>(&manager, id);
  }

  // Releases that name no known session, only to move the clean-up counter.
  static void releaseUnknown(SessionPool& pool, int times) {
    for (int i = 0; i < times; ++i) pool.releaseSession(nullptr, 999);
  }
};

TEST_F(SessionPoolTest, ImapGivesEachUserItsOwnSessionAndReusesFreeOnes) {
  auto pool = poolFor(2);
  IncomeProtocol* first = pool->getSession(0);
  IncomeProtocol* second = pool->getSession(0);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  pool->releaseSession(second, 0);
  pool->releaseSession(first, 0);
  EXPECT_EQ(pool->getSession(0), first);
  EXPECT_EQ(pool->getSession(0), second);
  EXPECT_NE(pool->getSession(1), first) << "another key has sessions of its own";
  EXPECT_EQ(protocolLog().made.load(), 3);
}

TEST_F(SessionPoolTest, TwentiethReleaseDeletesEveryFreeSession) {
  auto pool = poolFor(2);
  IncomeProtocol* a = pool->getSession(0);
  IncomeProtocol* b = pool->getSession(7);
  IncomeProtocol* held = pool->getSession(7);
  pool->releaseSession(a, 0);
  pool->releaseSession(b, 7);
  releaseUnknown(*pool, 17);
  EXPECT_EQ(protocolLog().deleted.load(), 0);
  pool->releaseSession(a, 0);  // already free: counts all the same, as the 20th
  EXPECT_EQ(protocolLog().deleted.load(), 2);
  EXPECT_NE(pool->getSession(0), nullptr);
  EXPECT_EQ(protocolLog().made.load(), 4) << "a new session after the clean-up";
  pool->releaseSession(held, 7);
}

TEST_F(SessionPoolTest, SharedSessionLivesUntilItsLastHolderGaveItBack) {
  auto pool = poolFor(1);
  IncomeProtocol* first = pool->getSession(0);
  IncomeProtocol* second = pool->getSession(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  pool->releaseSession(first, 0);
  releaseUnknown(*pool, 19);
  EXPECT_EQ(protocolLog().deleted.load(), 0) << "the second holder still uses it";
  pool->releaseSession(second, 0);
  releaseUnknown(*pool, 19);
  EXPECT_EQ(protocolLog().deleted.load(), 1);
  EXPECT_EQ(protocolLog().made.load(), 1);
}

TEST_F(SessionPoolTest, AccountWithoutReceivingProtocolGetsNone) {
  const int special = 1;
  AccountManager& manager = start();
  SessionPool pool(&manager, special);
  EXPECT_EQ(pool.getSession(0), nullptr);
  protocol_factories::registerIncomeProtocol(2, {});
  const int imap = manager.appendAccount([] {
    AccountRecord record;
    record.email = "imap@example.com";
    record.income_server = 2;
    return record;
  }());
  SessionPool unregistered(&manager, imap);
  EXPECT_EQ(unregistered.getSession(0), nullptr) << "no transport registered: no protocol";
}

TEST_F(SessionPoolTest, DestroyingThePoolDeletesItsSessions) {
  auto pool = poolFor(2);
  pool->getSession(0);
  pool->getSession(0);
  pool.reset();
  EXPECT_EQ(protocolLog().deleted.load(), 2);
}

}  // namespace
