/*
 * Queues IMAP work for one account and runs it on a small thread pool. addTask merges a task with
 * an equal queued one through m_index (keyed by account, folder, mail, uid and type) and stores
 * every type but body downloads in the database; the worker thread started by startWork sorts the
 * list into pick order, marks the next pickable task (plus a run of same-folder body downloads)
 * running, posts it to TaskRunners and waits a growing timeout before picking again. runTask
 * executes through a pooled ImapProtocol or the injected Options callbacks, and check_ret requeues
 * or removes each task. m_listLock guards the list, index and settings, and requestStop drains
 * m_running before the queue can go.
 */
#include "protocol/imap/IMAPTaskQueue.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>

#include "database/DBManager.h"
#include "protocol/ProtocolFactories.h"
#include "protocol/imap/ImapProtocol.h"
#include "runtime/Logger.h"
#include "runtime/SysUtil.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"

namespace {

// An equal task added again with this priority leaves the queued one as it is; any other priority
// raises it.
constexpr int kNormalPriority = 10;
// How many tasks on each side of a raised task are raised with it.
constexpr int kNeighbours = 10;
// Largest number of waitUnit periods the worker waits for one launched task.
constexpr int kMaxTimeout = 9;
constexpr float kMemoryTrimDelaySeconds = 100.0F;

enum TaskType : int {
  kFetchBody = 0,
  kStoreFlag = 1,
  kAppend = 2,
  kCopy = 3,
  kExpunge = 4,
  kMove = 5,
  kDelete = 6,
  kDeleteFolder = 7,
  kCreateFolder = 8,
  kRemoveFlag = 9,
};

// A picked task carries kRunningPriority, so running is told by priority alone; a queued task's
// priority is therefore above kRunningPriority.
bool isRunning(int priority) { return priority <= IMAPTaskQueue::kRunningPriority; }

bool isFlagTask(int type) { return type == kStoreFlag || type == kRemoveFlag; }

static_assert(kStoreFlag == imap_task::kStoreFlag && kRemoveFlag == imap_task::kRemoveFlag,
              "the store queues flag tasks by these numbers");

// The text after the last '@', or empty when there is none; onOwnDomain also requires
// ownMailDomain to be non-empty, so an address without '@' never matches.
std::string domainOf(const std::string& email) {
  const std::size_t at = email.rfind('@');
  return at == std::string::npos ? std::string() : email.substr(at + 1);
}

}  // namespace

// The threads are taken out under the lock and joined outside it, because run needs the lock to
// leave its wait; run returns only once the job list is empty, so jobs already posted still run.
TaskRunners::~TaskRunners() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

// Threads are started lazily, up to size_; none exists before the first post.
void TaskRunners::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    // A thread more only when every thread is busy (a finished task's thread is about to be free).
    if (jobs_.size() > idle_ && threads_.size() < size_) threads_.emplace_back([this] { run(); });
  }
  ready_.notify_one();
}

void TaskRunners::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // idle_ counts threads parked in the wait, which post compares with the job count to decide
    // whether to start a thread.
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and every posted job has run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // The job runs without the lock, so other threads can take jobs and post can add them
    // meanwhile.
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the lock is taken again
    lock.lock();
  }
}

IMAPTaskQueue::IMAPTaskQueue(AccountManager* accounts, int accountId, Options options)
    : m_accountMgr(accounts), m_accountId(accountId), m_options(std::move(options)) {
  // With no database there is nothing to reload; a read error is logged and the queue starts with
  // whatever records were read.
  m_db = accounts != nullptr ? accounts->db() : nullptr;
  if (m_db == nullptr) return;
  std::list<ImapTaskRecord*> stored;
  try {
    m_db->getAllImapTask(accountId, stored);
  } catch (const std::exception& e) {
    LOG_ERROR("getAllImapTask error, errcode : %d  msg: %s", -1, e.what());
  }
  for (ImapTaskRecord* record : stored) {
    // A reloaded task may already have reached the server before the restart; kAppend passes this
    // mark on to Append.
    record->mayHaveRun = true;
    Entry entry;
    entry.task.reset(record);
    // basePriority is the priority a requeued task goes back to, apart from any running mark.
    entry.basePriority = record->priority;
    m_tasks.push_back(std::move(entry));
    indexLocked(std::prev(m_tasks.end()));
  }
}

IMAPTaskQueue::~IMAPTaskQueue() {
  requestStop();
  destroyProtocols();
}

// Compares the same five fields that keyOf uses, so equal tasks share one m_index bucket.
bool IMAPTaskQueue::equalTask(const ImapTaskRecord& a, const ImapTaskRecord& b) {
  return a.account_id == b.account_id && a.folder_id == b.folder_id && a.email_id == b.email_id && a.uid == b.uid &&
         a.task_type == b.task_type;
}

