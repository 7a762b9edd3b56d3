/*
 * Caches one mail's database record behind a mutex, loading it lazily from the owning folder's
 * database and replacing it by copying, editing and swapping, so a caller holding an earlier
 * Record keeps an unchanged snapshot. Changes to the seen, flagged and spam marks update the
 * record, the folder's unread count and the database row. For IMAP accounts, seen and flagged are
 * then sent over a pooled session, and the change is queued as a task if sending fails. Reading
 * with the body may queue a body download. The raw source is decrypted from its file with SM4,
 * with an older DES path, and the atomic state never leaves deleted.
 */
#include "store/CMail.h"

#include <cstdlib>

#include "database/DBManager.h"
#include "mailcore/MCData.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCString.h"
#include "protocol/IMAPTaskManager.h"
#include "runtime/CryptUtil.h"
#include "runtime/Logger.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "store/CFolder.h"
#include "store/CFolderManager.h"

namespace {

// A body download: priority 60, task type 0 (FetchMsg).
constexpr int kFetchPriority = 60;
constexpr int kFetchMsgTask = 0;
constexpr int kFlagTaskPriority = 10;
// Tries of a queued mark that the server refused; one it cannot be reached for stays queued.
constexpr int kFlagTaskRetries = 5;

// Sets or clears seen (1) or flagged (4) in the flag word together with the field kept in step
// with it (isread, istop); true when either changed.
bool setFlagBit(MailRecord& r, int bit, bool on) {
  // Any bit other than seen is paired with istop, so callers pass only seen or flagged.
  int& field = bit == kMailFlagSeen ? r.isread : r.istop;
  // A mismatched pair counts as a change, e.g. the seen bit set but isread 0 with on true, so the
  // pair is repaired and reported.
  const bool changed = ((r.flag & bit) != 0) != on || (field != 0) != on;
  r.flag = on ? (r.flag | bit) : (r.flag & ~bit);
  field = on ? 1 : 0;
  return changed;
}

}  // namespace

// The folder is held weakly, and every method that needs it locks it and skips its folder work
// when it is gone.
CMail::CMail(int id, std::weak_ptr<CFolder> folder) : m_folder(std::move(folder)), m_id(id) {}

std::shared_ptr<MailRecord> CMail::readRecord(bool withBody) const {
  auto record = std::make_shared<MailRecord>();
  const std::shared_ptr<CFolder> owner = folder();
  if (owner) {
    record->account_id = owner->accountId();
    record->folder_id = owner->id();
  }
  // With id 0 or no folder nothing is queried, and the record carries only the owner ids, if any.
  if (m_id != 0 && owner) owner->db()->queryMailByID(m_id, *record, withBody);
  return record;
}

// The caller must hold m_mutex. A cached record is re-read only when a body is wanted, the cached
// body is empty and the mail has a row.
CMail::Record CMail::currentRecordLocked(bool withBody) {
  if (!m_mailInfo) {
    m_mailInfo = readRecord(withBody);
  } else if (withBody && m_mailInfo->body.empty() && m_id != 0) {
    std::shared_ptr<MailRecord> reread = readRecord(true);
    // Keep what lives only in memory (an in-memory decryption) across the re-read.
    reread->keptBody = m_mailInfo->keptBody;
    reread->decrypted = m_mailInfo->decrypted;
    reread->signerText = m_mailInfo->signerText;
    reread->decryptAccountText = m_mailInfo->decryptAccountText;
    m_mailInfo = std::move(reread);
  }
  return m_mailInfo;
}

CMail::Record CMail::getEmailInfo(bool withBody) {
  Record record;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    record = currentRecordLocked(withBody);
  }
  // The download is queued outside the lock, and the returned record still lacks the body; each
  // such call queues another task.
  if (withBody && record->done == kMailHeaderOnly) queueBodyFetch(*record);
  return record;
}

