// The folder's receiving side: a receive from the server (and its take-over by a second request),
// the storing of received messages, headers and copied records, the lost-mail registry, the fetch
// failure counts and what follows a stored mail (spam handling, contacts, the last sent mail).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "database/DBManager.h"
#include "mailcore/MCData.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "platform/FailureLog.h"
#include "protocol/IncomeProtocol.h"
#include "runtime/AbstractCallback.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/SysUtil.h"
#include "runtime/ThreadPool.h"
#include "security/SecurityTool.h"
#include "spamfilter/CSpamFilter.h"
#include "store/AccountManager.h"
#include "store/CFolder.h"
#include "store/CFolderManager.h"
#include "store/MailContacts.h"
#include "store/MailHeaderText.h"
#include "store/StoreCrashPoints.h"

namespace {

// Threads that encrypt and write the files of one received group side by side.
constexpr std::size_t kGroupFileWriters = 4;
// Up to this many files of a received group are synced one by one rather than by a file-system sync.
constexpr std::size_t kFilesSyncedOneByOne = 4;

// Archive, drafts and starred: mail kept there is taught to the filter as normal.
constexpr int kFolderNormalMask = kFolderArchive | kFolderDrafts | kFolderStarred;
constexpr const char* kTestMailPrefix = "PLIMO_TEST_MAIL_";
// An empty file "<mail id>.unstored" in the store directory: the store of that mail failed.
constexpr const char* kUnstoredSuffix = ".unstored";

std::uintptr_t address(const void* object) { return reinterpret_cast<std::uintptr_t>(object); }

std::atomic<CSpamFilter*> g_spamFilter{nullptr};

CSpamFilter* spamFilterInUse() {
  CSpamFilter* filter = g_spamFilter.load();
  return filter != nullptr ? filter : CSpamFilter::getInstance();
}

}  // namespace

// The reporting object of one receive. The protocol holds it for the whole receive; a take-over
// points it at the second request's callback, and that request takes its callback back before it
// returns, so a callback is never reached after its owner has gone.
class ReceiveRelay : public AbstractCallback {
 public:
  explicit ReceiveRelay(AbstractCallback* target) : target_(target) {}
  void notify(const ProgressEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (target_ != nullptr) target_->notify(event);
  }
  void setTarget(AbstractCallback* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = target;
  }
  // Forgets the target when it is still `target`; waits for an event being delivered to it.
  void release(AbstractCallback* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (target_ == target) target_ = nullptr;
  }

 private:
  std::mutex mutex_;
  AbstractCallback* target_;
};

// ---- receiving ----

int CFolder::update(AbstractCallback* callback) {
  LOG_DEBUG("entering...");
  waitFolderInit();
  auto relay = std::make_shared<ReceiveRelay>(callback);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fetchStatus == 1) {
      relay.reset();
    } else {
      // Claimed under the lock, so two requests never both start a receive.
      m_fetchStatus = 1;
      m_runningProtocol = nullptr;
      m_relay = relay;
    }
  }
  if (!relay) {
    takeOverReceive(callback);
    if ((folderInfo().flag & kFolderJunk) != 0) saveSpamLearning();
    return 0;
  }

  // Whatever way the receive ends (a result, an exception), the status goes back to 0 before the
  // protocol is deleted, unless another receive has claimed the folder meanwhile.
  struct StatusReset {
    CFolder* folder;
    std::shared_ptr<ReceiveRelay> relay;
    ~StatusReset() {
      {
        std::lock_guard<std::mutex> lock(folder->m_lock);
        if (folder->m_relay == relay || folder->m_relay == nullptr) {
          folder->m_fetchStatus = 0;
          folder->m_runningProtocol = nullptr;
          folder->m_relay = nullptr;
        }
      }
      folder->m_fetchChanged.notify_all();
    }
  };

  int result = -1;
  std::unique_ptr<IncomeProtocol> protocol;
  {
    StatusReset reset{this, relay};
    AccountRecord* account = m_folderMgr->accountManager()->getAccountById(m_accountId);
    protocol = account != nullptr ? account->createIncomeProtocol() : nullptr;
    if (!protocol) {
      if (m_folderMgr->getAccountType() != "special") LOG_ERROR("m_folderMgr->getSession NULL error");
      return -1;
    }
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_relay == relay) m_runningProtocol = protocol.get();
    }
    protocol->setCallback(relay.get());
    protocol->cancel(false);
    try {
      result = protocol->FetchMsgList(m_id);
    } catch (const std::exception& e) {
      LOG_ERROR("FetchMsgList of folder %d threw: %s", m_id, e.what());
    } catch (...) {
      LOG_ERROR("FetchMsgList of folder %d threw", m_id);
    }
  }
  protocol.reset();
  if ((folderInfo().flag & kFolderJunk) != 0) saveSpamLearning();
  return result;
}

void CFolder::takeOverReceive(AbstractCallback* callback) {
  LOG_INFO("FetchMsgList is runing set new callback handle");
  std::shared_ptr<ReceiveRelay> relay;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fetchStatus == 1 && callback != nullptr) relay = m_relay;
  }
  // Outside the folder lock: the relay's lock is held while an event is delivered.
  if (relay) relay->setTarget(callback);
  LOG_INFO("waiting for pre FetchMsgList stop");
  if (callback == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    while (m_fetchStatus == 1 && m_relay == relay) {
      m_fetchChanged.wait_for(lock, std::chrono::milliseconds(kTakeOverPollMs));
    }
  }
  LOG_INFO("pre FetchMsgList stoped return now");
  if (relay) relay->release(callback);
}

void CFolder::saveSpamLearning() {
  try {
    spamFilterInUse()->save();
  } catch (const std::exception& e) {
    LOG_ERROR("spam filter save failed: %s", e.what());
  }
}

// ---- storing ----

