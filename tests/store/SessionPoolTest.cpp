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

// Counts the settings refreshes it got (the test's own thread only).
class RefreshCountingProtocol : public storetest::TestProtocol {
 public:
  void updateSession() override { ++refreshes; }
  int refreshes = 0;
};

int refreshesOf(IncomeProtocol* session) { return static_cast<RefreshCountingProtocol*>(session)->refreshes; }

// A save of the account's settings while a server call runs on a session must not reconnect that
// session under the call: it gets the settings once given back, and is lent to no one before.
TEST_F(SessionPoolTest, ASessionInUseGetsTheNewSettingsOnceGivenBack) {
  for (const int kind : {2, 1}) {
    SCOPED_TRACE(kind == 2 ? "IMAP" : "POP3");
    protocol_factories::registerIncomeProtocol(kind, [](const AccountRecord&) -> std::unique_ptr<IncomeProtocol> {
      return std::make_unique<RefreshCountingProtocol>();
    });
    auto pool = poolFor(kind);
    IncomeProtocol* held = pool->getSession(0);
    IncomeProtocol* free = pool->getSession(7);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(free, nullptr);
    pool->releaseSession(free, 7);

    pool->refreshSessions();
    EXPECT_EQ(refreshesOf(free), 1);
    EXPECT_EQ(refreshesOf(held), 0) << "refreshed under its holder's call";
    IncomeProtocol* another = pool->getSession(0);
    EXPECT_NE(another, held) << "a session waiting for its refresh is lent";
    pool->releaseSession(another, 0);
    pool->releaseSession(held, 0);
    EXPECT_EQ(refreshesOf(held), 1);

    pool->refreshSessions();
    EXPECT_EQ(refreshesOf(held), 2);
    EXPECT_EQ(refreshesOf(free), 2);
  }
}

TEST_F(SessionPoolTest, DestroyingThePoolDeletesItsSessions) {
  auto pool = poolFor(2);
  pool->getSession(0);
  pool->getSession(0);
  pool.reset();
  EXPECT_EQ(protocolLog().deleted.load(), 2);
}

}  // namespace