// Pick order: higher priority first, then lower folder id, then higher uid compared unsigned; e.g.
// priority 12 before 10, folder 3 before 5, uid 200 before 100. Running tasks, at or below
// kRunningPriority, sort after every queued task.
bool IMAPTaskQueue::picksBefore(const Entry& a, const Entry& b) {
  if (a.task->priority != b.task->priority) return a.task->priority > b.task->priority;
  if (a.task->folder_id != b.task->folder_id) return a.task->folder_id < b.task->folder_id;
  return static_cast<unsigned>(a.task->uid) > static_cast<unsigned>(b.task->uid);
}

std::size_t IMAPTaskQueue::KeyHash::operator()(const Key& key) const {
  std::size_t hash = 0;
  // Combines the five parts by multiply and XOR, so their order matters.
  for (const int part : key) hash = hash * 1000003U ^ std::hash<int>()(part);
  return hash;
}

IMAPTaskQueue::Key IMAPTaskQueue::keyOf(const ImapTaskRecord& task) {
  return {task.account_id, task.folder_id, task.email_id, task.uid, task.task_type};
}

void IMAPTaskQueue::indexLocked(Queue::iterator entry) { m_index[keyOf(*entry->task)].push_back(entry); }

// The entry leaves its index bucket before the list, so no bucket keeps an iterator to an erased
// node; an emptied bucket is dropped. Other list iterators stay valid.
IMAPTaskQueue::Queue::iterator IMAPTaskQueue::eraseLocked(Queue::iterator entry) {
  const auto found = m_index.find(keyOf(*entry->task));
  if (found != m_index.end()) {
    auto& same = found->second;
    same.erase(std::remove(same.begin(), same.end(), entry), same.end());
    if (same.empty()) m_index.erase(found);
  }
  return m_tasks.erase(entry);
}

// With one bucket member the answer is direct; only duplicates cost a walk of the queue.
IMAPTaskQueue::Queue::iterator IMAPTaskQueue::findEqualLocked(const ImapTaskRecord& task) {
  const auto found = m_index.find(keyOf(task));
  if (found == m_index.end()) return m_tasks.end();
  if (found->second.size() == 1) return found->second.front();
  // Several (stored twice before a restart): the first in the queue's order.
  for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
    if (std::find(found->second.begin(), found->second.end(), it) != found->second.end()) return it;
  }
  return m_tasks.end();
}

void IMAPTaskQueue::addTask(std::unique_ptr<ImapTaskRecord> task) {
  if (!task) return;
  {
    std::lock_guard<std::mutex> lock(m_listLock);
    auto found = findEqualLocked(*task);
    if (found == m_tasks.end()) {
      // Body downloads live only in memory; every other type is also stored so that it survives a
      // restart.
      if (task->task_type != kFetchBody && m_db != nullptr) m_db->addImapTask(*task);
      Entry entry;
      entry.basePriority = task->priority;
      entry.task = std::move(task);
      m_tasks.push_back(std::move(entry));
      indexLocked(std::prev(m_tasks.end()));
    } else if (isRunning(found->task->priority)) {
      LOG_DEBUG("task already runing, uid = %d accountId = %d folderId = %d", task->uid, task->account_id,
                task->folder_id);
      if (task->task_type == kFetchBody) {
        found->askedAgainPriority = found->askedAgain ? std::max(found->askedAgainPriority, task->priority)
                                                      : task->priority;
        found->askedAgain = true;
      }
    } else if (task->priority != kNormalPriority) {
      ++m_proi_level;
      LOG_DEBUG("task already exists priority updated, uid = %d accountId = %d folderId = %d, m_proi_level:%d",
                task->uid, task->account_id, task->folder_id, m_proi_level);
      ScopeTimer timer("IMAPTaskManager::addTask");
      const int raised = std::max(task->priority, found->task->priority) + 1 + m_proi_level + 10;
      found->task->priority = raised;
      found->basePriority = raised;
      // Counted only for a raise, so that queuing many tasks does not walk the queue each time.
      const int position = static_cast<int>(std::distance(m_tasks.begin(), found)) + 1;
      raiseNeighbours(found, position, raised);
    }
  }
  // Called after the lock is released, since startWork takes it; it returns at once while a worker
  // is working.
  startWork();
}