CFolder::MailPtr CFolder::saveMailData(mailcore::Data* message, bool async, const std::string& uid) {
  LOG_INFO("entering %s data=0x%x, uid=%s", "CFolder::saveMailData", static_cast<unsigned>(address(message)),
           uid.c_str());
  if (message == nullptr || refusedForView("saveMailData")) return nullptr;
  mailcore::AutoreleasePool pool;
  return storeMessage(mailcore::MessageParser::messageParserWithData(message), async, uid, std::string());
}

CFolder::MailPtr CFolder::storeReceivedMail(mailcore::Data* message, const std::string& uid, std::string* failure) {
  std::string why;
  MailPtr mail;
  if (message != nullptr && !refusedForView("storeReceivedMail")) {
    mailcore::AutoreleasePool pool;
    mail = storeMessage(mailcore::MessageParser::messageParserWithData(message), false, uid, std::string(), &why);
  }
  if (mail) {
    noteStored(uid);
  } else if (!why.empty()) {
    why = "storing mail uid " + uid + " failed: " + why;
    LOG_ERROR("folder %d: %s", m_id, why.c_str());
    noteStoreFailure(uid, why);
  }
  if (failure != nullptr) *failure = why;
  return mail;
}

// ---- the note of failed stores ----

std::string CFolder::unstoredMarker(std::uint32_t id) const {
  return FileUtil::joinPath(m_storeDir, std::to_string(id) + kUnstoredSuffix);
}

void CFolder::removeUnstoredMarker(std::uint32_t id) const {
  const std::string marker = unstoredMarker(id);
  FileUtil::removeStoredFile(marker);
}

void CFolder::noteStoreFailure(const std::string& uid, const std::string& failure) {
  std::uint32_t id = 0;
  bool marked = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const MailPtr mail = findByUidLocked(uid);
    id = mail ? static_cast<std::uint32_t>(mail->id()) : 0;
    const auto [entry, added] = m_failedStores.emplace(uid, id);
    marked = !added && entry->second == id;
    entry->second = id;
    m_storeFailure = failure;
  }
  if (id == 0 || marked || m_storeDir.empty()) return;
  // An empty file needs no room of the disk that just refused the mail's file, where a row's update
  // may not find any; synced, so that a restart knows of the failure.
  const std::string marker = unstoredMarker(id);
  if (FileUtil::writeFile(marker, "", 0) != 0) {
    LOG_ERROR("folder %d: the failed store of mail %u is not marked in %s: %s", m_id, id, marker.c_str(),
              std::strerror(errno));
  }
}

void CFolder::noteStored(const std::string& uid) {
  std::uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_failedStores.find(uid);
    if (found == m_failedStores.end()) return;
    id = found->second;
    m_failedStores.erase(found);
    if (m_failedStores.empty()) m_storeFailure.clear();
  }
  if (id != 0) removeUnstoredMarker(id);
}

CFolder::FailedStores CFolder::failedStores() {
  std::map<std::string, std::uint32_t> noted;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_failedStores.empty()) return FailedStores();
    noted = m_failedStores;
  }
  // The mails' states are read outside the folder lock (a mail's own mutex comes after it).
  FailedStores result;
  std::vector<std::pair<std::string, std::uint32_t>> gone;
  for (const auto& [uid, id] : noted) {
    MailPtr mail;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      mail = findByUidLocked(uid);
      // A mail that had no row (its header, or a new mail, was not stored) lacks it while the server
      // lists it; once it has its row, that store is done.
      if (!mail && id == 0 && (m_serverUids.empty() || m_serverUids.count(uid) != 0)) {
        result.withoutRow = true;
        continue;
      }
    }
    const bool lacksFile =
        mail && id != 0 && static_cast<std::uint32_t>(mail->id()) == id && mail->state() < kMailFileStored;
    if (!lacksFile) {
      gone.emplace_back(uid, id);
    } else if (result.retryUid.empty()) {
      result.retryUid = uid;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [uid, id] : gone) {
      const auto found = m_failedStores.find(uid);
      if (found != m_failedStores.end() && found->second == id) m_failedStores.erase(found);
    }
    if (m_failedStores.empty()) m_storeFailure.clear();
    result.reason = m_storeFailure;
  }
  for (const auto& [uid, id] : gone) {
    if (id != 0) removeUnstoredMarker(id);
  }
  return result;
}

void CFolder::restoreStoreFailures(const std::vector<std::string>& names) {
  const std::size_t suffix = std::strlen(kUnstoredSuffix);
  for (const std::string& name : names) {
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kUnstoredSuffix) != 0) continue;
    const std::string digits = name.substr(0, name.size() - suffix);
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto id = static_cast<std::uint32_t>(std::stoul(digits));
    const MailPtr mail = getMailById(id);
    if (!mail || mail->state() >= kMailFileStored) {
      // Stored whole or gone since: the marker is stale.
      removeUnstoredMarker(id);
      continue;
    }
    const std::string uid = mail->getEmailInfo(false)->uid;
    LOG_WARN("folder %d: mail %u (uid %s) still lacks its file after a failed store", m_id, id, uid.c_str());
    std::lock_guard<std::mutex> lock(m_lock);
    m_failedStores.emplace(uid, id);
    if (m_storeFailure.empty()) {
      m_storeFailure = "storing mail uid " + uid + " failed before the service started; it still lacks its file in " +
                       m_storeDir;
    }
  }
}

CFolder::MailPtr CFolder::saveParsedMail(mailcore::MessageParser* parsed, const std::string& uid,
                                         const std::string& encryptedFile) {
  if (parsed == nullptr || parsed->data() == nullptr || refusedForView("saveMailData")) return nullptr;
  mailcore::AutoreleasePool pool;
  return storeMessage(parsed, false, uid, encryptedFile);
}