void CMail::queueBodyFetch(const MailRecord& record) const {
  const std::shared_ptr<CFolder> owner = folder();
  if (m_id == 0 || !owner) return;
  CFolderManager* manager = owner->folderManager();
  if (manager->getAccountType() != "imap") return;
  AccountRecord* account = manager->accountManager()->getAccountById(owner->accountId());
  if (account == nullptr || account->imapTaskManager == nullptr) return;
  // A uid of 0 means the stored uid string is not one the server assigned.
  const std::uint32_t uid = owner->serverUid(record.uid);
  if (uid == 0) {
    LOG_WARN("no body fetch for mail %d: uid '%s' is not one of the server's", m_id.load(), record.uid.c_str());
    return;
  }
  auto task = std::make_unique<ImapTaskRecord>();
  task->priority = kFetchPriority;
  task->task_type = kFetchMsgTask;
  task->account_id = owner->accountId();
  task->folder_id = owner->id();
  // The task row keeps the uid in a 32-bit signed column: the bit pattern is kept.
  task->uid = static_cast<int>(uid);
  account->imapTaskManager->addTask(std::move(task));
}

std::vector<AttachRecord> CMail::attachments() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The flag is set before loading, so an empty or failed load is not retried; the list is cached
  // for the object's life and returned by copy.
  if (!m_attachLoaded) {
    m_attachLoaded = true;
    loadAttachments(m_attachments);
  }
  return m_attachments;
}

void CMail::adoptRecord(MailRecord record) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only an empty cache is filled; a record already held is kept.
  if (!m_mailInfo) m_mailInfo = std::make_shared<const MailRecord>(std::move(record));
}

void CMail::adoptRecord(Record record) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_mailInfo) m_mailInfo = std::move(record);
}

bool CMail::hasRecord() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_mailInfo != nullptr;
}

void CMail::loadAttachments(std::vector<AttachRecord>& list) const {
  const std::shared_ptr<CFolder> owner = folder();
  if (m_id == 0 || !owner) return;
  owner->db()->getAttachments(owner->accountId(), owner->id(), m_id, list);
}

void CMail::modifyRecord(const std::function<void(MailRecord&)>& change) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The change runs under the lock, so it must not call this mail's locking methods, because
  // std::mutex is not recursive.
  auto edited = std::make_shared<MailRecord>(*currentRecordLocked(false));
  change(*edited);
  m_mailInfo = std::move(edited);
}

void CMail::withRecord(const std::function<void(const MailRecord&)>& use) {
  std::lock_guard<std::mutex> lock(m_mutex);
  use(*currentRecordLocked(false));
}

bool CMail::dropRecord() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A record whose kept body is not empty holds an in-memory decryption that a re-read could not
  // restore, so it is not dropped.
  if (!m_mailInfo || !m_mailInfo->keptBody.empty()) return false;
  m_mailInfo.reset();
  return true;
}

mailcore::Data* CMail::getMailData() {
  // Only source_file is needed, so the body is not read and no download is queued.
  const Record record = getEmailInfo(false);
  LOG_INFO("entering sourceFile = %s", record->source_file.c_str());
  const std::shared_ptr<CFolder> owner = folder();
  if (!owner || record->source_file.empty()) return nullptr;
  std::string bytes;
  const int result =
      SecurityTool::SM4CryptDecryptFile(owner->folderManager()->getStoreKeyIdentity(), record->source_file, bytes);
  if (result != SecurityTool::kOk) {
    // Only a file of an old installation's format is read the old way; any other failure (no key,
    // a damaged or missing file) has no body to offer.
    if (result != SecurityTool::kOldFormatFile) {
      LOG_ERROR("decrypting %s failed: %d", record->source_file.c_str(), result);
      return nullptr;
    }
    LOG_WARN("use des3 decrypt");
    // Output left by the failed SM4 attempt is discarded before the DES read.
    bytes.clear();
    CryptUtil::readDesFile(record->source_file, bytes);
  }
  // An empty result from either path gives no data.
  if (bytes.empty()) return nullptr;
  return mailcore::Data::dataWithBytes(bytes.data(), static_cast<unsigned>(bytes.size()));
}

int CMail::setState(int state, bool persist) {
  // On failure compare_exchange_weak reloads current, so the deleted check runs again on the fresh
  // value; -1 is returned only when deletion blocks the change.
  int current = m_state.load();
  do {
    // A deleted mail stays deleted: a download that finishes late must not bring it back.
    if (current == kMailDeleted && state != kMailDeleted) return -1;
  } while (!m_state.compare_exchange_weak(current, state));
  // Without persist only the in-memory state changes; the record and its row keep their old done
  // value.
  if (!persist) return 0;
  changeRecord(
      [this, state](MailRecord& r) {
        // Deleted meanwhile (under this mail's mutex, as the deletion marks it): the row says so.
        if (m_state.load() != state) return false;
        r.done = state;
        return true;
      },
      [](DBManager& db, const MailRecord& r) { db.setMailInfoDoneFlag(r.account_id, r.folder_id, r.id, r.done); });
  return 0;
}