void IMAPTaskQueue::raiseNeighbours(Queue::iterator found, int position, int raised) {
  // position is 1-based. Up to ten tasks before found are raised only when it stands beyond
  // position 20, and up to ten after only when more than ten follow it; each gets raised minus its
  // distance, e.g. with raised 32 the neighbours get 31, 30, and so on down to 22.
  const int size = static_cast<int>(m_tasks.size());
  auto raiseOne = [&](Entry& entry, int direction, int step) {
    const int old = entry.task->priority;
    // A running task stays as it is: raising it would make it pickable a second time.
    if (isRunning(old)) return;
    entry.task->priority = raised - step;
    entry.basePriority = entry.task->priority;
    LOG_DEBUG("std::advance(%d): %d, new priority:%d, old priority:%d", direction, position, entry.task->priority, old);
  };
  if (position > 20) {
    auto it = found;
    for (int step = 1; step <= kNeighbours && it != m_tasks.begin(); ++step) {
      --it;
      raiseOne(*it, -1, step);
    }
  }
  if (position < size - 10) {
    auto it = found;
    for (int step = 1; step <= kNeighbours; ++step) {
      ++it;
      if (it == m_tasks.end()) break;
      raiseOne(*it, 1, step);
    }
  }
  LOG_DEBUG("task priority updated!");
}

void IMAPTaskQueue::startIfPending() {
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(m_listLock);
    pending = !m_tasks.empty();
  }
  if (pending) startWork();
}

void IMAPTaskQueue::startWork() {
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(m_listLock);
    // Nothing starts while a worker is working or requestStop is draining; otherwise the run's
    // counters start afresh and the timeout at 3 units.
    if (m_working || m_stopping) return;
    m_working = true;
    m_timeout = 3;
    m_running = 0;
    m_taskCount = 0;
    m_failCount = 0;
    m_timeTotal = 0;
    m_freeMax = 0;
    previous = std::move(m_worker);
  }
  // A worker that stopped itself has left its loop; it only has to be joined.
  if (previous.joinable()) previous.join();
  LOG_INFO("imap task manager startWork accountId=%u", static_cast<unsigned>(m_accountId));
  std::lock_guard<std::mutex> lock(m_listLock);
  // Assigned under the lock, so requestStop moves out either no worker or this one.
  m_worker = std::thread(&IMAPTaskQueue::workLoop, this);
}

bool IMAPTaskQueue::accountUsable() {
  const AccountRecord* account = m_accountMgr != nullptr ? m_accountMgr->getAccountById(m_accountId) : nullptr;
  return account != nullptr && account->isshow != AccountManager::kDeletedShow;
}

bool IMAPTaskQueue::onOwnDomain() {
  if (m_options.ownMailDomain.empty() || m_accountMgr == nullptr) return false;
  const AccountRecord* account = m_accountMgr->getAccountById(m_accountId);
  return account != nullptr && domainOf(account->email) == m_options.ownMailDomain;
}