CFolder::MailPtr CFolder::storeMessage(mailcore::MessageParser* parser, bool async, const std::string& uid,
                                       const std::string& encryptedFile, std::string* failure) {
  mailcore::Data* message = parser->data();
  MailPtr mail;
  CMail::Prepared prepared;
  {
    std::lock_guard<std::mutex> save(m_saveLock);
    mail = getMailObject(uid);
    const bool isNew = mail->id() == 0;
    const int previousState = mail->state();
    prepared.record = *mail->getEmailInfo(false);
    if (!isNew && prepared.record.done == kMailDeleted) {
      // Deleted here while its download was under way: storing it would bring the mail back.
      LOG_INFO("uid %s was deleted in folder %d; its download is not stored", uid.c_str(), m_id);
      return nullptr;
    }
    const std::string previousPath = prepared.record.source_file;
    platform::clearLastCallFailure();
    mail->parseMailData(parser, prepared, true, uid);
    LOG_INFO("parseMailData return %d", 0);
    const std::string path = prepared.record.source_file;
    int rc = path.empty() ? -1 : 0;
    if (rc == 0 && !async) {
      // A store nobody can fetch again is complete on disk before its row says so.
      rc = encryptedFile.empty() ? mail->saveMailToFile(path, message->bytes(), message->length(), failure)
                                 : mail->linkMailFile(encryptedFile, path, message->bytes(), message->length());
      prepared.record.done = kMailFileStored;
    } else {
      prepared.record.done = kMailParsed;
    }
    if (rc == 0) {
      if (!async) store_crash_points::reach(store_crash_points::kFileWritten);
      rc = mail->saveMailToDb(prepared, failure);
      LOG_INFO("saveMailToDb uid %s return %d", uid.c_str(), rc);
    }
    if (rc == CMail::kDeletedMeanwhile) {
      LOG_INFO("uid %s was deleted in folder %d while its download was stored; it is not stored", uid.c_str(), m_id);
      FileUtil::removeStoredFile(path);
      return nullptr;
    }
    if (rc != 0) {
      LOG_ERROR("store of uid %s in folder %d failed: %d", uid.c_str(), m_id, rc);
      // A file name reserved for this store goes again; a mail's own file stays.
      if (path != previousPath && !path.empty()) FileUtil::removeStoredFile(path);
      // Nothing was stored: a header-only mail stays as it was and is fetched again.
      if (path.empty() && failure != nullptr) {
        const std::string call = platform::lastCallFailure();
        *failure = !call.empty() ? call : "no file could be made in " + getStorePath();
      }
      return nullptr;
    }
    store_crash_points::reach(store_crash_points::kRowCommitted);
    if (isNew) addMailObject(static_cast<unsigned>(prepared.record.id), mail, true, uid, prepared.record.cuid);
    if (async) queueFileWrite(mail, message, path, isNew, previousState);
    onMailStored(mail);
    checkSentMailXcuid(mail);
  }
  afterMailStored(mail, prepared);
  return mail;
}

void CFolder::queueFileWrite(const MailPtr& mail, mailcore::Data* message, const std::string& path, bool isNew,
                             int previousState) {
  auto bytes = std::make_shared<const std::string>(message->bytes(), message->length());
  try {
    ThreadPool::getInstance()->commit([self = shared_from_this(), mail, bytes, path, isNew, previousState] {
      self->finishAsyncStore(mail, bytes, path, isNew, previousState);
    });
  } catch (const std::exception& e) {
    LOG_ERROR("file of mail %d not queued: %s", mail->id(), e.what());
    finishAsyncStore(mail, bytes, path, isNew, previousState);
  }
}

void CFolder::afterMailStored(const MailPtr& mail, const CMail::Prepared& prepared) {
  if (prepared.needsBodyText) mail->queueBodyText(prepared.record);
  if (!prepared.veriCode.empty()) SecurityTool::activeAndDownloadEx(prepared.veriCode);
}

std::vector<CFolder::MailPtr> CFolder::saveNewMailBatch(const std::vector<std::pair<mailcore::Data*, std::string>>& messages,
                                                        std::vector<std::string>* failures) {
  mailcore::AutoreleasePool pool;
  std::vector<std::pair<mailcore::MessageParser*, std::string>> parsed;
  parsed.reserve(messages.size());
  for (const auto& [message, uid] : messages) {
    parsed.emplace_back(message != nullptr ? mailcore::MessageParser::messageParserWithData(message) : nullptr, uid);
  }
  return storeReceivedMails(parsed, failures);
}

std::vector<CFolder::MailPtr> CFolder::storeReceivedMails(
    const std::vector<std::pair<mailcore::MessageParser*, std::string>>& messages, std::vector<std::string>* failures) {
  const std::unique_ptr<ReceivedGroup> group = writeReceivedGroup(messages);
  return commitReceivedGroup(*group, failures);
}

std::unique_ptr<CFolder::ReceivedGroup> CFolder::writeReceivedGroup(
    const std::vector<std::pair<mailcore::MessageParser*, std::string>>& messages) {
  LOG_INFO("entering %s messages=%u", "CFolder::storeReceivedMails", static_cast<unsigned>(messages.size()));
  auto group = std::make_unique<ReceivedGroup>();
  group->messages = messages;
  group->stored.resize(messages.size());
  group->failed.resize(messages.size());
  group->storedByOther.resize(messages.size());
  if (refusedForView("storeReceivedMails")) {
    group->refused = true;
    return group;
  }
  mailcore::AutoreleasePool pool;
  // Without the store lock, so that the group before may be committed meanwhile: what another
  // store does to these mails in between is looked at again when the group is committed.
  {
    std::set<std::string> batchUids;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& [parser, uid] = messages[i];
      if (parser == nullptr || parser->data() == nullptr) continue;
      MailPtr mail = getMailObject(uid);
      PendingStore pending{i, mail, {}, mail->id() == 0, std::string(), nullptr, uid};
      pending.prepared.record = *mail->getEmailInfo(false);
      // A uid twice, or a mail with its body (whose file is replaced in place), takes the single
      // store, which syncs on its own.
      if (!batchUids.insert(uid).second || (!pending.isNew && mail->state() >= kMailFileStored)) {
        group->oneByOne.push_back(i);
        continue;
      }
      if (!pending.isNew && pending.prepared.record.done == kMailDeleted) {
        LOG_INFO("uid %s was deleted in folder %d; its download is not stored", uid.c_str(), m_id);
        continue;
      }
      pending.previousPath = pending.prepared.record.source_file;
      pending.parser = parser;
      pending.uid = uid;
      group->batch.push_back(std::move(pending));
    }
  }
  // Each file has a name of its own, reserved for this store; the sync covers the group's files
  // alone while no other group is being written.
  writeBatchFiles(group->batch, group->failed);
  syncBatchFiles(group->batch, group->failed);
  return group;
}

