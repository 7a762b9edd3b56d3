// Folder synchronisation of the IMAP receiving protocol: the uid and flag listing, the header fetch
// of new messages in growing batches, the body downloads it queues, the folder list and the inbox
// count.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/DBManager.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCAddress.h"
#include "mailcore/MCString.h"
#include "protocol/IMAPTaskManager.h"
#include "protocol/imap/ImapProtocol.h"
#include "protocol/imap/ImapText.h"
#include "runtime/AbstractCallback.h"
#include "runtime/Logger.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"

using mailcore::ErrorCode;
using mailcore::String;

namespace {

constexpr int kBodyTaskPriority = 10;
using imaptext::kHasBody;
constexpr std::size_t kLowerSyncAbove = 100;

using imaptext::str;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::uint32_t uidNumber(const std::string& uid) {
  return static_cast<std::uint32_t>(std::strtoul(uid.c_str(), nullptr, 10));
}

bool hasAddress(mailcore::MessageHeader* header) {
  const bool hasTo = header->to() != nullptr && header->to()->count() != 0;
  return hasTo || header->from() != nullptr;
}

// Holds the database at NORMAL for a large header fetch and gives FULL back on every way out.
class SynchronousLevelLowered {
 public:
  explicit SynchronousLevelLowered(DBManager* db) : db_(db) {
    if (db_ != nullptr) db_->SetSynchronousLevel(1);
  }
  ~SynchronousLevelLowered() {
    if (db_ != nullptr) db_->SetSynchronousLevel(2);
  }
  SynchronousLevelLowered(const SynchronousLevelLowered&) = delete;
  SynchronousLevelLowered& operator=(const SynchronousLevelLowered&) = delete;

 private:
  DBManager* db_;
};

}  // namespace

// One received header waiting to be stored.
struct PendingHeader {
  mailcore::Ref<mailcore::MessageHeader> header;
  std::string uid;
  bool notify = true;
};
using HeaderGroup = std::vector<PendingHeader>;

// Stores groups of received headers on a thread of its own while the session reads the next ones,
// one group after the other in the order given.
class HeaderStoreLane {
 public:
  explicit HeaderStoreLane(std::function<void(HeaderGroup&)> store) : store_(std::move(store)) {}
  ~HeaderStoreLane() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  HeaderStoreLane(const HeaderStoreLane&) = delete;
  HeaderStoreLane& operator=(const HeaderStoreLane&) = delete;

  void push(HeaderGroup group) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(group));
      if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
  }

  // Returns once every group pushed so far is stored and reported.
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !storing_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      HeaderGroup group = std::move(queue_.front());
      queue_.pop_front();
      storing_ = true;
      lock.unlock();
      try {
        store_(group);
      } catch (...) {
        LOG_ERROR("storing %u received headers failed", static_cast<unsigned>(group.size()));
      }
      // The group's last references go here, not under the lock.
      group.clear();
      lock.lock();
      storing_ = false;
      changed_.notify_all();
    }
  }

  std::function<void(HeaderGroup&)> store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HeaderGroup> queue_;
  bool storing_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// Stores the headers as the library delivers them during a header fetch. New mails are kept until
// a group is full or the batch ends, then stored in one transaction on the store lane while the
// session reads on; each mail's event follows its commit. Whatever looks at stored mails (a known
// uid, a lost mail, a repeated uid) waits for the lane first, so it sees every earlier header.
class ImapHeaderCallback : public mailcore::IMAPProgressCallback {
 public:
  static constexpr std::size_t kGroup = 100;

  // queuedMarks: mails whose marks wait in the task queue; the server's flags do not replace them.
  ImapHeaderCallback(AbstractCallback* callback, CFolder& folder, int total, std::unordered_set<int> queuedMarks)
      : callback_(callback),
        folder_(folder),
        total_(total),
        queuedMarks_(std::move(queuedMarks)),
        lane_([this](HeaderGroup& group) { store(group); }) {}

  void bodyProgress(mailcore::IMAPSession* /*session*/, unsigned current, unsigned maximum) override {
    if (callback_ == nullptr) return;
    ProgressEvent event(kProgressTransfer, static_cast<int>(current), static_cast<int>(maximum));
    callback_->notify(event);
  }