void IMAPTaskQueue::workLoop() {
  if (!accountUsable()) return;  // stays "working": no other worker starts for a deleted account
  const bool ownDomain = onOwnDomain();
  const AccountRecord* account = m_accountMgr->getAccountById(m_accountId);
  const std::string email = account != nullptr ? account->email : "";
  for (;;) {
    ImapTaskRecord* picked = nullptr;
    std::vector<ImapTaskRecord*> group;
    int queued = 0;
    {
      std::lock_guard<std::mutex> lock(m_listLock);
      // requestStop or stopWork cleared m_working: the loop ends at this pass.
      if (!m_working) break;
      ++m_passes;
      // The queue is mostly in order already (a run of downloads keeps it so): the (stable) sort
      // would leave it as it is, and checking costs one comparison per task instead of a sort.
      if (!std::is_sorted(m_tasks.begin(), m_tasks.end(), picksBefore)) m_tasks.sort(picksBefore);
      // Picks only while fewer than maxRunning tasks run: the first task in pick order that is not
      // running and whose notBeforePass has come.
      if (m_running.load() < m_options.maxRunning) {
        for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
          if (!isRunning(it->task->priority) && it->notBeforePass <= m_passes) {
            group = pickGroupLocked(it);
            picked = group.front();
            break;
          }
        }
      }
      // m_idleSeconds counts empty passes; the worker ends itself, destroying the protocol pool,
      // once it reaches idleLimit with nothing picked and nothing running.
      if (m_running.load() > 0) m_idleSeconds = 0;
      if (picked == nullptr && m_idleSeconds >= m_options.idleLimit && m_running.load() == 0) {
        m_working = false;
        stopPoolLocked();
        break;
      }
      queued = static_cast<int>(m_tasks.size());
    }
    if (picked == nullptr) {
      ++m_idleSeconds;
      std::this_thread::sleep_for(m_options.tick);
      continue;
    }
    m_idleSeconds = 0;
    // Account deleted since the pick: the group leaves the queue and the database without running.
    if (!accountUsable()) {
      std::lock_guard<std::mutex> lock(m_listLock);
      for (ImapTaskRecord* task : group) finishTaskLocked(task, false);
      continue;
    }
    LOG_INFO("taskList size=%u, free_task_count=%d, priority = %d, account=%s ", static_cast<unsigned>(queued),
             m_running.load(), picked->priority, email.c_str());
    auto completion = std::make_shared<Completion>();
    // m_freeMax keeps the most tasks seen running at a launch, for the stop log.
    m_freeMax = std::max(m_freeMax.load(), m_running.load());
    ++m_running;
    // The group is copied into the job and completion is shared, so the job keeps both after the
    // worker moves on.
    m_runners.post([this, group, completion] { runTask(group, completion); });
    int timeout = 0;
    {
      std::lock_guard<std::mutex> lock(m_listLock);
      // With more than three tasks running, each launch lengthens the wait by 3 units on the own
      // domain or 1 elsewhere, while below 9: own domain 3, 6, 9; elsewhere 3, 4, up to 9.
      if (m_running.load() > 3 && m_timeout < kMaxTimeout) {
        m_timeout += ownDomain ? 3 : 1;
        LOG_DEBUG("free task count = %d, timeout val grow to %d", m_running.load(), m_timeout);
      }
      timeout = m_timeout;
    }
    LOG_DEBUG("wait for future:0x%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(completion.get())));
    {
      std::unique_lock<std::mutex> wait(completion->mutex);
      // Waits at most waitUnit times timeout; on timeout the loop goes on to the next pick while
      // the task keeps running on the pool, which is how several tasks run at once.
      completion->done.wait_for(wait, m_options.waitUnit * timeout, [&] { return completion->ended.load(); });
    }
    LOG_DEBUG("future return! 0x%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(completion.get())));
    // Set whether or not the task ended; check_ret receives it and only logs it.
    completion->timedOut = true;
    if (completion->ended) {
      LOG_DEBUG("<<<<<< task timeout %d exec ok futureStatus:%d >>>>>>", timeout, 0);
    } else {
      LOG_DEBUG("<<<<<< task timeout %d continue exec next task! futureStatus:%d>>>>>>", timeout, 1);
    }
  }
  LOG_INFO("IMAPTaskManager pool while exit!");
}

std::vector<ImapTaskRecord*> IMAPTaskQueue::pickGroupLocked(Queue::iterator picked) {
  // Picked tasks are marked running at once, so no later pass picks them again.
  std::vector<ImapTaskRecord*> group{picked->task.get()};
  picked->task->priority = kRunningPriority;
  // Grouping is off only when a single-task execute is injected without executeGroup.
  const bool grouping = !m_options.execute || m_options.executeGroup;
  if (!grouping || picked->task->task_type != kFetchBody) return group;
  // The queue is in pick order: the run that follows, up to the first task that would be picked
  // and is not a body download of the same folder.
  for (auto it = std::next(picked); it != m_tasks.end() && group.size() < ImapProtocol::kQueueGroupMails; ++it) {
    ImapTaskRecord& task = *it->task;
    // Running or still waiting tasks are skipped without ending the run.
    if (isRunning(task.priority) || it->notBeforePass > m_passes) continue;
    if (task.task_type != kFetchBody || task.folder_id != picked->task->folder_id ||
        task.account_id != picked->task->account_id) {
      break;
    }
    task.priority = kRunningPriority;
    group.push_back(&task);
  }
  return group;
}

void IMAPTaskQueue::runTask(std::vector<ImapTaskRecord*> tasks, std::shared_ptr<Completion> completion) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> results(tasks.size(), 0);
  {
    char name[512];
    {
      std::lock_guard<std::mutex> lock(m_listLock);
      const ImapTaskRecord* task = tasks.front();
      std::snprintf(name, sizeof name,
                    "IMAPTaskManager work taskType=%d accountId=%d folderId=%d emailId=%d uid=%d retyrNum=%d",
                    task->task_type, task->account_id, task->folder_id, task->email_id, task->uid, task->retryNum);
      // The timer's line names the first task; how many run with it is told on a line of its own.
      if (tasks.size() > 1) LOG_DEBUG("IMAPTaskManager work group tasks=%u", static_cast<unsigned>(tasks.size()));
      // Kept at the end of the queue while they run, so that an equal task is recognised.
      for (ImapTaskRecord* running : tasks) {
        const auto it = entryOfLocked(running);
        if (it != m_tasks.end()) {
          it->task->priority = kMovedPriority;
          m_tasks.splice(m_tasks.end(), m_tasks, it);
        }
      }
    }
    ScopeTimer timer(name);
    try {
      results = execTasks(tasks);
    } catch (const std::exception& e) {
      LOG_ERROR("imap task type %d failed with an exception: %s", tasks.front()->task_type, e.what());
      results.assign(tasks.size(), -1);
    }
    // Brings the results to one per task, with -1 (failure) for any missing.
    if (results.size() != tasks.size()) results.resize(tasks.size(), -1);
  }
  for (const int result : results) {
    if (result != 0) ++m_failCount;
    ++m_taskCount;
  }
  {
    std::lock_guard<std::mutex> lock(m_listLock);
    // check_ret runs under the lock because it changes the list, the index and the database.
    for (std::size_t i = 0; i < tasks.size(); ++i) check_ret(results[i], tasks[i], completion->timedOut.load());
  }
  m_timeTotal += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  // The queue may go once m_running is 0: nothing of it is touched after this.
  --m_running;
  {
    std::lock_guard<std::mutex> lock(completion->mutex);
    completion->ended = true;
  }
  completion->done.notify_all();
}