void CFolder::leaveOutTakenMeanwhile(ReceivedGroup& group) {
  std::vector<PendingStore> kept;
  for (PendingStore& pending : group.batch) {
    // What another store (a single download, the header of a new mail, a deletion) made of the uid
    // between the two steps; a new uid seen then had no row.
    MailPtr now = pending.mail;
    if (pending.isNew) {
      std::lock_guard<std::mutex> lock(m_lock);
      now = findByUidLocked(pending.uid);
    }
    if (!now) {
      kept.push_back(std::move(pending));
      continue;
    }
    const int state = now->state();
    if (state >= kMailParsed && state != kMailDeleted) {
      // That store gave it its body and tells of it: the mail stays as it made it.
      LOG_INFO("uid %s was stored in folder %d while its group was written; this download is not stored",
               pending.uid.c_str(), m_id);
      dropWrittenFile(pending);
      group.stored[pending.index] = now;
      group.storedByOther[pending.index] = true;
      continue;
    }
    if (pending.isNew && state == kMailDeleted) {
      LOG_INFO("uid %s was stored and deleted in folder %d while its group was written; it is not stored",
               pending.uid.c_str(), m_id);
      dropWrittenFile(pending);
      continue;
    }
    if (pending.isNew) {
      // A header-only row made meanwhile: the body goes into that row, which keeps its mail id and
      // the user's marks, as for a mail known when the group was written. Never a second row.
      LOG_INFO("uid %s got its header row %d in folder %d while its group was written; its body is stored there",
               pending.uid.c_str(), now->id(), m_id);
      pending.mail = now;
      pending.isNew = false;
      pending.prepared.record.id = now->id();
    }
    kept.push_back(std::move(pending));
  }
  group.batch = std::move(kept);
}

std::vector<CFolder::MailPtr> CFolder::commitReceivedGroup(ReceivedGroup& group, std::vector<std::string>* failures) {
  std::vector<MailPtr>& stored = group.stored;
  std::vector<std::string>& failed = group.failed;
  if (failures != nullptr) failures->assign(group.messages.size(), std::string());
  if (group.refused) return stored;
  std::vector<PendingStore>& batch = group.batch;
  mailcore::AutoreleasePool pool;
  {
    std::lock_guard<std::mutex> save(m_saveLock);
    leaveOutTakenMeanwhile(group);
    commitBatch(batch, failed);
    for (PendingStore& pending : batch) {
      store_crash_points::reach(store_crash_points::kRowCommitted);
      const MailRecord& record = pending.prepared.record;
      if (pending.isNew) addMailObject(static_cast<unsigned>(record.id), pending.mail, true, record.uid, record.cuid);
      onMailStored(pending.mail);
      checkSentMailXcuid(pending.mail);
      stored[pending.index] = pending.mail;
    }
  }
  for (const PendingStore& pending : batch) afterMailStored(pending.mail, pending.prepared);
  const auto& messages = group.messages;
  for (std::size_t i : group.oneByOne) {
    stored[i] = storeReceivedMail(messages[i].first->data(), messages[i].second, &failed[i]);
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!failed[i].empty()) {
      noteStoreFailure(messages[i].second, failed[i]);
    } else if (stored[i]) {
      noteStored(messages[i].second);
    }
  }
  if (failures != nullptr) *failures = failed;
  return stored;
}

bool CFolder::writeGroupFile(PendingStore& pending, std::string* failure) {
  mailcore::AutoreleasePool pool;
  platform::clearLastCallFailure();
  pending.mail->parseMailData(pending.parser, pending.prepared, true, pending.uid);
  const std::string& path = pending.prepared.record.source_file;
  if (path.empty()) {
    *failure = platform::lastCallFailure();
    if (failure->empty()) *failure = "no file could be made in " + getStorePath();
    return false;
  }
  mailcore::Data* message = pending.parser->data();
  // The name was reserved for this store (or is a header-only mail's): no row counts on its content
  // until the group's commit, so it is written where it is.
  if (pending.mail->saveMailToFile(path, message->bytes(), message->length(), failure,
                                   FileUtil::Durability::InPlace) != 0) {
    if (failure->empty()) *failure = "writing " + path + " failed";
    return false;
  }
  return true;
}