  void itemsProgress(mailcore::IMAPSession* /*session*/, unsigned /*current*/, unsigned /*maximum*/,
                     mailcore::IMAPMessage* message) override {
    if (message == nullptr) return;
    mailcore::AutoreleasePool pool;
    ++count_;
    mailcore::MessageHeader* header = message->header();
    const std::string uid = std::to_string(message->uid());
    // A uid the server repeats updates the mail stored first, as it always did.
    if (!seenUids_.insert(uid).second) drain();
    header->setExtraHeader(MCSTR("Size"), str(std::to_string(message->size())));
    if ((message->flags() & mailcore::MessageFlagSeen) != 0) header->setExtraHeader(MCSTR("Seen"), MCSTR("1"));
    if ((message->flags() & mailcore::MessageFlagFlagged) != 0) header->setExtraHeader(MCSTR("Flagged"), MCSTR("1"));

    String* cuidValue = header->extraHeaderValueForName(MCSTR("X-P-CUID"));
    const std::string cuid = cuidValue != nullptr ? cuidValue->UTF8Characters() : "";
    bool notify = true;
    if (!cuid.empty()) {
      drain();
      if (folder_.updateCuidMailHandle(cuid, uid) != 0) notify = false;
    }

    CFolder::MailPtr mail;
    if (folder_.hasUidMailWithState(uid, kMailHeaderOnly)) {
      drain();
      mail = folder_.getMailHandle(uid);
      notify = mail != nullptr && queuedMarks_.count(mail->id()) == 0 && mail->updateFlagsFromHeader(header);
    } else {
      const std::string oldUid = folder_.matchLostMail(header, uid);
      if (!oldUid.empty() && folder_.getMailHandle(oldUid) != nullptr) {
        drain();
        folder_.updateMailHandle(oldUid, uid);
        mail = folder_.getMailHandle(uid);
        if (mail != nullptr && queuedMarks_.count(mail->id()) == 0) mail->updateFlagsFromHeader(header);
      } else if (!hasAddress(header)) {
        LOG_WARN("Email header to NULL header from NULL! may be server in error! just return!");
        return;
      } else {
        pending_.push_back({mailcore::Ref<mailcore::MessageHeader>(mailcore::retainObject(header)), uid, notify});
        if (pending_.size() >= kGroup) flush();
        return;
      }
    }
    if (mail == nullptr) {
      LOG_ERROR("save mail fail.");
      return;
    }
    if (notify) report(*mail);
  }

  // Hands the kept headers to the store lane; also after a failed batch, for what did arrive.
  void flush() {
    if (pending_.empty()) return;
    lane_.push(std::move(pending_));
    pending_.clear();
  }

  // Stores every header received so far and reports it before returning.
  void drain() {
    flush();
    lane_.drain();
  }

 private:
  void store(HeaderGroup& group) {
    ScopeTimer timer("cMail = folder->saveHeaders(headers);");
    std::vector<std::pair<mailcore::MessageHeader*, std::string>> headers;
    headers.reserve(group.size());
    for (const PendingHeader& entry : group) headers.emplace_back(entry.header.get(), entry.uid);
    // A failure is noted by the folder, whose note the receive reports.
    const std::vector<CFolder::MailPtr> stored = folder_.saveHeaders(headers);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (!stored[i]) {
        LOG_ERROR("save mail fail.");
      } else if (group[i].notify) {
        report(*stored[i]);
      }
    }
  }

  void report(CMail& mail) {
    LOG_DEBUG("notify front %d/%d folder %d", count_.load(), total_, folder_.id());
    if (callback_ == nullptr) return;
    const CMail::Record record = mail.getEmailInfo(false);
    MailRecord copy = *record;
    ProgressEvent event(kProgressItem, 0, 0);
    event.mail = &copy;
    callback_->notify(event);
  }

  AbstractCallback* callback_;
  CFolder& folder_;
  std::atomic<int> count_{0};
  int total_;
  const std::unordered_set<int> queuedMarks_;
  HeaderGroup pending_;
  std::unordered_set<std::string> seenUids_;
  HeaderStoreLane lane_;  // last: stopped before the rest goes
};

std::vector<std::size_t> ImapProtocol::headerBatches(std::size_t n) {
  std::vector<std::size_t> batches;
  std::size_t left = n;
  std::size_t cut = 10;
  while (left != 0) {
    if (left >= cut) {
      batches.push_back(cut);
      left -= cut;
      cut = cut < 1000 ? cut * 10 : 1000;
    } else {
      batches.push_back(left);
      left = 0;
    }
  }
  return batches;
}

