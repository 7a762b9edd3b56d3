// The session pool lent from many threads at once.
#include <atomic>
#include <map>
#include <thread>

#include "StoreTestSupport.h"
#include "store/SessionPool.h"

namespace {

using storetest::protocolLog;
using storetest::StoreTest;

class SessionPoolThreadsTest : public StoreTest {};

TEST_F(SessionPoolThreadsTest, ImapSessionsAreNeverLentTwiceAndSharedOnesNeverDieInUse) {
  const int imap = addAccount("imap@example.com", 2);
  const int pop3 = addAccount("pop@example.com", 1);
  AccountManager& manager = start();
  SessionPool imapPool(&manager, imap);
  SessionPool pop3Pool(&manager, pop3);
  std::mutex usersMutex;
  std::map<IncomeProtocol*, int> users;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Keys 0, 1 and 2 take turns, so eight threads compete for the first pool's sessions under
        // three keys.
        const SessionPool::Key key = static_cast<SessionPool::Key>(i % 3);
        IncomeProtocol* session = imapPool.getSession(key);
        {
          std::lock_guard<std::mutex> lock(usersMutex);
          // A count above one means two threads hold the same session at once.
          if (++users[session] != 1) ++failures;
        }
        session->getLastResponse();
        {
          std::lock_guard<std::mutex> lock(usersMutex);
          // The count drops before the release, so the next thread to get this session is not
          // counted as a second holder.
          --users[session];
        }
        imapPool.releaseSession(session, key);

        // Every thread borrows the second pool's session under key 0. No exclusive use is counted
        // here, only that the session stays usable while borrowed.
        IncomeProtocol* shared = pop3Pool.getSession(0);
        shared->getLastResponse();  // a deleted session would be a use after free here
        pop3Pool.releaseSession(shared, 0);
        (void)t;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The counter of the support log shows that at least two sessions were made over the run.
  EXPECT_GE(protocolLog().made.load(), 2);
}

}  // namespace