// Returns 1 when the task is queued again, 0 when it succeeded and was removed, 2 when it failed
// and was removed. An asked-again run comes first and spends no retry, then marks failed by a
// connection error, then retryNum: with retryNum 2, two failures requeue (1, then 0) and the third
// removes it with 2.
int IMAPTaskQueue::check_ret(int result, ImapTaskRecord* task, bool timedOut) {
  if (timedOut) LOG_DEBUG("timeout");
  if (result != 0 && runAgainIfAskedLocked(task)) return 1;
  // A mark stays queued while the server cannot be reached: it is the only record of the change.
  if (result == mailcore::ErrorConnection && isFlagTask(task->task_type)) {
    finishTaskLocked(task, true);
    return 1;
  }
  if (result != 0 && task->retryNum >= 1) {
    --task->retryNum;
    finishTaskLocked(task, true);
    return 1;
  }
  finishTaskLocked(task, false);
  return result != 0 ? 2 : 0;
}

bool IMAPTaskQueue::runAgainIfAskedLocked(ImapTaskRecord* task) {
  const auto it = entryOfLocked(task);
  if (it == m_tasks.end() || !it->askedAgain) return false;
  // A receive asked for this body while the run that just failed was under way (its write may have
  // met the full disk that the receive found freed): without another run the mail would wait for
  // the next receive. Pickable at once, and no retry of the task's own is spent.
  LOG_INFO("body download of uid %d in folder %d failed while it was asked for again: it runs again", task->uid,
           task->folder_id);
  it->askedAgain = false;
  it->task->mayHaveRun = true;
  // Takes the higher of its own base priority and the highest priority asked while it ran.
  it->task->priority = std::max(it->basePriority, it->askedAgainPriority);
  // Pickable on the current pass, without the retry wait.
  it->notBeforePass = m_passes;
  m_tasks.splice(m_tasks.end(), m_tasks, it);
  return true;
}

// Finds the entry that owns this very record by pointer, since equal keys may share a bucket;
// end() when it was already removed.
IMAPTaskQueue::Queue::iterator IMAPTaskQueue::entryOfLocked(const ImapTaskRecord* task) {
  const auto found = m_index.find(keyOf(*task));
  if (found == m_index.end()) return m_tasks.end();
  for (const Queue::iterator& it : found->second) {
    if (it->task.get() == task) return it;
  }
  return m_tasks.end();
}

void IMAPTaskQueue::finishTaskLocked(ImapTaskRecord* task, bool requeue) {
  const auto it = entryOfLocked(task);
  if (it == m_tasks.end()) return;
  if (requeue) {
    // Back with the priority it came with, pickable after a wait that grows with each retry and
    // stays below the idle limit, so the worker is still there to pick it.
    ++it->attempts;
    it->task->mayHaveRun = true;
    it->task->priority = it->basePriority;
    // E.g. retryStepPasses 2 and idleLimit 5: the first retry waits 2 passes, the second 4, the
    // third min(6, 4) = 4.
    const int wait = std::min(m_options.retryStepPasses * it->attempts, std::max(0, m_options.idleLimit - 1));
    it->notBeforePass = m_passes + wait;
    // Stored types keep their remaining retries in the database for a restart.
    if (it->task->task_type != kFetchBody && m_db != nullptr) m_db->updateImapTaskRetries(it->task->id, it->task->retryNum);
    m_tasks.splice(m_tasks.end(), m_tasks, it);
    return;
  }
  // Removal deletes the stored record too, for every type but body downloads.
  if (it->task->task_type != kFetchBody && m_db != nullptr) m_db->deleteImapTask(it->task->id);
  eraseLocked(it);
}

void IMAPTaskQueue::dropFolderTasks(int folderId) {
  // Running tasks are left; they finish through check_ret.
  std::lock_guard<std::mutex> lock(m_listLock);
  for (auto it = m_tasks.begin(); it != m_tasks.end();) {
    if (it->task->folder_id == folderId && !isRunning(it->task->priority)) {
      if (it->task->task_type != kFetchBody && m_db != nullptr) m_db->deleteImapTask(it->task->id);
      it = eraseLocked(it);
    } else {
      ++it;
    }
  }
}