int ImapProtocol::FetchMsgList(int folderId) {
  const std::shared_ptr<CFolder> folder = findFolder(folderId);
  if (!folder) return -1;
  struct IdleOnExit {
    CFolder& folder;
    ImapProtocol* protocol;
    ~IdleOnExit() { folder.setFetchStatus(0, protocol); }
  };
  std::vector<std::string> bodies;
  int result = 0;
  bool listed = false;
  m_errorReported = false;
  {
    IdleOnExit idle{*folder, this};
    const auto start = std::chrono::steady_clock::now();
    const AccountRecord* account = liveAccount();
    if (account == nullptr) return -1;
    m_fetchSet = account->getFetchSet();
    m_maxFetchNum = account->getMaxFetchNum();

    std::vector<NewUid> newUids;
    result = FetchUid(folderId, newUids, bodies);
    if (result == mailcore::ErrorConnection && m_session) {
      updateSession();
      newUids.clear();
      bodies.clear();
      result = FetchUid(folderId, newUids, bodies);
    }
    const FolderRecord info = folder->folderInfo();
    LOG_INFO("It took %s (%s) (count:%d) %.2lf seconds to done FetchUid", m_email.c_str(), info.folder_name.c_str(),
             static_cast<int>(newUids.size()), secondsSince(start));
    if (result != 0) {
      reportReceiveFailure(result);
      return result;
    }
    listed = true;
    // The server answers again: work that waits for a retry need not wait any longer.
    if (AccountRecord* live = m_accounts != nullptr ? m_accounts->getAccountById(m_accountId) : nullptr) {
      if (live->imapTaskManager != nullptr) live->imapTaskManager->serverReachable();
    }
    if (callback() != nullptr) {
      ProgressEvent event(kProgressStart, 0, static_cast<int>(newUids.size()));
      callback()->notify(event);
    }
    if (!newUids.empty()) {
      const long nowSeconds = now();
      std::vector<NewUid> wanted;
      wanted.reserve(newUids.size());
      for (NewUid& entry : newUids) {
        if (!folder->isFetchPaused(entry.uid, nowSeconds)) wanted.push_back(std::move(entry));
      }
      LOG_INFO("imap task num = %u, email=%s", static_cast<unsigned>(wanted.size()), m_email.c_str());
      if (!wanted.empty()) {
        std::unique_ptr<SynchronousLevelLowered> lowered;
        if (wanted.size() > kLowerSyncAbove) lowered = std::make_unique<SynchronousLevelLowered>(folder->db());
        result = FetchHeader(folderId, wanted);
        // After the headers that did arrive were stored and told.
        reportReceiveFailure(result);
      }
      LOG_INFO("It took %s %.2lf seconds to done FetchHeader folder:%s", m_email.c_str(), secondsSince(start),
               info.pretty_name.c_str());
    }
    const std::string failure = storeFailureOfReceive(*folder, bodies);
    if (!failure.empty()) {
      LOG_ERROR("receive of folder %d: %s", folderId, failure.c_str());
      if (callback() != nullptr) callback()->notify(income_shared::storeFailedEvent(failure));
      if (result == 0) result = kStoreFailed;
    }
  }
  if (listed && !bodies.empty()) {
    LOG_DEBUG("fetchbody task start to add after header");
    addBodyTasks(bodies, *folder);
  }
  return result;
}

std::string ImapProtocol::storeFailureOfReceive(CFolder& folder, std::vector<std::string>& bodies) {
  // The bodies are stored by the task queue after the receive has ended; a failed store of this
  // folder tells as long as that mail still lacks its file. Whether storing still fails is found out
  // by storing one mail whose store failed now, in the receive.
  CFolder::FailedStores failed = folder.failedStores();
  if (failed.reason.empty() || failed.retryUid.empty()) return failed.reason;
  const std::string uid = failed.retryUid;
  const int result = FetchMsg(folder.folderInfo().folder_name, uidNumber(uid));
  LOG_INFO("folder %d: download of uid %s after a failed store: %d", folder.id(), uid.c_str(), result);
  if (!folder.hasUidMailWithState(uid, kHasBody)) {
    failed = folder.failedStores();
    return !failed.reason.empty() ? failed.reason
                                  : "storing mail uid " + uid + " of folder " + std::to_string(folder.id()) +
                                        " failed again: download result " + std::to_string(result);
  }
  // There is room again: the other mails whose store failed follow with the bodies of this receive;
  // only a header not stored is still told.
  bodies.erase(std::remove(bodies.begin(), bodies.end(), uid), bodies.end());
  failed = folder.failedStores();
  return failed.withoutRow ? failed.reason : std::string();
}