void CFolder::writeBatchFiles(std::vector<PendingStore>& batch, std::vector<std::string>& failed) {
  // Decoding and encrypting are most of a group's work, and each mail is its own: they are done
  // side by side, each mail by one thread.
  std::vector<std::string> why(batch.size());
  std::atomic<std::size_t> next{0};
  const std::string storeDir = getStorePath();
  auto write = [&] {
    // Every file of the group is made and written in the folder's store folder: reached once for
    // each writer, not twice for each file.
    const platform::FolderRunBelow run = FileUtil::storedFolderRun(storeDir);
    for (std::size_t k = next++; k < batch.size(); k = next++) writeGroupFile(batch[k], &why[k]);
  };
  // The cores this process may run on, not the machine's: writers beyond them only take turns, and
  // each is a thread made and ended per group.
  const std::size_t cores = SysUtil::usableCores();
  const std::size_t writers = std::min({batch.size(), cores, kGroupFileWriters});
  std::vector<std::thread> helpers;
  for (std::size_t w = 1; w < writers; ++w) {
    try {
      helpers.emplace_back(write);
    } catch (const std::system_error& e) {
      LOG_WARN("no helper thread for the mail files (%s): fewer write side by side", e.what());
      break;
    }
  }
  write();
  for (std::thread& helper : helpers) helper.join();
  std::vector<PendingStore> written;
  for (std::size_t k = 0; k < batch.size(); ++k) {
    PendingStore& pending = batch[k];
    if (why[k].empty()) {
      pending.prepared.record.done = kMailFileStored;
      written.push_back(std::move(pending));
      continue;
    }
    failed[pending.index] = "storing mail uid " + pending.uid + " failed: " + why[k];
    LOG_ERROR("folder %d: %s", m_id, failed[pending.index].c_str());
    dropWrittenFile(pending);
  }
  batch = std::move(written);
}

