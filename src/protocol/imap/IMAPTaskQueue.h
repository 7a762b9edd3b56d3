#pragma once
// The background task queue of one IMAP account: body downloads and the server work the store
// queues, picked by priority by one worker thread and each run on a thread of its own with a pooled
// ImapProtocol. Tasks other than body downloads are kept in main.db until they are done, so they
// survive a restart.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/DBRecords.h"
#include "protocol/IMAPTaskManager.h"

class AccountManager;
class DBManager;
class ImapProtocol;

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
  };
  using Queue = std::list<Entry>;

  static bool equalTask(const ImapTaskRecord& a, const ImapTaskRecord& b);
  void startWork();
  void workLoop();
  void runTask(ImapTaskRecord* task, std::shared_ptr<Completion> completion);
  // Under m_listLock. requeue: back for a retry after its wait; else dropped with its row.
  void finishTaskLocked(ImapTaskRecord* task, bool requeue);
  int check_ret(int result, ImapTaskRecord* task, bool timedOut);
  void raiseNeighbours(Queue::iterator found, int position, int raised);
  bool accountUsable();
  bool onOwnDomain();
  int execWithProtocol(ImapProtocol& protocol, ImapTaskRecord& task);
  int execCopyOrMove(ImapProtocol& protocol, ImapTaskRecord& task, bool move);
  int execStoreFlag(ImapProtocol& protocol, ImapTaskRecord& task);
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
  bool m_working = false;   // guarded by m_listLock
  bool m_stopping = false;  // guarded by m_listLock
  long m_passes = 0;        // worker passes; guarded by m_listLock
  int m_idleSeconds = 0;    // worker only
  std::mutex m_listLock;
  std::thread m_worker;  // guarded by m_listLock
};

// Registers the IMAP receiving protocol and the task queue with the store's factories.
void registerImapTransport(IMAPTaskQueue::Options options = {});