// Running flag tasks stay in m_tasks until check_ret, so their mails are included.
std::unordered_set<int> IMAPTaskQueue::flagTaskMails(int folderId) {
  std::lock_guard<std::mutex> lock(m_listLock);
  std::unordered_set<int> mails;
  for (const Entry& entry : m_tasks) {
    if (entry.task->folder_id == folderId && isFlagTask(entry.task->task_type)) mails.insert(entry.task->email_id);
  }
  return mails;
}

// Makes every retry-delayed task pickable on the current pass, and starts a worker when any was
// waiting.
void IMAPTaskQueue::serverReachable() {
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lock(m_listLock);
    for (Entry& entry : m_tasks) {
      if (isRunning(entry.task->priority) || entry.notBeforePass <= m_passes) continue;
      entry.notBeforePass = m_passes;
      waiting = true;
    }
  }
  if (waiting) startWork();
}

// Called with m_listLock held; destroyProtocols takes only m_poolLock, and the average divides by
// at least 1.
void IMAPTaskQueue::stopPoolLocked() {
  destroyProtocols();
  const int count = m_taskCount.load();
  const long long total = m_timeTotal.load();
  LOG_INFO("imap task manager stopWork accountId=%u timecost total:%ldms avg:%ldms, task total:%d "
           "fail:%d, freemax:%d, timeout val:%d",
           static_cast<unsigned>(m_accountId), static_cast<long>(total), static_cast<long>(total / std::max(count, 1)),
           count, m_failCount.load(), m_freeMax.load(), m_timeout);
  SysUtil::startMemoryTrim(kMemoryTrimDelaySeconds);
}

// Only clears m_working; the worker leaves at its next pass and running tasks are not waited for.
void IMAPTaskQueue::stopWork() {
  std::lock_guard<std::mutex> lock(m_listLock);
  if (!m_working) return;
  m_working = false;
  stopPoolLocked();
}

void IMAPTaskQueue::requestStop() {
  std::thread worker;
  bool wasWorking = false;
  {
    std::lock_guard<std::mutex> lock(m_listLock);
    // Keeps startWork from starting a new worker until the drain below is done.
    m_stopping = true;
    wasWorking = m_working;
    m_working = false;
    worker = std::move(m_worker);
  }
  // The worker leaves at its next pass; a task it launched before is counted in m_running by then.
  if (worker.joinable()) worker.join();
  const auto step = std::min<std::chrono::milliseconds>(m_options.tick, std::chrono::milliseconds(500));
  while (m_running.load() != 0) std::this_thread::sleep_for(step);
  std::lock_guard<std::mutex> lock(m_listLock);
  // A worker that ended itself has already called stopPoolLocked and cleared m_working, so the
  // pool is not stopped twice.
  if (wasWorking) stopPoolLocked();
  m_stopping = false;
}

void IMAPTaskQueue::accountLoaded() { startIfPending(); }

// Reuses a free pooled protocol, dropping free slots that hold none, or else makes one for the
// account, so the pool grows to as many protocols as tasks run at once; nullptr when the account
// is gone.
ImapProtocol* IMAPTaskQueue::takeProtocol() {
  std::lock_guard<std::mutex> lock(m_poolLock);
  for (auto it = m_pool.begin(); it != m_pool.end();) {
    if (!it->inUse && it->protocol) {
      it->inUse = true;
      return it->protocol.get();
    }
    it = !it->inUse && !it->protocol ? m_pool.erase(it) : it + 1;
  }
  const AccountRecord* account = m_accountMgr != nullptr ? m_accountMgr->getAccountById(m_accountId) : nullptr;
  if (account == nullptr) return nullptr;
  PoolEntry entry;
  entry.protocol = std::make_unique<ImapProtocol>(*account);
  entry.inUse = true;
  m_pool.push_back(std::move(entry));
  return m_pool.back().protocol.get();
}

// Only marks the slot free; the protocol stays pooled for the next task.
void IMAPTaskQueue::releaseProtocol(ImapProtocol* protocol) {
  std::lock_guard<std::mutex> lock(m_poolLock);
  for (PoolEntry& entry : m_pool) {
    if (entry.protocol.get() == protocol) entry.inUse = false;
  }
}

void IMAPTaskQueue::destroyProtocols() {
  std::vector<PoolEntry> gone;
  {
    std::lock_guard<std::mutex> lock(m_poolLock);
    // The protocols are moved out under the lock and destroyed when gone leaves scope, after the
    // lock is released.
    gone.swap(m_pool);
  }
}