void CFolder::syncBatchFiles(std::vector<PendingStore>& batch, std::vector<std::string>& failed) {
  if (batch.empty()) return;
  std::vector<std::string> folders;
  for (const PendingStore& pending : batch) {
    const std::string& path = pending.prepared.record.source_file;
    const std::string folder = path.substr(0, path.find_last_of('/'));
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  std::vector<std::string> files;
  for (const PendingStore& pending : batch) files.push_back(pending.prepared.record.source_file);
  // A few files are synced one by one: a file-system sync also waits for whatever else is being
  // written there, which only pays off for a larger group.
  std::string why;
  const bool synced = batch.size() <= kFilesSyncedOneByOne ? FileUtil::syncFilesOf(files, &why)
                                                           : FileUtil::syncFileSystemsOf(folders, &why);
  if (synced) {
    // Every file of the group is whole on disk before any row names it: a store cut short leaves
    // stray files, which the folder's next start removes, never a row without its file.
    for (std::size_t i = 0; i < batch.size(); ++i) store_crash_points::reach(store_crash_points::kFileWritten);
    return;
  }
  for (const PendingStore& pending : batch) {
    failed[pending.index] = "storing mail uid " + pending.prepared.record.uid + " failed: " + why;
    LOG_ERROR("folder %d: %s", m_id, failed[pending.index].c_str());
    dropWrittenFile(pending);
  }
  batch.clear();
}

void CFolder::dropWrittenFile(const PendingStore& pending) {
  const std::string& path = pending.prepared.record.source_file;
  if (path.empty() || path == pending.previousPath) return;
  FileUtil::removeStoredFile(path);
}

bool CFolder::commitRows(std::vector<PendingStore>& batch, std::string* failure) {
  if (batch.empty()) return true;
  bool committed = false;
  try {
    DBManager::Transaction transaction(*m_db);
    // A known mail may have attachment rows of an earlier store; a new one has none (ids are
    // never reused). One statement for the group: each would scan the whole table.
    std::vector<int> known;
    for (const PendingStore& pending : batch) {
      if (!pending.isNew) known.push_back(pending.prepared.record.id);
    }
    bool complete = known.empty() || m_db->deleteAttachmentsOfMails(known) >= 0;
    if (!complete && failure != nullptr) *failure = "main.db: the old attachment rows could not be removed";
    for (PendingStore& pending : batch) {
      if (!complete) break;
      // A known mail deleted meanwhile writes nothing; its adoption below cleans up after it.
      if (CMail::writeMailRows(*m_db, pending.prepared, failure, false) < 0) {
        LOG_ERROR("store of uid %s in folder %d failed: the batch of %u is rolled back",
                  pending.prepared.record.uid.c_str(), m_id, static_cast<unsigned>(batch.size()));
        complete = false;
        break;
      }
    }
    if (complete) {
      store_crash_points::reach(store_crash_points::kGroupRowsWritten);
      transaction.commit();
      committed = true;
    }
  } catch (const std::exception& e) {
    LOG_ERROR("commit of %u mails in folder %d failed: %s", static_cast<unsigned>(batch.size()), m_id, e.what());
    if (failure != nullptr) *failure = std::string("main.db: ") + e.what();
  }
  if (committed) {
    adoptCommitted(batch);
    return true;
  }
  // The ids the rolled-back inserts got are handed out again: a new mail is new again, so that a
  // retry inserts its row instead of updating a row that does not exist (or another mail's).
  for (PendingStore& pending : batch) {
    if (pending.isNew) pending.prepared.record.id = 0;
  }
  if (failure != nullptr && failure->empty()) *failure = "main.db: the rows were rolled back";
  return false;
}

void CFolder::adoptCommitted(std::vector<PendingStore>& batch) {
  std::vector<int> ids;
  for (const PendingStore& pending : batch) ids.push_back(pending.prepared.record.id);
  std::vector<AttachRecord> rows;
  m_db->getAttachmentsOfMails(m_accountId, m_id, ids, rows);
  std::unordered_map<int, std::vector<AttachRecord>> byMail;
  for (AttachRecord& row : rows) byMail[row.email_id].push_back(std::move(row));
  for (PendingStore& pending : batch) {
    auto own = byMail.find(pending.prepared.record.id);
    std::vector<AttachRecord> stored;
    if (own != byMail.end()) {
      stored = std::move(own->second);
      // In the order a single mail's query gives them.
      std::sort(stored.begin(), stored.end(), [](const AttachRecord& a, const AttachRecord& b) { return a.id < b.id; });
    }
    if (!pending.mail->adoptStoredRows(*m_db, pending.prepared.record, std::move(stored))) {
      LOG_INFO("uid %s was deleted in folder %d while its group was stored; it is not stored",
               pending.prepared.record.uid.c_str(), m_id);
      pending.mail.reset();
    }
  }
  // A mail deleted meanwhile is neither stored nor failed.
  batch.erase(std::remove_if(batch.begin(), batch.end(), [](const PendingStore& pending) { return !pending.mail; }),
              batch.end());
}

void CFolder::commitBatch(std::vector<PendingStore>& batch, std::vector<std::string>& failed) {
  std::string why;
  if (commitRows(batch, &why)) return;
  if (batch.size() > 1) {
    // Most often a full disk: the group's files took the room its rows need. Each mail is then
    // committed alone, and the file of one whose rows cannot be leaves room for the next.
    LOG_WARN("folder %d: the rows of %u mails were not committed together (%s); each is tried alone", m_id,
             static_cast<unsigned>(batch.size()), why.c_str());
  }
  std::vector<PendingStore> committed;
  for (PendingStore& pending : batch) {
    std::vector<PendingStore> alone;
    alone.push_back(std::move(pending));
    std::string aloneWhy = why;
    if (batch.size() > 1 && commitRows(alone, &aloneWhy)) {
      // Empty when the mail was deleted meanwhile.
      for (PendingStore& stored : alone) committed.push_back(std::move(stored));
      continue;
    }
    const PendingStore& failedStore = alone.front();
    failed[failedStore.index] = "storing mail uid " + failedStore.prepared.record.uid + " failed: " + aloneWhy;
    LOG_ERROR("folder %d: %s", m_id, failed[failedStore.index].c_str());
    dropWrittenFile(failedStore);
  }
  batch = std::move(committed);
}

void CFolder::finishAsyncStore(const MailPtr& mail, std::shared_ptr<const std::string> bytes, std::string path,
                               bool wasNew, int previousState) {
  const int rc = mail->saveMailToFile(path, bytes->data(), bytes->size());
  if (rc == 0) {
    store_crash_points::reach(store_crash_points::kAsyncFileWritten);
    if (mail->setState(kMailFileStored, true) != 0) {
      LOG_INFO("mail %d was deleted while its file was written: file removed", mail->id());
      FileUtil::removeStoredFile(path);
    }
    return;
  }
  LOG_ERROR("file of mail %d (%s) not written: %d", mail->id(), path.c_str(), rc);
  if (wasNew) {
    dropFailedMail(mail, path);
  } else {
    // A header-only mail is fetched again; a mail that had its file keeps it.
    if (previousState == kMailFileStored) {
      mail->setState(kMailFileStored, true);
      return;
    }
    mail->setState(kMailHeaderOnly, true);
    FileUtil::removeStoredFile(path);
  }
}

void CFolder::dropFailedMail(const MailPtr& mail, const std::string& path) {
  const CMail::Record record = mail->getEmailInfo(false);
  // Rows and file go before the index entry, so whoever sees the mail gone finds nothing of it.
  m_db->deleteEmailWithData(m_accountId, m_id, mail->id());
  if (!path.empty()) FileUtil::removeStoredFile(path);
  removeMailObject(static_cast<unsigned>(mail->id()), mail, record->uid, record->cuid);
}

CFolder::MailPtr CFolder::saveMailData(mailcore::MessageHeader* header, const std::string& uid) {
  LOG_INFO("entering header=0x%x, uid=%s", static_cast<unsigned>(address(header)), uid.c_str());
  if (header == nullptr || refusedForView("saveMailData")) return nullptr;
  return saveHeaders({{header, uid}}).front();
}

std::vector<CFolder::MailPtr> CFolder::saveHeaders(
    const std::vector<std::pair<mailcore::MessageHeader*, std::string>>& headers, std::string* failure) {
  std::string lastFailure;
  auto failed = [&](const std::string& why) {
    lastFailure = "storing received headers of folder " + std::to_string(m_id) + " failed: " + why;
  };
  std::vector<MailPtr> stored(headers.size());
  if (refusedForView("saveHeaders")) return stored;
  std::vector<std::string> veriCodes;
  {
    // The save lock before the connection, as every store of received mail takes them.
    std::lock_guard<std::mutex> save(m_saveLock);
    mailcore::AutoreleasePool pool;
    std::vector<MailPtr> mails(headers.size());
    std::vector<MailRecord> records(headers.size());
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (headers[i].first == nullptr) continue;
      mails[i] = getMailObject(headers[i].second);
      if (mails[i]->id() != 0) {
        stored[i] = knownMailOfHeader(mails[i], headers[i].second);
        continue;
      }
      records[i] = *mails[i]->getEmailInfo(false);
      records[i].uid = headers[i].second;
      std::string veriCode;
      mails[i]->MessageHeader2EmailInfo(headers[i].first, records[i], &veriCode);
      if (!veriCode.empty()) veriCodes.push_back(std::move(veriCode));
      // The server's copy of a draft removed here before its upload's uid was known.
      if (dropCopyOfRemovedMail(records[i].cuid, headers[i].second)) continue;
      fresh.push_back(i);
    }
    std::vector<std::size_t> saved;
    try {
      DBManager::Transaction transaction(*m_db);
      // No lock of a mail is taken while the connection is held: rows first, publishing after.
      for (std::size_t i : fresh) {
        if (CMail::writeRecordRow(*m_db, records[i]) == 0) {
          saved.push_back(i);
        } else {
          LOG_ERROR("saveMailData FAIL: uid %s", headers[i].second.c_str());
          failed("main.db: the row of uid " + headers[i].second + " was not stored");
        }
      }
      transaction.commit();
    } catch (const std::exception& e) {
      LOG_ERROR("store of %u received headers in folder %d rolled back: %s", static_cast<unsigned>(fresh.size()), m_id,
                e.what());
      failed(std::string("main.db: ") + e.what());
      saved.clear();
    } catch (...) {
      LOG_ERROR("store of %u received headers in folder %d rolled back", static_cast<unsigned>(fresh.size()), m_id);
      failed("main.db: the rows were rolled back");
      saved.clear();
    }
    for (std::size_t i : saved) {
      mails[i]->publishRecord(records[i]);
      addMailObject(static_cast<unsigned>(records[i].id), mails[i], false, headers[i].second, records[i].cuid);
      stored[i] = mails[i];
    }
    if (!saved.empty()) {
      // A header the server already marks seen arrives read: only the others are unread.
      int unread = 0;
      for (std::size_t i : saved) unread += records[i].isread == 0 ? 1 : 0;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_folderInfo.unreadcount += unread;
        m_folderInfo.totalcount += static_cast<int>(saved.size());
      }
      storeFolderRecord();
    }
    for (const MailPtr& mail : stored) {
      if (mail) checkSentMailXcuid(mail);
    }
    for (std::size_t i : fresh) {
      if (!stored[i] && !lastFailure.empty()) noteStoreFailure(headers[i].second, lastFailure);
    }
  }
  if (failure != nullptr) *failure = lastFailure;
  for (const std::string& code : veriCodes) SecurityTool::activeAndDownloadEx(code);
  return stored;
}

