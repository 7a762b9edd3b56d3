#pragma once
// The background task queue of one IMAP account: body downloads and the server work the store
// queues, picked by priority by one worker thread and run on a fixed set of task threads, each with
// a pooled ImapProtocol. Tasks other than body downloads are kept in main.db until they are done, so they
// survive a restart.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database/DBRecords.h"
#include "protocol/IMAPTaskManager.h"

class AccountManager;
class CFolder;
class DBManager;
class ImapProtocol;

// A fixed set of threads that run posted jobs, made as they are first needed (at most `size`); the
// jobs posted before its end still run, then the threads are joined.
class TaskRunners {
 public:
  explicit TaskRunners(int size) : size_(size < 1 ? 1 : static_cast<std::size_t>(size)) {}
  ~TaskRunners();
  TaskRunners(const TaskRunners&) = delete;
  TaskRunners& operator=(const TaskRunners&) = delete;
  void post(std::function<void()> job);

 private:
  void run();

  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::vector<std::thread> threads_;        // guarded by mutex_
  std::size_t idle_ = 0;                    // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
};

class IMAPTaskQueue : public IMAPTaskManager {
 public:
  struct Options {
    // The service's own mail domain: its accounts wait longer for a slow task.
    std::string ownMailDomain;
    // One idle pass of the worker, and how many idle passes end it.
    std::chrono::milliseconds tick{1000};
    int idleLimit = 60;
    // The unit of the worker's wait for one task (3 to 9 of them).
    std::chrono::milliseconds waitUnit{1000};
    // Tasks running at once; the server refuses a user's connections beyond its own limit.
    int maxRunning = 4;
    // Idle passes a failed task waits before its n-th retry: n times this, below the idle limit.
    int retryStepPasses = 5;
    // Runs one task in place of the server operation (tests of the queue itself).
    std::function<int(ImapTaskRecord&)> execute;
    // Runs the body downloads of one folder picked together (tests of the queue itself): a result
    // per task, in their order. With `execute` alone, body downloads are picked one by one.
    std::function<std::vector<int>(const std::vector<ImapTaskRecord*>&)> executeGroup;
  };

  static constexpr int kRunningPriority = -99999;
  static constexpr int kMovedPriority = -100000;

  IMAPTaskQueue(AccountManager* accounts, int accountId, Options options);
  ~IMAPTaskQueue() override;

  void addTask(std::unique_ptr<ImapTaskRecord> task) override;
  void stopWork() override;
  void dropFolderTasks(int folderId) override;
  void accountLoaded() override;
  std::unordered_set<int> flagTaskMails(int folderId) override;
  void serverReachable() override;

  // The stop request: no new task is picked, the running ones end, then the pool goes.
  void requestStop();
  // Starts the worker for the tasks loaded from main.db (none to start for an empty queue).
  void startIfPending();

  int execTask(ImapTaskRecord& task);
  ImapProtocol* takeProtocol();
  void releaseProtocol(ImapProtocol* protocol);
  void destroyProtocols();

  // What the tests look at.
  struct Snapshot {
    int type, priority, retryNum, folderId, emailId, uid;
    std::string ext;
  };
  std::vector<Snapshot> snapshot();
  bool working();
  int running() const { return m_running.load(); }
  int timeoutUnits();
  int freeMax() const { return m_freeMax.load(); }
  int taskCount() const { return m_taskCount.load(); }
  int failCount() const { return m_failCount.load(); }
  int proiLevel();
  long passes();

 private:
  struct Completion {
    std::atomic<bool> ended{false};
    std::atomic<bool> timedOut{false};
    std::mutex mutex;
    std::condition_variable done;
  };
  struct Entry {
    std::unique_ptr<ImapTaskRecord> task;
    int basePriority = 0;  // the priority it came with, taken back for a retry
    int attempts = 0;      // retries used
    long notBeforePass = 0;
    // A body download asked for again while it ran, with the highest priority it was asked with:
    // the cause of a failure of that run may have gone by then (space freed, a server back).
    bool askedAgain = false;
    int askedAgainPriority = 0;
  };
  using Queue = std::list<Entry>;
  // What makes two tasks equal: account, folder, mail id, uid and type.
  using Key = std::array<int, 5>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

