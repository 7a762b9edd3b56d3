// The IMAP task queue on its own: merging and raising of equal tasks, the worker's waits, the cap on
// running tasks, retries and the idle stop. Tasks run through a test body instead of a server.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>

#include "ImapTestSupport.h"

namespace {

using storetest::eventually;

// Builds a queued task for the given uid with fixed account 1 and folder 3; tests that need the
// live account overwrite account_id, and the folder 3 default makes the first group test's task
// read as 3001.
std::unique_ptr<ImapTaskRecord> task(int uid, int priority = 10, int type = 0, int retry = 0) {
  auto made = std::make_unique<ImapTaskRecord>();
  made->uid = uid;
  made->priority = priority;
  made->task_type = type;
  made->retryNum = retry;
  made->account_id = 1;
  made->folder_id = 3;
  return made;
}

// Holds every task body until opened.
class Gate {
 public:
  // Counts the entry before blocking, so entered() shows that a body holds a worker slot; once
  // opened it returns 0, which the tests read as success.
  int run() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    open_.wait(lock, [this] { return opened_; });
    return 0;
  }
  // notify_all wakes every body blocked at once, and since opened_ stays true, any later run()
  // returns at once without waiting.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = true;
    open_.notify_all();
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool opened_ = false;
  int entered_ = 0;
};

// A 1 ms tick and wait unit make passes and retry waits take milliseconds, so a test's
// eventually() sees retries and the idle stop.
IMAPTaskQueue::Options fastOptions() {
  IMAPTaskQueue::Options options;
  options.tick = std::chrono::milliseconds(1);
  options.waitUnit = std::chrono::milliseconds(1);
  options.idleLimit = 30;
  return options;
}

class IMAPTaskQueueTest : public storetest::StoreTest {
 protected:
  int account(const std::string& email) { return addAccount(email, 2); }
};

// Without a live account the worker never picks: the queue's own order can be read.
TEST_F(IMAPTaskQueueTest, EqualTasksAreMergedAndRaisedWithTheirNeighbours) {
  // Positions hold uids 1 to queued at priority 10. For {40, 25, 15, 35} the test expects uid 25
  // at 72, positions 15 to 24 rising from 62 to 71, positions 26 to 35 falling from 71 to 62, and
  // the rest at 10. For {40, 30, 20, 0} only the positions before the raised one change.
  struct Case {
    int queued;
    int raisedPosition;
    int firstRaisedBefore, lastRaisedAfter;  // 1-based, 0 for none
  } cases[] = {{5, 3, 0, 0}, {40, 25, 15, 35}, {40, 21, 11, 31}, {40, 30, 20, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued * 100 + c.raisedPosition);
    // With a null manager the worker picks nothing, so the snapshot keeps every task in the order
    // addTask left it.
    IMAPTaskQueue queue(nullptr, 99, fastOptions());
    for (int uid = 1; uid <= c.queued; ++uid) queue.addTask(task(uid));
    queue.addTask(task(c.raisedPosition));  // a second body task of the synchronisation: no change
    // An equal task at the same priority was merged, so the count is still the number queued.
    ASSERT_EQ(queue.snapshot().size(), static_cast<std::size_t>(c.queued));
    queue.addTask(task(c.raisedPosition, 60));
    EXPECT_EQ(queue.proiLevel(), 1);
    // The priority the test expects for the raised task; each neighbour in range is expected one
    // lower per position away.
    const int raised = 60 + 11 + 1;
    const auto list = queue.snapshot();
    ASSERT_EQ(list.size(), static_cast<std::size_t>(c.queued));
    // Index p - 1 of the snapshot holds uid p, so the snapshot is in queued order.
    for (int p = 1; p <= c.queued; ++p) {
      const int distance = std::abs(p - c.raisedPosition);
      int expected = 10;
      if (p == c.raisedPosition) {
        expected = raised;
      } else if (c.firstRaisedBefore != 0 && p < c.raisedPosition && p >= c.firstRaisedBefore) {
        expected = raised - distance;
      } else if (c.lastRaisedAfter != 0 && p > c.raisedPosition && p <= c.lastRaisedAfter) {
        expected = raised - distance;
      }
      EXPECT_EQ(list[static_cast<std::size_t>(p - 1)].priority, expected) << "position " << p;
    }
  }
}