int IMAPTaskQueue::execTask(ImapTaskRecord& task) {
  // An injected execute replaces the protocol work for every task run singly.
  if (m_options.execute) return m_options.execute(task);
  ImapProtocol* protocol = takeProtocol();
  if (protocol == nullptr) return -1;
  const int result = execWithProtocol(*protocol, task);
  releaseProtocol(protocol);
  return result;
}

std::vector<int> IMAPTaskQueue::execTasks(const std::vector<ImapTaskRecord*>& tasks) {
  // A body-download group goes to executeGroup when it is set; otherwise several downloads share
  // one protocol and one FetchMsgs call, and with no folder found every task counts as succeeded
  // (0).
  if (m_options.executeGroup && tasks.front()->task_type == kFetchBody) return m_options.executeGroup(tasks);
  if (tasks.size() == 1) return {execTask(*tasks.front())};
  ImapProtocol* protocol = takeProtocol();
  if (protocol == nullptr) return std::vector<int>(tasks.size(), -1);
  std::vector<int> results(tasks.size(), 0);
  CFolderManager* manager = m_accountMgr->folderManagerOf(m_accountId);
  const std::shared_ptr<CFolder> folder = manager != nullptr ? manager->folder(tasks.front()->folder_id) : nullptr;
  if (folder) {
    std::vector<std::uint32_t> uids;
    for (const ImapTaskRecord* task : tasks) uids.push_back(static_cast<std::uint32_t>(task->uid));
    results = protocol->FetchMsgs(folder->folderInfo().folder_name, uids);
  }
  releaseProtocol(protocol);
  return results;
}

// Returns null when the folder manager or folder is missing; callers then treat the task as having
// nothing to do.
std::shared_ptr<CFolder> IMAPTaskQueue::loadedFolder(int folderId) {
  CFolderManager* manager = m_accountMgr->folderManagerOf(m_accountId);
  std::shared_ptr<CFolder> folder = manager != nullptr ? manager->folder(folderId) : nullptr;
  // A task stored before a restart may run before its folder has read its mails: a mail it does not
  // find then is not a mail gone.
  if (folder) folder->waitFolderInit();
  return folder;
}

// A missing source folder gives 0 (nothing to do), a missing mail or destination -1. The
// destination is another folder holding a mail handle named by the task's uid as text; on success
// that handle takes the server's new uid, or when none is reported the placeholder is removed and
// the destination updated.
int IMAPTaskQueue::execCopyOrMove(ImapProtocol& protocol, ImapTaskRecord& task, bool move) {
  CFolderManager* manager = m_accountMgr->folderManagerOf(m_accountId);
  const std::shared_ptr<CFolder> source = loadedFolder(task.folder_id);
  if (!source || manager == nullptr) return 0;
  const CFolder::MailPtr mail = source->getMailById(static_cast<unsigned>(task.email_id));
  if (!mail) return -1;
  const std::string placeholderUid = std::to_string(static_cast<unsigned>(task.uid));
  std::shared_ptr<CFolder> destination;
  for (const auto& candidate : manager->folders()) {
    if (candidate == source) continue;
    candidate->waitFolderInit();
    if (candidate->getMailHandle(placeholderUid) != nullptr) destination = candidate;
  }
  if (!destination) return -1;
  const std::uint32_t sourceUid = source->serverUid(mail->getEmailInfo(false)->uid);
  std::int64_t newUid = -1;
  const std::string from = source->folderInfo().folder_name;
  const std::string to = destination->folderInfo().folder_name;
  const int result = move ? protocol.MoveMsg(from, to, sourceUid, &newUid) : protocol.CopyMsg(from, to, sourceUid, &newUid);
  if (result != 0) return result;
  if (newUid >= 0) {
    destination->updateMailHandle(placeholderUid, std::to_string(newUid));
    return 0;
  }
  if (const CFolder::MailPtr placeholder = destination->getMailHandle(placeholderUid)) {
    const CMail::Record record = placeholder->getEmailInfo(false);
    destination->removeMailObject(static_cast<unsigned>(placeholder->id()), placeholder, record->uid, record->cuid);
    if (m_db != nullptr) m_db->deleteEmailWithData(m_accountId, destination->id(), placeholder->id());
  }
  destination->update(nullptr);
  return 0;
}

