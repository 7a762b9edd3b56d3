// A second receive of a folder takes the running one over: its events reach the second callback,
// which is never reached after its request returned; the fetch status goes back to 0 on every way
// out of a receive.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "StoreTestSupport.h"
#include "protocol/ProtocolFactories.h"
#include "runtime/FileUtil.h"
#include "spamfilter/CSpamFilter.h"

namespace {

using storetest::eventually;
using storetest::StoreTest;

// What the scripted protocol does once FetchMsgList runs.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool secondGone = false;
  // How the receive ends: 0 returns, 1 throws, 2 resets the status itself (as the IMAP receiver
  // does after its header phase) and reports once more after the second request has returned.
  int ending = 0;
  int result = 0;
  CFolder* folder = nullptr;
  std::atomic<bool> running{false};
  std::atomic<int> seenBySecond{0};

  void waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, done);
  }
  void set(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

Script& script() {
  static Script* s = new Script;
  return *s;
}

class ScriptedProtocol : public storetest::TestProtocol {
 public:
  int FetchMsgList(int) override {
    Script& s = script();
    s.running = true;
    report("first");
    s.waitFor([&] { return s.release; });
    // Reports until the second request's callback has one, so the hand-over is seen, never raced.
    while (s.seenBySecond.load() == 0) {
      report("tick");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    report("second");
    if (s.ending == 1) throw std::runtime_error("the server went away");
    if (s.ending == 2) {
      s.folder->setFetchStatus(0, nullptr);
      s.waitFor([&] { return s.secondGone; });
      report("late");
    }
    return s.result;
  }

 private:
  void report(const char* text) {
    if (callback() == nullptr) return;
    ProgressEvent event(kProgressText, 0, 0);
    event.text = text;
    callback()->notify(event);
  }
};

// Counts what reaches it; its events are checked after the requests have returned.
class CountingCallback : public AbstractCallback {
 public:
  explicit CountingCallback(std::atomic<int>* seen = nullptr) : seen_(seen) {}
  void notify(const ProgressEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    texts.push_back(event.text);
    if (seen_ != nullptr) ++*seen_;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts;
  }

 private:
  std::atomic<int>* seen_;
  std::mutex mutex_;
  std::vector<std::string> texts;
};

class ReceiveTakeOverTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    protocol_factories::registerIncomeProtocol(2, [](const AccountRecord&) -> std::unique_ptr<IncomeProtocol> {
      return std::make_unique<ScriptedProtocol>();
    });
  }

  CFolderManager::FolderPtr inbox(int flag = kFolderInbox) {
    const int account = addAccount("user@example.com", 2);
    const int folderId = addFolder(account, flag == kFolderInbox ? "INBOX" : "Junk", flag);
    AccountManager& manager = start();
    CFolderManager::FolderPtr folder = manager.folderManagerOf(account)->folder(folderId);
    folder->waitFolderInit();
    Script& s = script();
    s.release = false;
    s.secondGone = false;
    s.running = false;
    s.seenBySecond = 0;
    s.folder = folder.get();
    return folder;
  }
};

TEST_F(ReceiveTakeOverTest, EventsReachTheSecondCallbackWhichIsNeverUsedAfterItsRequestReturned) {
  for (int ending : {0, 2}) {
    CFolderManager::FolderPtr folder = inbox();
    script().ending = ending;
    script().result = 7;
    CountingCallback first;
    int firstResult = -100;
    std::thread receive([&] { firstResult = folder->update(&first); });
    ASSERT_TRUE(eventually([] { return script().running.load(); }));
    EXPECT_EQ(folder->getFetchStatus(), 1);

    // A second request without a callback neither waits nor takes anything over.
    EXPECT_EQ(folder->update(nullptr), 0);

    int secondResult = -100;
    std::vector<std::string> secondTexts;
    std::thread takeOver([&] {
      auto second = std::make_unique<CountingCallback>(&script().seenBySecond);
      secondResult = folder->update(second.get());
      secondTexts = second->snapshot();
      second.reset();  // gone: ASan would see any later use
      script().set([] { script().secondGone = true; });
    });
    script().set([] { script().release = true; });
    takeOver.join();
    receive.join();

    EXPECT_EQ(secondResult, 0);
    EXPECT_EQ(firstResult, 7);
    EXPECT_EQ(folder->getFetchStatus(), 0);
    ASSERT_FALSE(secondTexts.empty());
    EXPECT_EQ(secondTexts.back(), "second");
    const std::vector<std::string> firstTexts = first.snapshot();
    ASSERT_FALSE(firstTexts.empty());
    EXPECT_EQ(firstTexts.front(), "first");
    for (const std::string& text : firstTexts) {
      EXPECT_NE(text, "second") << ending;
      EXPECT_NE(text, "late") << ending;
    }
  }
}

TEST_F(ReceiveTakeOverTest, StatusIsResetOnEveryWayOut) {
  CFolderManager::FolderPtr folder = inbox();
  for (int ending : {0, 1}) {
    for (int result : {0, -1, 5}) {
      script().set([&] {
        script().ending = ending;
        script().result = result;
        script().release = true;
        script().seenBySecond = 1;
      });
      const int got = folder->update(nullptr);
      EXPECT_EQ(folder->getFetchStatus(), 0) << ending << " " << result;
      EXPECT_EQ(got, ending == 1 ? -1 : result);
    }
  }
  // An account without a receiving protocol: -1, and no receive left marked as running.
  protocol_factories::registerIncomeProtocol(2, {});
  EXPECT_EQ(folder->update(nullptr), -1);
  EXPECT_EQ(folder->getFetchStatus(), 0);
}

TEST_F(ReceiveTakeOverTest, AReceiveOfTheJunkFolderSavesWhatTheFilterLearnt) {
  CSpamFilter::Settings settings;
  settings.readEnabled = [] { return 1; };
  settings.writeEnabled = [](int) { return 1; };
  settings.readThresholdIndex = [] { return 0; };
  CSpamFilter filter(work() / "spam_filter", settings);
  CFolder::useSpamFilter(&filter);
  MailRecord junk;
  junk.subject = "cheap pills";
  filter.learnSpam({&junk});
  const std::string counts = work() / "spam_filter/classify_data/spam.txt";
  ASSERT_FALSE(FileUtil::fileExists(counts));

  CFolderManager::FolderPtr folder = inbox(kFolderJunk);
  // Taken over: the second request saves too, once the first has ended.
  script().ending = 0;
  script().result = 0;
  CountingCallback first;
  std::thread receive([&] { folder->update(&first); });
  ASSERT_TRUE(eventually([] { return script().running.load(); }));
  std::thread takeOver([&] {
    CountingCallback second(&script().seenBySecond);
    EXPECT_EQ(folder->update(&second), 0);
    EXPECT_TRUE(FileUtil::fileExists(counts));
  });
  script().set([] { script().release = true; });
  takeOver.join();
  receive.join();
  EXPECT_TRUE(FileUtil::fileExists(counts));
  CFolder::useSpamFilter(nullptr);
}

}  // namespace