int ImapProtocol::FetchUid(int folderId, std::vector<NewUid>& newUids, std::vector<std::string>& bodies) {
  mailcore::AutoreleasePool pool;
  const std::shared_ptr<CFolder> folder = findFolder(folderId);
  if (!folder) return -1;
  const int ready = initSession();
  if (ready != 0) return ready;
  const FolderRecord info = folder->folderInfo();
  if (callback() != nullptr) {
    ProgressEvent event(kProgressText, 0, 100);
    event.text = "正在同步" + info.pretty_name;
    callback()->notify(event);
  }
  // Marks made here that wait in the task queue are newer than the server's listing: they are kept.
  // Taken before the listing, so that a task that ends meanwhile still counts.
  const std::unordered_set<int> queuedMarks = queuedFlagMails(*folder);
  ErrorCode error = mailcore::ErrorNone;
  mailcore::Array* messages = nullptr;
  {
    ScopeTimer timer("ImapProtocol::FetchUid");
    messages = m_session->fetchMessagesByUID(str(imapServerName(info.folder_name)),
                                             mailcore::IMAPMessagesRequestKindFlags,
                                             mailcore::IndexSet::indexSetWithRange(mailcore::RangeMake(1, UINT64_MAX)),
                                             nullptr, &error);
    LOG_DEBUG("fetch folder %s uid return!", info.pretty_name.c_str());
  }
  if (error != mailcore::ErrorNone) {
    LOG_ERROR("imap fetchMessagesByUID error code=%u , response=%s, email=%s", static_cast<unsigned>(error),
              getLastResponse().c_str(), m_email.c_str());
    return error;
  }
  if (messages == nullptr) {
    LOG_ERROR("imap fetchMessagesByUID error messages = null");
    return -1;
  }
  checkUidValidity(*folder);

  // The server's messages newest first, as the header fetch takes them; the k-th is message
  // count - 1 - k of the answer.
  const unsigned count = messages->count();
  auto newestFirst = [messages, count](unsigned k) {
    return messages->at<mailcore::IMAPMessage>(count - 1 - k);
  };
  std::vector<std::string> uids;
  uids.reserve(count);
  for (unsigned k = 0; k < count; ++k) uids.push_back(std::to_string(newestFirst(k)->uid()));
  std::map<std::string, std::uint32_t> serverUids;
  for (unsigned i = 0; i < count; ++i) {
    serverUids.emplace(uids[count - 1 - i], messages->at<mailcore::IMAPMessage>(i)->sequenceNumber());
  }
  folder->setServerUids(serverUids);
  if (accountGone()) {
    newUids.clear();
    bodies.clear();
    return 0;
  }

  // One look-up of the folder for every listed uid, not one per uid and question.
  const std::vector<int> states = m_maxFetchNum == -1 ? std::vector<int>() : folder->statesOfUids(uids);
  std::vector<std::pair<std::string, int>> listed;
  listed.reserve(count);
  for (unsigned k = 0; k < count; ++k) {
    mailcore::IMAPMessage* message = newestFirst(k);
    listed.emplace_back(uids[k], static_cast<int>(message->flags()));
    if (m_maxFetchNum == -1) continue;
    const bool candidate = m_maxFetchNum == 0 || static_cast<int>(k) < m_maxFetchNum;
    if (!candidate) continue;
    if (states[k] < kMailHeaderOnly) newUids.push_back({message->sequenceNumber(), uids[k]});
    if (m_fetchSet > 1 && states[k] < kHasBody) bodies.push_back(uids[k]);
  }
  if (!queuedMarks.empty()) {
    listed.erase(std::remove_if(listed.begin(), listed.end(),
                                [&](const std::pair<std::string, int>& entry) {
                                  return queuedMarks.count(static_cast<int>(folder->mailIdOfUid(entry.first))) != 0;
                                }),
                 listed.end());
  }
  const std::map<std::string, int> changedFlags = folder->changedServerFlags(listed);
  if (!changedFlags.empty()) {
    folder->updateFlags(changedFlags);
    if (callback() != nullptr) {
      ProgressEvent event(kProgressRefresh, folderId, 0);
      callback()->notify(event);
    }
  }
  return 0;
}