bool CMail::changeRecord(const std::function<bool(MailRecord&)>& change, const Persist& persist) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Record before = currentRecordLocked(false);
  auto after = std::make_shared<MailRecord>(*before);
  // A change that returns false leaves the cache, the unread count and the row untouched, and
  // changeRecord returns false.
  if (!change(*after)) return false;
  const std::shared_ptr<CFolder> owner = folder();
  if (owner) {
    // The unread count follows isread of the counted mails; a mail already out of the indexes no
    // longer counts.
    if (before->isread != after->isread && state() < kMailDeleted) {
      // For example, isread going from 0 to 1 passes -1, and going from 1 to 0 passes +1.
      owner->adjustUnreadCount(before->isread != 0 ? 1 : -1, this);
    }
    // The persist callback runs under the mutex and its result is not checked here. The cache is
    // replaced even with no folder or an id of 0.
    if (persist && m_id != 0) persist(*owner->db(), *after);
  }
  m_mailInfo = std::move(after);
  return true;
}

int CMail::storeStateFlag(int bit, bool on) {
  // It starts at 1, so when nothing is written (no change, no folder, id 0) the result is 0.
  int stored = 1;
  changeRecord([bit, on](MailRecord& r) { return setFlagBit(r, bit, on); },
               [&](DBManager& db, const MailRecord& r) {
                 stored = bit == kMailFlagSeen ? db.setMailRead(r.id, on, r.flag) : db.setMailFlag(r.id, on, r.flag);
               });
  return stored > 0 ? 0 : -1;
}

int CMail::storeSpam(int op) {
  int stored = 1;
  changeRecord(
      [op](MailRecord& r) {
        // Op 0 sets the spam bit and op 1 clears it. Any other op replaces the whole word, e.g.
        // seen|spam becomes spam alone.
        const int word = op == 0 ? (r.flag | kMailFlagSpam) : op == 1 ? (r.flag & ~kMailFlagSpam) : kMailFlagSpam;
        if (word == r.flag) return false;
        r.flag = word;
        return true;
      },
      [&](DBManager& db, const MailRecord& r) { stored = db.setMailFlag(r.id, r.istop != 0, r.flag); });
  return stored > 0 ? 0 : -1;
}

int CMail::tellServer(int op, int flag, const MailRecord& record) const {
  const std::shared_ptr<CFolder> owner = folder();
  if (!owner) return -1;
  CFolderManager* manager = owner->folderManager();
  const std::uint32_t uid = owner->serverUid(record.uid);
  SessionPool& pool = manager->sessionPool();
  // The folder object's address is the pool key, so sessions are looked up per folder.
  const auto key = reinterpret_cast<SessionPool::Key>(owner.get());
  IncomeProtocol* session = pool.getSession(key);
  if (session == nullptr) return -1;
  const int result = session->StoreFlag(owner->folderInfo().folder_name, uid, op, flag);
  pool.releaseSession(session, key);
  return result;
}

int CMail::storeFlag(int op, int flag) {
  LOG_INFO("entering storeFlag op= %d, flag=%d", op, flag);
  int local = 0;
  switch (flag) {
    case kMailFlagSeen:
    case kMailFlagFlagged:
      // Op 0 sets the mark and any other op clears it.
      local = storeStateFlag(flag, op == 0);
      break;
    case kMailFlagSpam:
      // Spam changes return here and never reach the server.
      return storeSpam(op);
    default:
      // Nothing else is kept in step with the server.
      return 0;
  }
  const std::shared_ptr<CFolder> owner = folder();
  // For non-IMAP accounts or offline folders, the local result is returned.
  if (!owner || owner->folderManager()->getAccountType() != "imap" || owner->folderInfo().isoffline != 0) return local;
  const CMail::Record record = getEmailInfo(false);
  if (owner->serverUid(record->uid) == 0) {
    // A mail the server does not list (a temporary uid of our own) has nothing to change there.
    LOG_WARN("flag %d of mail %d stays local: uid '%s' is not one of the server's", flag, m_id.load(),
             record->uid.c_str());
    return local;
  }
  // From here the server's result is returned, not the local one; a failure queues the mark and is
  // still reported as a failure.
  const int result = tellServer(op == 0 ? 0 : 1, flag, *record);
  if (result != 0) queueFlagTask(*owner, owner->serverUid(record->uid));
  return result;
}