int IMAPTaskQueue::execStoreFlag(ImapProtocol& protocol, const std::shared_ptr<CFolder>& folder,
                                 ImapTaskRecord& task) {
  const CFolder::MailPtr mail = folder ? folder->getMailById(static_cast<unsigned>(task.email_id)) : nullptr;
  if (!mail) return 0;  // gone meanwhile: nothing left to mark
  // The marks as the mail has them now (later changes included), added and removed one by one so
  // that the server's other flags (draft, answered, keywords) stay.
  const int marks = kMailFlagSeen | kMailFlagFlagged;
  const int wanted = mail->getEmailInfo(false)->flag & marks;
  const std::string name = folder->folderInfo().folder_name;
  const auto uid = static_cast<std::uint32_t>(task.uid);
  int result = 0;
  // The third argument is 0 to add the wanted marks and 1 to remove the rest; e.g. a mail seen but
  // not flagged gets seen added, then flagged removed.
  if (wanted != 0) result = protocol.StoreFlag(name, uid, 0, wanted);
  if (result == 0 && (marks & ~wanted) != 0) result = protocol.StoreFlag(name, uid, 1, marks & ~wanted);
  return result;
}

int IMAPTaskQueue::execWithProtocol(ImapProtocol& protocol, ImapTaskRecord& task) {
  // A missing folder or mail gives 0 for most types, so the task is finished and removed rather
  // than retried.
  const std::shared_ptr<CFolder> folder = loadedFolder(task.folder_id);
  const auto uid = static_cast<std::uint32_t>(task.uid);
  auto mailFlags = [&](const CFolder::MailPtr& mail) {
    return mail->getEmailInfo(false)->flag & (kMailFlagSeen | kMailFlagFlagged);
  };
  switch (task.task_type) {
    case kFetchBody:
      return folder ? protocol.FetchMsg(folder->folderInfo().folder_name, uid) : 0;
    case kStoreFlag:
      return execStoreFlag(protocol, folder, task);
    case kRemoveFlag: {
      if (!folder) return 0;
      const CFolder::MailPtr mail = folder->getMailById(static_cast<unsigned>(task.email_id));
      if (!mail) return 0;
      return protocol.RemoveFlag(folder->folderInfo().folder_name, uid, mailFlags(mail));
    }
    case kAppend: {
      // mayHaveRun tells Append that an earlier attempt may already have reached the server.
      const int result = protocol.Append(task.folder_id, task.email_id, task.mayHaveRun);
      if (result == 0 && folder) folder->update(nullptr);
      return result;
    }
    case kCopy:
      return execCopyOrMove(protocol, task, false);
    case kMove:
      return execCopyOrMove(protocol, task, true);
    case kExpunge:
      return folder ? protocol.Expunge(folder->folderInfo().folder_name) : 0;
    case kDelete: {
      if (!folder) return 0;
      const CFolder::MailPtr mail = folder->getMailById(static_cast<unsigned>(task.email_id));
      // The mail's server uid is used when the mail is still there and that uid is non-zero;
      // otherwise the task's own uid.
      const std::uint32_t target = mail ? folder->serverUid(mail->getEmailInfo(false)->uid) : uid;
      return protocol.Delete(folder->folderInfo().folder_name, target != 0 ? target : uid);
    }
    case kDeleteFolder:
      // The folder name travels in ext; an empty one fails with -1, which spends a retry.
      return task.ext.empty() ? -1 : protocol.DeleteFolder(task.ext);
    case kCreateFolder:
      return task.ext.empty() ? -1 : protocol.CreateFolder(task.ext);
    default:
      return 0;
  }
}

// Copies the fields under the lock, in current queue order.
std::vector<IMAPTaskQueue::Snapshot> IMAPTaskQueue::snapshot() {
  std::lock_guard<std::mutex> lock(m_listLock);
  std::vector<Snapshot> out;
  for (const Entry& entry : m_tasks) {
    const ImapTaskRecord& t = *entry.task;
    out.push_back({t.task_type, t.priority, t.retryNum, t.folder_id, t.email_id, t.uid, t.ext});
  }
  return out;
}

bool IMAPTaskQueue::working() {
  std::lock_guard<std::mutex> lock(m_listLock);
  return m_working;
}

int IMAPTaskQueue::timeoutUnits() {
  std::lock_guard<std::mutex> lock(m_listLock);
  return m_timeout;
}

int IMAPTaskQueue::proiLevel() {
  std::lock_guard<std::mutex> lock(m_listLock);
  return m_proi_level;
}

long IMAPTaskQueue::passes() {
  std::lock_guard<std::mutex> lock(m_listLock);
  return m_passes;
}

void registerImapTransport(IMAPTaskQueue::Options options) {
  // Registers ImapProtocol as income protocol number 2, and a factory that gives each account its
  // own IMAPTaskQueue with a copy of options.
  protocol_factories::registerIncomeProtocol(2, [](const AccountRecord& account) -> std::unique_ptr<IncomeProtocol> {
    return std::make_unique<ImapProtocol>(account);
  });
  protocol_factories::registerTaskManager(
      [options](AccountManager* manager, int accountId) -> std::unique_ptr<IMAPTaskManager> {
        return std::make_unique<IMAPTaskQueue>(manager, accountId, options);
      });
}