TEST_F(IMAPTaskQueueTest, ARunningTaskIsNotQueuedTwiceNorRaised) {
  Gate gate;
  auto options = fastOptions();
  options.execute = [&gate](ImapTaskRecord&) { return gate.run(); };
  const int id = account("run@example.test");
  AccountManager& manager = start();
  IMAPTaskQueue queue(&manager, id, options);
  queue.addTask(task(7));
  // Waiting until the body is entered makes sure uid 7 is running before it is asked for again at
  // priority 60.
  ASSERT_TRUE(eventually([&] { return gate.entered() == 1; }));
  queue.addTask(task(7, 60));
  const auto list = queue.snapshot();
  // The snapshot still has a single entry for uid 7, and its priority is kMovedPriority rather
  // than the 60 asked for.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].priority, IMAPTaskQueue::kMovedPriority);
  gate.open();
  EXPECT_TRUE(eventually([&] { return queue.snapshot().empty(); }));
}

// A receive asks again for the bodies it still lacks; one whose download is running then is not
// queued twice. When that run fails (its write met the disk the receive found freed), the body is
// downloaded once more; a run that stored it, a run nobody asked for again and other tasks are not
// repeated.
TEST_F(IMAPTaskQueueTest, ABodyDownloadAskedForWhileItRunsRunsAgainWhenThatRunFailed) {
  // Each case gives the task type, what the first run returns, whether the task is added again
  // while that run is blocked, and the total runs expected. For {0, -1, true, 2} a failed body
  // download that was asked for again runs once more. For {0, 0, true, 1} a stored one does not.
  // For {1, 19, true, 1} a type 1 task is not repeated.
  struct Case {
    int type;
    int firstResult;
    bool askedAgain;
    int runs;
  } cases[] = {{0, -1, true, 2}, {0, 19, true, 2}, {0, 0, true, 1}, {0, -1, false, 1}, {1, 19, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.firstResult) + " " + std::to_string(c.askedAgain));
    Gate gate;
    std::atomic<int> runs{0};
    auto options = fastOptions();
    // Only the first run blocks on the gate and returns the case's result; any later run succeeds
    // at once, so runs counts exactly the repeats.
    options.execute = [&](ImapTaskRecord&) {
      if (++runs > 1) return 0;
      gate.run();
      return c.firstResult;
    };
    const int id = account("again" + std::to_string(c.type) + std::to_string(c.firstResult) +
                           std::to_string(c.askedAgain) + "@example.test");
    AccountManager& manager = start();
    IMAPTaskQueue queue(&manager, id, options);
    queue.addTask(task(7, 10, c.type));
    ASSERT_TRUE(eventually([&] { return gate.entered() == 1; }));
    if (c.askedAgain) queue.addTask(task(7, 10, c.type));
    // Whether or not the task was added again, the queue shows one entry while it runs.
    ASSERT_EQ(queue.snapshot().size(), 1u);
    gate.open();
    // Waiting for running() to reach 0 as well lets a repeated run finish before runs is read.
    ASSERT_TRUE(eventually([&] { return queue.snapshot().empty() && queue.running() == 0; }));
    EXPECT_EQ(runs.load(), c.runs);
  }
}

TEST_F(IMAPTaskQueueTest, FourRunningTasksGrowTheWaitByDomainAndCapTheQueue) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own);
    Gate gate;
    auto options = fastOptions();
    options.ownMailDomain = "own.test";
    options.execute = [&gate](ImapTaskRecord&) { return gate.run(); };
    const int id = account(own ? "a@own.test" : "a@other.test");
    AccountManager& manager = start();
    IMAPTaskQueue queue(&manager, id, options);
    // Six tasks with four allowed to run: the gate holds four, and two stay queued.
    for (int uid = 1; uid <= 6; ++uid) queue.addTask(task(uid));
    ASSERT_TRUE(eventually([&] { return gate.entered() == 4; }));
    // The worker keeps passing, but no fifth task starts while four run.
    const long passes = queue.passes();
    // More than 20 further passes while entered() stays 4 show that the worker is looping yet does
    // not start a fifth task.
    ASSERT_TRUE(eventually([&] { return queue.passes() > passes + 20; }));
    EXPECT_EQ(gate.entered(), 4);
    EXPECT_EQ(queue.running(), 4);
    // The test expects 6 wait units for an address in ownMailDomain and 4 for any other domain.
    EXPECT_EQ(queue.timeoutUnits(), own ? 6 : 4);
    gate.open();
    EXPECT_TRUE(eventually([&] { return queue.snapshot().empty(); }));
    EXPECT_EQ(queue.taskCount(), 6);
    EXPECT_LE(queue.freeMax(), 3);
  }
}

