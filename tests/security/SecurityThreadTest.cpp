// Threads meeting in the bridge: mail files written and read while key entries change and the
// set-up logs entries in.
#include <atomic>
#include <thread>
#include <vector>

#include "security/SecurityTestSupport.h"

namespace securitytest {
namespace {

using SecurityThreadTest = SecurityTest;

TEST_F(SecurityThreadTest, MailFilesWhileKeyEntriesChange) {
  startKeyServer();
  ASSERT_EQ(0, SecurityTool::init_engine());
  enrol(kAlice);
  // The entry is set and logged in before the threads start, so every write for Alice has a key.
  ASSERT_EQ(0, SecurityTool::setKeyEntry(kAlice, pinOf(kAlice), SecurityTool::newLocalStoreKey(kAlice)));
  ASSERT_EQ(0, SecurityTool::init_engine());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use Alice's key and odd threads the built-in account.
      const std::string account = t % 2 == 0 ? std::string(kAlice) : std::string("BUILTIN_SPECIAL_ACCOUNT_0");
      const std::string file = path("thread-" + std::to_string(t));
      // Each thread has its own file and a length of 10000 + t, so a mix-up shows as a mismatch.
      const std::string text(10000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 40; ++i) {
        std::string clear;
        if (SecurityTool::SM4CryptEncryptToFile(text.data(), text.size(), account, file) != 1 ||
            SecurityTool::SM4CryptDecryptFile(account, file, clear) != 1 || clear != text) {
          ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop && i < 200; ++i) {
      // Entries for Bob with a key that is not valid change the entry table while the mail threads
      // run; the results are not checked.
      SecurityTool::setKeyEntry(kBob, "pin-" + std::to_string(i), "not a key");
      SecurityTool::isKeyReady(kBob);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop && i < 20; ++i) SecurityTool::init_engine();
  });
  // The mail threads are joined first; stop then ends the two churn threads early if they are
  // still running.
  for (std::size_t i = 0; i < 4; ++i) threads[i].join();
  stop = true;
  for (std::size_t i = 4; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
}  // namespace securitytest