void CMail::queueFlagTask(CFolder& owner, std::uint32_t uid) const {
  // The change stays here; the server hears of it from the task queue, which sends the mail's marks
  // as they are when the task runs and keeps the task until the server took them.
  AccountRecord* account = owner.folderManager()->accountManager()->getAccountById(owner.accountId());
  // Without an id the task could not name the mail, so nothing is queued.
  if (account == nullptr || account->imapTaskManager == nullptr || m_id == 0) {
    LOG_ERROR("mark of mail %d not sent to the server and not queued: no task queue", m_id.load());
    return;
  }
  LOG_WARN("mark of mail %d queued for the server (uid %u)", m_id.load(), static_cast<unsigned>(uid));
  auto task = std::make_unique<ImapTaskRecord>();
  task->priority = kFlagTaskPriority;
  task->retryNum = kFlagTaskRetries;
  task->task_type = imap_task::kStoreFlag;
  task->account_id = owner.accountId();
  task->folder_id = owner.id();
  task->email_id = m_id;
  task->uid = static_cast<int>(uid);
  account->imapTaskManager->addTask(std::move(task));
}

bool CMail::updateFlagsFromHeader(mailcore::MessageHeader* header) {
  if (header == nullptr) return false;
  // Only the presence of these extra headers counts; their values are ignored.
  const bool seen = header->extraHeaderValueForName(MCSTR("Seen")) != nullptr;
  const bool flagged = header->extraHeaderValueForName(MCSTR("Flagged")) != nullptr;
  const mailcore::String* sizeText = header->extraHeaderValueForName(MCSTR("Size"));
  // A missing or non-numeric size gives 0, which leaves the stored size alone.
  const int size = sizeText != nullptr ? std::atoi(sizeText->UTF8Characters()) : 0;

  return changeRecord(
      [&](MailRecord& r) {
        bool changed = setFlagBit(r, kMailFlagSeen, seen);
        // changed stays last in the || so setFlagBit always runs.
        changed = setFlagBit(r, kMailFlagFlagged, flagged) || changed;
        if (size != 0 && size != r.size) {
          r.size = size;
          changed = true;
        }
        return changed;
      },
      [](DBManager& db, const MailRecord& r) { db.updateMailExtInfo(r); });
}

int CMail::setTag(const std::string& name, int tagId) {
  // The cache changes even if the database write below fails or there is no folder.
  modifyRecord([&](MailRecord& r) {
    r.tag = name;
    r.tag_id = tagId;
  });
  const std::shared_ptr<CFolder> owner = folder();
  return owner && owner->db()->setMailTag(m_id, name, tagId) > 0 ? 0 : -1;
}

int CMail::setComment(const std::string& text) {
  modifyRecord([&](MailRecord& r) { r.comment = text; });
  const std::shared_ptr<CFolder> owner = folder();
  return owner && owner->db()->setMailComment(m_id, text) > 0 ? 0 : -1;
}

int CMail::updateUid(const std::string& uid) {
  // Stays -1 when no write happens (id 0 or no folder), although the cache still takes the new
  // uid.
  int result = -1;
  changeRecord(
      [&uid](MailRecord& r) {
        r.uid = uid;
        return true;
      },
      [&](DBManager& db, const MailRecord& r) { result = db.updateUid(r.id, r.uid); });
  return result;
}

void CMail::clearReceiptWanted() {
  // The check without the body avoids a body read when there is nothing to clear.
  if (getEmailInfo(false)->receipt_wanted == 0) return;
  // The full record with its body is read so that saveMailInfo writes the whole row; a header-only
  // mail also gets a download queued.
  const Record withBody = getEmailInfo(true);
  MailRecord stored = *withBody;
  stored.receipt_wanted = 0;
  modifyRecord([](MailRecord& r) { r.receipt_wanted = 0; });
  const std::shared_ptr<CFolder> owner = folder();
  if (owner) owner->db()->saveMailInfo(stored);
}