// A run of many tasks does not make a thread for each: they share as many threads as may run at once.
TEST_F(IMAPTaskQueueTest, TasksRunOnAFixedSetOfThreadsAsManyAsMayRunAtOnce) {
  std::mutex mutex;
  std::set<long> threads;
  std::atomic<int> ran{0};
  auto options = fastOptions();
  options.execute = [&](ImapTaskRecord&) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The kernel thread id, so distinct OS threads are counted even when they are reused between
      // tasks.
      threads.insert(::syscall(SYS_gettid));
    }
    ++ran;
    return 0;
  };
  const int id = account("threads@example.test");
  AccountManager& manager = start();
  IMAPTaskQueue queue(&manager, id, options);
  constexpr int kTasks = 40;
  for (int uid = 1; uid <= kTasks; ++uid) queue.addTask(task(uid));
  ASSERT_TRUE(eventually([&] { return ran.load() == kTasks && queue.snapshot().empty(); }));
  std::lock_guard<std::mutex> lock(mutex);
  // maxRunning keeps its default here; 40 tasks must have run on no more threads than that.
  EXPECT_LE(threads.size(), static_cast<std::size_t>(options.maxRunning));
}

TEST_F(IMAPTaskQueueTest, FailedTasksRetryAfterGrowingWaitsThenGoAndTheWorkerStopsWhenIdle) {
  std::mutex mutex;
  std::vector<long> runs;
  IMAPTaskQueue* self = nullptr;
  auto options = fastOptions();
  // Every run fails with 19 and records the worker's pass count at that moment, so the gaps
  // between runs measure the retry waits.
  options.execute = [&](ImapTaskRecord&) {
    std::lock_guard<std::mutex> lock(mutex);
    runs.push_back(self->passes());
    return 19;
  };
  const int id = account("retry@example.test");
  AccountManager& manager = start();
  IMAPTaskQueue queue(&manager, id, options);
  // Assigned before the first addTask, so execute only runs once self points at the queue.
  self = &queue;
  queue.addTask(task(5, 10, 0, 2));
  ASSERT_TRUE(eventually([&] { return queue.snapshot().empty(); }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Two retries give three runs. The second gap must be at least twice retryStepPasses, which
    // shows the wait grows.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_GE(runs[1] - runs[0], options.retryStepPasses);
    EXPECT_GE(runs[2] - runs[1], 2 * options.retryStepPasses);
  }
  EXPECT_EQ(queue.failCount(), 3);
  // After the last failure the queue is empty, and the worker stops once it has been idle long
  // enough.
  EXPECT_TRUE(eventually([&] { return !queue.working(); }));
  // The next task starts the worker again.
  queue.addTask(task(6));
  EXPECT_TRUE(eventually([&] { return queue.taskCount() == 1 && queue.snapshot().empty(); }));
}

TEST_F(IMAPTaskQueueTest, AMarkOutlivesItsRetriesWhileTheServerCannotBeReachedAndOtherTasksDoNot) {
  struct Case {
    int type;
    bool waitsForTheServer;
  };
  // Types 1 and 9 are expected to survive connection errors past their retries; types 0, 2 and 6
  // are expected to give up after them.
  const Case cases[] = {{1, true}, {9, true}, {0, false}, {2, false}, {6, false}};
  constexpr int kRetries = 2;
  // Five runs against three allowed by two retries: reaching it proves the retries were not spent.
  constexpr int kRunsWhileAway = kRetries + 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::atomic<int> runs{0};
    std::atomic<bool> reachable{false};
    auto options = fastOptions();
    options.execute = [&](ImapTaskRecord&) {
      ++runs;
      return reachable ? 0 : static_cast<int>(mailcore::ErrorConnection);
    };
    const int id = account("away" + std::to_string(c.type) + "@example.test");
    AccountManager& manager = start();
    IMAPTaskQueue queue(&manager, id, options);
    auto queued = task(5, 10, c.type, kRetries);
    queued->account_id = id;
    queue.addTask(std::move(queued));
    if (c.waitsForTheServer) {
      ASSERT_TRUE(eventually([&] { return runs >= kRunsWhileAway; }));
      const auto left = queue.snapshot();
      ASSERT_EQ(left.size(), 1u);
      // The connection failures left retryNum at 2, so the retries are still unspent once the
      // server can be reached again.
      EXPECT_EQ(left[0].retryNum, kRetries);
      reachable = true;
      // After this call the next run succeeds and removes the task.
      queue.serverReachable();
    }
    ASSERT_TRUE(eventually([&] { return queue.snapshot().empty(); }));
    // A task that gave up ran at most kRetries + 1 times, which is three.
    EXPECT_EQ(runs.load() > kRetries + 1, c.waitsForTheServer) << runs.load();
    // getAllImapTask fills the list with heap rows that the caller deletes.
    std::list<ImapTaskRecord*> rows;
    db().getAllImapTask(id, rows);
    EXPECT_TRUE(rows.empty());
    for (ImapTaskRecord* row : rows) delete row;
  }
}