std::unordered_set<int> ImapProtocol::queuedFlagMails(CFolder& folder) {
  AccountRecord* account = m_accounts != nullptr ? m_accounts->getAccountById(folder.accountId()) : nullptr;
  if (account == nullptr || account->imapTaskManager == nullptr) return {};
  return account->imapTaskManager->flagTaskMails(folder.id());
}

void ImapProtocol::checkUidValidity(CFolder& folder) {
  const std::uint32_t validity = m_session->selectedFolderUIDValidity();
  AccountRecord* account = m_accounts != nullptr ? m_accounts->getAccountById(m_accountId) : nullptr;
  if (validity == 0 || account == nullptr) return;
  const std::string key = kUidValidityPrefix + std::to_string(folder.id());
  const std::string stored = m_accounts->getAccountConf(*account, key, "");
  const std::string current = std::to_string(validity);
  if (stored == current) return;
  if (!stored.empty()) {
    LOG_WARN("folder %d renumbered by the server: UIDVALIDITY %s -> %s", folder.id(), stored.c_str(),
             current.c_str());
    // Queued work names messages by their old uids: it would hit other messages now.
    if (account->imapTaskManager != nullptr) account->imapTaskManager->dropFolderTasks(folder.id());
    detachServerUids(folder, stored);
  }
  // Kept through the account's own store, so that a restart still knows the old numbering.
  m_accounts->setAccountConf(*account, key, current);
}

void ImapProtocol::detachServerUids(CFolder& folder, const std::string& oldValidity) {
  // The stored mails keep their rows, bodies and flags but no longer answer to the old numbers; as
  // the renumbered headers arrive, the lost-mail matching gives each its new uid.
  int detached = 0;
  for (const auto& [id, mail] : folder.listMail()) {
    if (mail->state() == kMailDeleted) continue;
    const std::string uid = mail->getEmailInfo(false)->uid;
    if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos) continue;
    folder.updateMailHandle(uid, "uv" + oldValidity + "-" + uid);
    folder.registerLostMail(mail);
    ++detached;
  }
  LOG_INFO("folder %d: %d mails wait for their new uids", folder.id(), detached);
}

int ImapProtocol::fetchHeaderBatch(const std::string& serverName, const std::vector<NewUid>& batch,
                                   mailcore::Array* extra, ImapHeaderCallback& callback, int number, bool last) {
  const std::uint32_t highest = uidNumber(batch.front().uid);
  const std::uint32_t lowest = uidNumber(batch.back().uid);
  mailcore::IndexSet* range = mailcore::IndexSet::indexSetWithRange(mailcore::RangeMake(lowest, highest - lowest));
  LOG_DEBUG("indexSet:%s", range->description()->UTF8Characters());
  ErrorCode error = mailcore::ErrorNone;
  mailcore::Array* messages = nullptr;
  {
    ScopeTimer timer("ImapProtocol::FetchHeader");
    const auto kind = static_cast<mailcore::IMAPMessagesRequestKind>(
        mailcore::IMAPMessagesRequestKindFlags | mailcore::IMAPMessagesRequestKindHeaders |
        mailcore::IMAPMessagesRequestKindFullHeaders);
    messages = m_session->fetchMessagesByUIDWithExtraHeaders(str(serverName), kind, range, &callback, extra, &error);
  }
  const int answered = messages != nullptr ? static_cast<int>(messages->count()) : 0;
  if (last) {
    LOG_DEBUG("fetchMessagesByUIDWithExtraHeaders batch No:last, error:%d, messages:%d", static_cast<int>(error),
              answered);
  } else {
    LOG_DEBUG("fetchMessagesByUIDWithExtraHeaders batch No:%d, error:%d, messages:%d", number,
              static_cast<int>(error), answered);
  }
  return error;
}