CFolder::MailPtr CFolder::knownMailOfHeader(const MailPtr& mail, const std::string& uid) {
  // The uid became known since the receive looked (a body download of it, say): the mail is kept as
  // it is, with its body, marks, comment and tag, and its verification code is not run again.
  if (mail->state() == kMailDeleted) {
    // Stored again, its header would bring back a mail deleted here.
    LOG_INFO("uid %s was deleted in folder %d; its header is not stored", uid.c_str(), m_id);
    return nullptr;
  }
  return mail;
}

CFolder::MailPtr CFolder::saveMailData(const MailRecord& source, const std::string& uid, int state) {
  LOG_INFO("entering header=0x%x id=%u, uid=%s", static_cast<unsigned>(address(&source)),
           static_cast<unsigned>(source.id), uid.c_str());
  if (refusedForView("saveMailData")) return nullptr;
  MailPtr mail;
  {
    std::lock_guard<std::mutex> save(m_saveLock);
    mail = getMailObject(uid);
    const bool isNew = mail->id() == 0;
    MailRecord record;
    copyMailRecord(source, record);
    record.done = state;
    record.account_id = m_accountId;
    record.folder_id = m_id;
    record.uid = uid;
    const int rc = mail->saveMailToDb(record);
    LOG_INFO("saveMailToDb return %d", rc);
    if (rc != 0) {
      if (isNew) return nullptr;
    } else if (isNew) {
      addMailObject(static_cast<unsigned>(record.id), mail, true, uid, record.cuid, record.isread == 0);
    }
    checkSentMailXcuid(mail);
  }
  return mail;
}

void CFolder::useSpamFilter(CSpamFilter* filter) { g_spamFilter.store(filter); }

void CFolder::copyMailRecord(const MailRecord& from, MailRecord& to) { to = from; }

void CFolder::onMailStored(const MailPtr& mail) {
  spamFilter(mail);
  if (folderInfo().flag != kFolderSent || m_folderMgr->getAccountType() != "imap") return;
  if (const std::shared_ptr<MailContactsSink> contacts = mailContactsSink()) {
    try {
      contacts->addMailContacts(*mail->getEmailInfo(false));
    } catch (const std::exception& e) {
      LOG_ERROR("addMailContacts failed: %s", e.what());
    }
  }
}

bool CFolder::spamFilter(const MailPtr& mail) {
  const int flag = folderInfo().flag;
  if ((flag & (kFolderInbox | kFolderJunk | kFolderNormalMask)) == 0) return false;
  const CMail::Record record = mail->getEmailInfo(false);
  CSpamFilter* filter = spamFilterInUse();
  bool spam = false;
  if ((flag & kFolderInbox) != 0 && filter->classify(*record)) {
    LOG_DEBUG("is spam!");
    mail->storeFlag(0, kMailFlagSpam);
    spam = true;
  }
  if ((flag & kFolderJunk) != 0) {
    filter->learnSpam({record.get()});
    mail->storeFlag(0, kMailFlagSpam);
    spam = true;
  }
  if ((flag & kFolderNormalMask) != 0) {
    filter->learnNormal({record.get()});
    mail->storeFlag(1, kMailFlagSpam);
    return false;
  }
  return spam;
}

bool CFolder::checkSentMailXcuid(const MailPtr& mail) {
  if (folderInfo().flag != kFolderSent) return false;
  AccountManager* accounts = m_folderMgr->accountManager();
  AccountRecord* account = accounts->getAccountById(m_accountId);
  if (account == nullptr) return false;
  const std::string last = accounts->getLastSentXcuid(*account);
  const std::string cuid = mail->getEmailInfo(false)->cuid;
  if (last.empty() || cuid.empty() || last != cuid) return false;
  if (cuid.compare(0, std::strlen(kTestMailPrefix), kTestMailPrefix) == 0) {
    accounts->setAccountConf(*account, "SYNC_SENT", "0");
    LOG_INFO("在发件箱，找到了添加帐号时发送的测试邮件,说明服务器开启了同步,关闭本地同步");
  } else {
    LOG_INFO("在发件箱，找到了最后发送的邮件");
  }
  accounts->setLastSentXcuid(*account, "");
  return true;
}

// ---- lost mail ----

int CFolder::registerLostMail(const MailPtr& mail) {
  LOG_INFO("%s() 0x%x", "CFolder::registerLostMail", static_cast<unsigned>(address(mail.get())));
  if (!mail) return 0;
  const std::string uid = mail->getEmailInfo(false)->uid;
  std::lock_guard<std::mutex> lock(m_lock);
  m_lostMails.emplace(uid, static_cast<std::uint32_t>(mail->id()));
  return 0;
}