  static bool equalTask(const ImapTaskRecord& a, const ImapTaskRecord& b);
  // The pick order: higher priority first, then lower folder id, then higher uid.
  static bool picksBefore(const Entry& a, const Entry& b);
  static Key keyOf(const ImapTaskRecord& task);
  // Under m_listLock: the index of equal tasks follows every entry that joins or leaves the queue.
  void indexLocked(Queue::iterator entry);
  Queue::iterator eraseLocked(Queue::iterator entry);
  // The entry that holds `task` (end() when it left the queue).
  Queue::iterator entryOfLocked(const ImapTaskRecord* task);
  // The first queued task equal to `task` (end() when none).
  Queue::iterator findEqualLocked(const ImapTaskRecord& task);
  void startWork();
  void workLoop();
  // Under m_listLock: the body downloads of the picked one's folder that the queue would pick right
  // after it, marked running with it (the picked one first).
  std::vector<ImapTaskRecord*> pickGroupLocked(Queue::iterator picked);
  void runTask(std::vector<ImapTaskRecord*> tasks, std::shared_ptr<Completion> completion);
  std::vector<int> execTasks(const std::vector<ImapTaskRecord*>& tasks);
  // Under m_listLock. requeue: back for a retry after its wait; else dropped with its row.
  void finishTaskLocked(ImapTaskRecord* task, bool requeue);
  int check_ret(int result, ImapTaskRecord* task, bool timedOut);
  // Under m_listLock: a failed body download asked for again while it ran goes back into the queue
  // (true); otherwise nothing changes (false).
  bool runAgainIfAskedLocked(ImapTaskRecord* task);
  void raiseNeighbours(Queue::iterator found, int position, int raised);
  bool accountUsable();
  bool onOwnDomain();
  int execWithProtocol(ImapProtocol& protocol, ImapTaskRecord& task);
  int execCopyOrMove(ImapProtocol& protocol, ImapTaskRecord& task, bool move);
  int execStoreFlag(ImapProtocol& protocol, const std::shared_ptr<CFolder>& folder, ImapTaskRecord& task);
  // The folder of the id once it has loaded its mails (null when the account has no such folder).
  std::shared_ptr<CFolder> loadedFolder(int folderId);
  void stopPoolLocked();

  AccountManager* const m_accountMgr;
  const int m_accountId;
  const Options m_options;
  DBManager* m_db = nullptr;
  int m_proi_level = 0;  // guarded by m_listLock
  int m_timeout = 3;     // guarded by m_listLock
  std::atomic<int> m_running{0};
  std::atomic<int> m_taskCount{0};
  std::atomic<int> m_failCount{0};
  std::atomic<long long> m_timeTotal{0};
  std::atomic<int> m_freeMax{0};
  struct PoolEntry {
    std::unique_ptr<ImapProtocol> protocol;
    bool inUse = false;
  };
  std::vector<PoolEntry> m_pool;  // guarded by m_poolLock
  std::mutex m_poolLock;
  Queue m_tasks;            // guarded by m_listLock
  // The entries of m_tasks by their key (list iterators stay valid through splice and sort).
  std::unordered_map<Key, std::vector<Queue::iterator>, KeyHash> m_index;  // guarded by m_listLock
  bool m_working = false;   // guarded by m_listLock
  bool m_stopping = false;  // guarded by m_listLock
  long m_passes = 0;        // worker passes; guarded by m_listLock
  int m_idleSeconds = 0;    // worker only
  std::mutex m_listLock;
  std::thread m_worker;  // guarded by m_listLock
  // The threads the tasks run on, as many as may run at once. Last: joined before the rest goes.
  TaskRunners m_runners{m_options.maxRunning};
};

// Registers the IMAP receiving protocol and the task queue with the store's factories.
void registerImapTransport(IMAPTaskQueue::Options options = {});