int ImapProtocol::FetchHeader(int folderId, const std::vector<NewUid>& newUids) {
  mailcore::AutoreleasePool pool;
  const std::shared_ptr<CFolder> folder = findFolder(folderId);
  if (!folder) return -1;
  if (newUids.empty()) return 0;
  mailcore::Array* extra = mailcore::Array::array();
  extra->addObject(MCSTR("X-IBC-SecMail"));
  extra->addObject(MCSTR("X-P-CUID"));
  const std::string serverName = imapServerName(folder->folderInfo().folder_name);
  LOG_INFO("fetchMessagesByUIDWithExtraHeaders folderName %s, start %d, end %d length %d", serverName.c_str(),
           static_cast<int>(uidNumber(newUids.back().uid)), static_cast<int>(uidNumber(newUids.front().uid)),
           static_cast<int>(newUids.size()));
  ImapHeaderCallback progress(callback(), *folder, static_cast<int>(newUids.size()), queuedFlagMails(*folder));
  const std::vector<std::size_t> batches = headerBatches(newUids.size());
  std::size_t first = 0;
  int result = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const std::vector<NewUid> batch(newUids.begin() + static_cast<long>(first),
                                    newUids.begin() + static_cast<long>(first + batches[b]));
    first += batches[b];
    mailcore::AutoreleasePool batchPool;
    result = fetchHeaderBatch(serverName, batch, extra, progress, static_cast<int>(b + 1), b + 1 == batches.size());
    progress.flush();
    if (result != 0) break;
  }
  progress.drain();
  return result;
}

void ImapProtocol::addBodyTasks(const std::vector<std::string>& bodies, CFolder& folder) {
  LOG_DEBUG("fetchbody task start to add");
  AccountRecord* account = m_accounts != nullptr ? m_accounts->getAccountById(folder.accountId()) : nullptr;
  if (account == nullptr || account->isshow == AccountManager::kDeletedShow || account->imapTaskManager == nullptr) return;
  for (const std::string& uid : bodies) {
    auto task = std::make_unique<ImapTaskRecord>();
    task->priority = kBodyTaskPriority;
    task->retryNum = 0;
    task->task_type = 0;
    task->account_id = folder.accountId();
    task->folder_id = folder.id();
    task->email_id = 0;
    task->uid = static_cast<int>(uidNumber(uid));
    account->imapTaskManager->addTask(std::move(task));
  }
}

int ImapProtocol::FetchFolders(std::vector<FolderRecord>& folders) {
  mailcore::AutoreleasePool pool;
  int result = initSession();
  if (result != 0) {
    const unsigned code = static_cast<unsigned>(result);
    sendErrorMessage(&code);
    return result;
  }
  ErrorCode error = mailcore::ErrorNone;
  mailcore::Array* listed = m_session->fetchAllFolders(&error);
  if (error != mailcore::ErrorNone || listed == nullptr) {
    result = error != mailcore::ErrorNone ? error : -1;
    LOG_ERROR("FetchFolders error, code=%u, response=%s, email=%s", static_cast<unsigned>(result),
              getLastResponse().c_str(), m_email.c_str());
    const unsigned code = static_cast<unsigned>(result);
    sendErrorMessage(&code);
    return result;
  }
  for (unsigned i = 0; i < listed->count(); ++i) {
    auto* entry = listed->at<mailcore::IMAPFolder>(i);
    if ((entry->flags() & mailcore::IMAPFolderFlagNoSelect) != 0) continue;
    const std::string name = imapDisplayName(entry->path() != nullptr ? entry->path()->UTF8Characters() : "");
    const char delimiter = entry->delimiter();
    FolderRecord record;
    record.id = 0;
    record.folder_name = name;
    record.flag = static_cast<int>(entry->flags());
    record.seperator = delimiter != 0 ? std::string(1, delimiter) : std::string();
    std::string path;
    std::string last;
    std::size_t start = 0;
    while (start <= name.size()) {
      const std::size_t end = delimiter != 0 ? name.find(delimiter, start) : std::string::npos;
      const std::string piece = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!piece.empty()) {
        path += record.seperator + piece;
        last = piece;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    record.pretty_name = last;
    record.path = path;
    record.isoffline = 0;
    record.isshow = 1;
    LOG_DEBUG("folder %2d: %s  flag: %d", static_cast<int>(i), record.path.c_str(), record.flag);
    folders.push_back(std::move(record));
  }
  return 0;
}