int CFolder::unregisterLostMail(const std::string& uid) {
  LOG_INFO("%s() uid:%s", "CFolder::unregisterLostMail", uid.c_str());
  std::lock_guard<std::mutex> lock(m_lock);
  m_lostMails.erase(uid);
  return 0;
}

bool CFolder::isMissingOnServer(const std::string& uid) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_serverUids.count(uid) == 0;
}

void CFolder::buildLostMailList() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const auto& [uid, id] : m_emails) {
    if (m_serverUids.count(uid) == 0) m_lostMails.emplace(uid, id);
  }
}

void CFolder::setServerUids(const std::map<std::string, std::uint32_t>& uids) {
  bool first = false;
  std::vector<PendingMove> moves;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_serverUids = uids;
    first = !m_lostListBuilt;
    m_lostListBuilt = true;
    moves.swap(m_awaitingListing);
  }
  for (const PendingMove& move : moves) finishServerMove(move, uids);
  if (first) buildLostMailList();
}

void CFolder::awaitListing(const PendingMove& move) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_awaitingListing.push_back(move);
}

void CFolder::finishServerMove(const PendingMove& move, const std::map<std::string, std::uint32_t>& listed) {
  waitFolderInit();
  for (const PendingMove::Item& item : move.items) {
    if (item.kind == PendingMove::Kind::kLarge) {
      finishLargeMove(move, item, listed);
      continue;
    }
    if (item.kind != PendingMove::Kind::kServer) continue;
    const MailPtr mail = getMailById(static_cast<unsigned>(item.mailId));
    if (!mail || mail->state() == kMailDeleted || mail->getEmailInfo(false)->uid != item.uid) continue;
    if (listed.count(item.uid) != 0) {
      LOG_INFO("move of mail %d stopped before the server moved it: the mail stays", item.mailId);
      continue;
    }
    LOG_INFO("move of mail %d stopped after the server moved uid %s: the source goes", item.mailId, item.uid.c_str());
    deleteMailWithData(static_cast<unsigned>(item.mailId), true);
  }
  m_folderMgr->moveJournal().end(move);
}

void CFolder::finishLargeMove(const PendingMove& move, const PendingMove::Item& item,
                              const std::map<std::string, std::uint32_t>& listed) {
  const MailPtr mail = getMailById(static_cast<unsigned>(item.mailId));
  if (!mail || mail->getEmailInfo(false)->uid != item.uid) return;
  if (listed.count(item.uid) == 0) {
    // Moved: the copy in the destination takes the new uid when the destination's listing brings it.
    LOG_INFO("large move of mail %d stopped after the server moved uid %s: the source goes", item.mailId,
             item.uid.c_str());
    deleteMailWithData(static_cast<unsigned>(item.mailId), true);
    return;
  }
  LOG_INFO("large move of mail %d stopped before the server moved it: the mail stays, its copy goes", item.mailId);
  if (mail->state() == kMailDeleted) mail->setState(item.done, true);
  const std::shared_ptr<CFolder> destination = m_folderMgr->folder(move.destinationFolderId);
  if (!destination) return;
  destination->waitFolderInit();
  const std::uint32_t copyId = destination->mailIdOfUid(item.uid);
  if (copyId != 0 && static_cast<int>(copyId) != item.earlierId) destination->deleteMailWithData(copyId, true);
}

std::map<std::string, std::uint32_t> CFolder::lostMails() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_lostMails;
}

std::string CFolder::matchLostMail(mailcore::MessageHeader* header, const std::string& newUid) {
  if (header == nullptr) return std::string();
  const auto lost = lostMails();
  // Most headers of a sync meet no lost mail: the texts compared are made only when there is one.
  if (lost.empty()) return std::string();
  const std::string subject = header->subject() != nullptr ? header->subject()->utf8() : std::string();
  const std::string sender = mail_header_text::senderText(header);
  const std::string date = mail_header_text::dateText(header);
  const std::string messageId = header->messageID() != nullptr ? header->messageID()->utf8() : std::string();
  // The records are read outside the folder lock (a record may come from the database).
  for (const auto& [uid, id] : lost) {
    const MailPtr mail = getMailById(id);
    if (!mail) {
      std::lock_guard<std::mutex> lock(m_lock);
      const auto found = m_lostMails.find(uid);
      if (found != m_lostMails.end() && found->second == id) m_lostMails.erase(found);
      continue;
    }
    const CMail::Record r = mail->getEmailInfo(false);
    if (r->subject != subject || r->from != sender || r->date != date || r->message_id != messageId) continue;
    LOG_INFO("matched lost mail org_uid = %s, new_uid = %s", r->uid.c_str(), newUid.c_str());
    unregisterLostMail(uid);
    return r->uid;
  }
  return std::string();
}

// ---- fetch failures ----

int CFolder::countFetchFailure(const std::string& uid, int errorCode) {
  std::lock_guard<std::mutex> lock(m_lock);
  int& value = m_fetchFailures[uid][errorCode];
  if (value >= 3) {
    value = static_cast<int>(static_cast<std::uint32_t>(std::time(nullptr)));
  } else {
    ++value;
  }
  return value;
}

std::map<int, int> CFolder::fetchFailures(const std::string& uid) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_fetchFailures.find(uid);
  return found != m_fetchFailures.end() ? found->second : std::map<int, int>();
}

bool CFolder::isFetchPaused(const std::string& uid, std::int64_t now) {
  for (const auto& [code, value] : fetchFailures(uid)) {
    if (code <= 5 || value <= 3) continue;
    const std::int64_t since = now - static_cast<std::int64_t>(static_cast<std::uint32_t>(value));
    if (since < kFetchPauseSeconds) return true;
  }
  return false;
}