TEST_F(IMAPTaskQueueTest, BodyDownloadsOfOneFolderArePickedTogetherInPickOrder) {
  Gate gate;
  std::mutex mutex;
  std::vector<std::vector<int>> groups;
  std::vector<int> singles;
  auto options = fastOptions();
  // With one running task at a time, the first body holds the worker, and everything added
  // meanwhile is queued before any pick.
  options.maxRunning = 1;
  options.execute = [&](ImapTaskRecord& t) {
    std::lock_guard<std::mutex> lock(mutex);
    // Encodes type, folder and uid in one number, so the mark at uid 70 in folder 3 reads as
    // 13070.
    singles.push_back(t.task_type * 10000 + t.folder_id * 1000 + t.uid);
    return 0;
  };
  options.executeGroup = [&](const std::vector<ImapTaskRecord*>& tasks) {
    std::vector<int> ids;
    for (const ImapTaskRecord* t : tasks) ids.push_back(t->folder_id * 1000 + t->uid);
    {
      std::lock_guard<std::mutex> lock(mutex);
      groups.push_back(ids);
    }
    // Only the first group, uid 1 of folder 3, blocks, so the later tasks are all queued before
    // the next pick.
    if (ids.front() == 3001) gate.run();
    return std::vector<int>(tasks.size(), 0);
  };
  const int id = account("group@example.test");
  AccountManager& manager = start();
  IMAPTaskQueue queue(&manager, id, options);
  auto inFolder = [&](int uid, int folder, int type = 0) {
    auto made = task(uid, 10, type);
    made->account_id = id;
    made->folder_id = folder;
    return made;
  };
  queue.addTask(inFolder(1, 3));
  ASSERT_TRUE(eventually([&] { return gate.entered() == 1; }));
  // More than one group's worth after the mark: the first group takes the most one may hold.
  constexpr int kLast = 70 + static_cast<int>(ImapProtocol::kQueueGroupMails) + 10;
  for (int uid = 2; uid <= kLast; ++uid) {
    if (uid != 70) queue.addTask(inFolder(uid, 3));
  }
  // The type 1 task at uid 70 runs alone through execute and splits folder 3's downloads into two
  // runs.
  queue.addTask(inFolder(70, 3, 1));  // a mark between the downloads
  queue.addTask(inFolder(1, 4));
  queue.addTask(inFolder(2, 4));
  gate.open();
  ASSERT_TRUE(eventually([&] { return queue.snapshot().empty(); }));
  auto run = [](int folder, int from, int to) {
    std::vector<int> ids;
    for (int uid = from; uid >= to; --uid) ids.push_back(folder * 1000 + uid);
    return ids;
  };
  std::lock_guard<std::mutex> lock(mutex);
  // firstGroupEnd is kLast - G + 1, which is 81. The groups are then kLast down to 81, 80 down to
  // 71, 69 down to 2 and folder 4's uids 2 and 1, each picked from the highest uid down.
  const int firstGroupEnd = kLast - static_cast<int>(ImapProtocol::kQueueGroupMails) + 1;
  const std::vector<std::vector<int>> expected{
      {3001}, run(3, kLast, firstGroupEnd), run(3, firstGroupEnd - 1, 71), run(3, 69, 2), run(4, 2, 1)};
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(singles, std::vector<int>{13070});
  // uids 1 to kLast in folder 3, the mark included, plus the two tasks of folder 4.
  EXPECT_EQ(queue.taskCount(), kLast + 2);
  // A group's timer line names its first task; the size of the group has a line of its own.
  const std::string log = imaptest::loggedText();
  const std::string timed = "IMAPTaskManager work taskType=0 accountId=" + std::to_string(id) +
                            " folderId=3 emailId=0 uid=" + std::to_string(kLast) + " retyrNum=0()\t";
  EXPECT_NE(log.find(timed), std::string::npos) << timed;
  const std::string size = "IMAPTaskManager work group tasks=" + std::to_string(ImapProtocol::kQueueGroupMails) + "\t";
  EXPECT_NE(log.find(size), std::string::npos) << size;
}

TEST_F(IMAPTaskQueueTest, AStoredTaskKeepsItsSpentRetriesInItsRow) {
  constexpr int kDeleteTask = 6;
  Gate gate;
  std::atomic<int> runs{0};
  auto options = fastOptions();
  // The first run fails with 19 and uses one retry; the second blocks, so the stored row can be
  // read while that retry is spent.
  options.execute = [&](ImapTaskRecord&) { return ++runs == 1 ? 19 : gate.run(); };
  const int id = account("spent@example.test");
  AccountManager& manager = start();
  IMAPTaskQueue queue(&manager, id, options);
  auto deletion = task(7, 10, kDeleteTask, 3);
  deletion->account_id = id;
  queue.addTask(std::move(deletion));
  ASSERT_TRUE(eventually([&] { return gate.entered() == 1; }));
  std::list<ImapTaskRecord*> rows;
  db().getAllImapTask(id, rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front()->retryNum, 2);  // a restart now gives it the two retries it has left
  for (ImapTaskRecord* row : rows) delete row;
  gate.open();
  ASSERT_TRUE(eventually([&] { return queue.snapshot().empty(); }));
  db().getAllImapTask(id, rows);
  EXPECT_TRUE(rows.empty());
}

TEST_F(IMAPTaskQueueTest, StoredTasksWithTheirFolderNamesComeBackAfterARestart) {
  const int id = account("stored@example.test");
  {
    AccountManager& manager = start();
    // With a null manager this queue's worker picks nothing; the block only starts and ends an
    // account manager before the row is written.
    IMAPTaskQueue queue(nullptr, id, fastOptions());
    (void)manager;
  }
  ImapTaskRecord row;
  row.task_type = 8;
  row.priority = 10;
  row.retryNum = 0;
  row.account_id = id;
  row.folder_id = 0;
  // The folder travels in ext, since folder_id is 0, and it holds a non-ASCII name that must come
  // back unchanged.
  row.ext = "Entwürfe";
  ASSERT_EQ(db().addImapTask(row), 1);
  std::mutex mutex;
  std::vector<std::string> seen;
  auto options = fastOptions();
  options.execute = [&](ImapTaskRecord& t) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(t.ext);
    return 0;
  };
  AccountManager& manager = start();
  IMAPTaskQueue queue(&manager, id, options);
  // Loads the stored rows into the queue; without this call the row written above would not run.
  queue.accountLoaded();
  ASSERT_TRUE(eventually([&] { return queue.snapshot().empty(); }));
  std::lock_guard<std::mutex> lock(mutex);
  // The executed task carries the stored folder name byte for byte, and its row is deleted once it
  // succeeds.
  EXPECT_EQ(seen, std::vector<std::string>{"Entwürfe"});
  std::list<ImapTaskRecord*> left;
  db().getAllImapTask(id, left);
  EXPECT_TRUE(left.empty());
}

}  // namespace
