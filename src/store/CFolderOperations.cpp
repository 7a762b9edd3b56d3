// Removing, emptying, importing, exporting and uploading the mails of one folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "database/DBManager.h"
#include "mailcore/MCData.h"
#include "mailcore/MCObject.h"
#include "protocol/IMAPTaskManager.h"
#include "protocol/IncomeProtocol.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "store/CFolder.h"
#include "store/CFolderManager.h"

namespace {

// Deletes, empties, imports, exports and uploads the mails of one folder, keeping the in-memory
// mail objects, the database rows, the encrypted stored files and the mail server in step.
// Deletions read each mail's record before its row goes, then remove the row, the stored file and
// the object. Server deletes and appends go through the session pool, or become queued tasks for
// the account's IMAP task manager when they fail or are deferred. A bounded map of removed client
// ids, guarded by m_lock, lets dropCopyOfRemovedMail recognise server copies of mails already
// removed here. Imports stamp a new X-P-CUID value into the message before saving it, and exports
// decrypt the stored file into a name that never replaces an existing file.
constexpr int kTaskAppend = 2;
constexpr int kTaskDelete = 6;
constexpr int kTaskPriority = 10;
constexpr int kDeletedBit = 8;
constexpr const char* kCuidField = "X-P-CUID";

// An empty path is skipped, so callers can pass the source_file of a record that has no stored
// file.
void removeFile(const std::string& path) {
  if (path.empty()) return;
  LOG_INFO("deleteing %s", path.c_str());
  FileUtil::removeStoredFile(path);
}

// Every task gets the same priority; callers pass uid 0 when no server uid is known, as appendMail
// does.
std::unique_ptr<ImapTaskRecord> makeTask(int type, int retries, int accountId, int folderId, int mailId,
                                         std::uint32_t uid) {
  auto task = std::make_unique<ImapTaskRecord>();
  task->priority = kTaskPriority;
  task->retryNum = retries;
  task->task_type = type;
  task->account_id = accountId;
  task->folder_id = folderId;
  task->email_id = mailId;
  task->uid = static_cast<int>(uid);
  return task;
}

// Where the header block ends (the index of its empty line), or the text's size.
std::size_t headerEnd(const std::string& text) {
  // Walks line starts and stops at the first empty line, either "\r\n" or "\n". For "A:
  // 1\r\n\r\nbody", the newline at 5 moves line to 6, where "\r\n" starts, so 6 is returned.
  for (std::size_t line = 0; line < text.size();) {
    if (text.compare(line, 2, "\r\n") == 0 || text[line] == '\n') return line;
    const std::size_t next = text.find('\n', line);
    // A last line with no newline means no empty line was found, so the whole text counts as
    // header.
    if (next == std::string::npos) return text.size();
    line = next + 1;
  }
  return text.size();
}

// The name must be followed directly by ':' and is compared case-insensitively; the >= test also
// rejects a name with no room for the colon at the end of the text.
bool startsWithField(const std::string& text, std::size_t line, const char* name) {
  const std::size_t length = std::strlen(name);
  if (line + length >= text.size() || text[line + length] != ':') return false;
  return strncasecmp(text.c_str() + line, name, length) == 0;
}

}  // namespace

// Replaces the value of the message's client id (unfolded, inside the header block only) with `cuid`,
// or puts the field in front of the message when its header has none.
std::string CFolder::withClientId(const std::string& message, const std::string& cuid) {
  // Only lines before end are searched, so an X-P-CUID line in the body is never touched.
  const std::size_t end = headerEnd(message);
  for (std::size_t line = 0; line < end;) {
    std::size_t next = message.find('\n', line);
    next = next == std::string::npos ? message.size() : next + 1;
    if (startsWithField(message, line, kCuidField)) {
      // The field's folded continuation lines belong to its old value.
      std::size_t stop = next;
      // Continuation lines start with a space or tab; stop moves past each of them but never past
      // end, so the blank separator line is kept.
      while (stop < end && (message[stop] == ' ' || message[stop] == '\t')) {
        const std::size_t more = message.find('\n', stop);
        stop = more == std::string::npos ? message.size() : more + 1;
      }
      // The new line keeps the old line's ending. "X-P-CUID: a\n  b\nSubject: s\n\nbody" with cuid
      // "c" becomes "X-P-CUID: c\nSubject: s\n\nbody"; a field line that ends the text without a
      // newline gets "\r\n".
      const bool bareNewline = next >= 1 && message[next - 1] == '\n' && (next < 2 || message[next - 2] != '\r');
      const std::string ending = bareNewline ? "\n" : "\r\n";
      return message.substr(0, line) + kCuidField + ": " + cuid + ending + message.substr(stop);
    }
    line = next;
  }
  // When no field is found, it is prepended with "\r\n", even if the text has no header block at
  // all.
  return std::string(kCuidField) + ": " + cuid + "\r\n" + message;
}

bool CFolder::serverUidNumber(const std::string& uid, std::uint32_t& out) {
  // At most 10 digits means stoull can neither throw nor overflow here; "", "-1" and "12a" return
  // false.
  if (uid.empty() || uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long value = std::stoull(uid);
  // A uid such as "4294967296" passes the digit test but fails here, as does "0".
  if (value == 0 || value > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

// Returns -1 when refused for a view or when the row delete fails, -2 for an unknown id and 0 on
// success. Passing removeObject as false leaves the object in place for the caller to drop.
int CFolder::deleteMailWithData(unsigned emailId, bool removeObject) {
  LOG_INFO("entering emailId = %u", emailId);
  if (refusedForView("deleteMailWithData")) return -1;
  const MailPtr mail = getMailById(emailId);
  if (!mail) {
    LOG_ERROR("emailID %u not exist", emailId);
    return -2;
  }
  // Read before the row goes: a record not in memory would come back empty and keep its file.
  const CMail::Record record = mail->getEmailInfo(false);
  const int result = m_db->deleteEmailWithData(m_accountId, m_id, static_cast<int>(emailId));
  if (result != 0) {
    LOG_ERROR("m_db->deleteEmail return:%d", result);
    return -1;
  }
  // The earlier return on a failed row delete means no file is removed while its row remains.
  removeFile(record->source_file);
  if (removeObject) {
    LOG_INFO("deleteing mail object, 0x%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(mail.get())));
    removeMailObject(emailId, mail, record->uid, record->cuid);
  }
  LOG_INFO("return 0");
  return 0;
}

// Returns the count of mails found and deleted, or -1 when no id exists or any row delete fails.
// Unknown ids are only logged. All rows go in one transaction, so one failure leaves every file
// and object untouched.
int CFolder::deleteMailsWithData(const std::vector<unsigned>& emailIds) {
  LOG_INFO("entering %u mails", static_cast<unsigned>(emailIds.size()));
  if (refusedForView("deleteMailsWithData")) return -1;
  // The records are read before their rows go: a record not in memory would come back empty.
  struct Doomed {
    unsigned id;
    MailPtr mail;
    CMail::Record record;
  };
  std::vector<Doomed> mails;
  for (unsigned id : emailIds) {
    if (MailPtr mail = getMailById(id)) {
      CMail::Record record = mail->getEmailInfo(false);
      mails.push_back({id, std::move(mail), std::move(record)});
    } else {
      LOG_ERROR("emailID %u not exist", id);
    }
  }
  if (mails.empty()) return -1;
  try {
    // Only rows while the connection is held: the objects' and folder's locks are taken after.
    DBManager::Transaction transaction(*m_db);
    for (const Doomed& doomed : mails) {
      if (m_db->deleteEmailWithData(m_accountId, m_id, static_cast<int>(doomed.id)) != 0) {
        // Throwing skips commit; both catch blocks then return -1 before any file is removed.
        throw std::runtime_error("deleteEmailWithData " + std::to_string(doomed.id));
      }
    }
    transaction.commit();
  } catch (const std::exception& e) {
    LOG_ERROR("deleting %u mails of folder %d rolled back: %s", static_cast<unsigned>(mails.size()), m_id, e.what());
    return -1;
  } catch (...) {
    LOG_ERROR("deleting %u mails of folder %d rolled back", static_cast<unsigned>(mails.size()), m_id);
    return -1;
  }
  bool removed = false;
  for (const Doomed& doomed : mails) {
    removeFile(doomed.record->source_file);
    // The call comes before the || so it runs for every mail; with the operands swapped, a true
    // result would skip the remaining drops.
    removed = dropMailObject(doomed.id, doomed.mail, doomed.record->uid, doomed.record->cuid) || removed;
  }
  // The folder record is stored once for the whole batch, and only if some drop reported a change.
  if (removed) storeFolderRecord();
  return static_cast<int>(mails.size());
}

// Counts drop at most once per mail. A second call, or a mail that is no longer in m_vemails or
// has been replaced there by another object, changes no counts. The locks are taken in this order:
// the mail's record, then m_lock.
void CFolder::markTombstone(const MailPtr& mail) {
  bool counted = false;
  // The mail leaves the counts and the pages at once, as it would after a restart; under the mail's
  // mutex no flag change can slip between reading isread and leaving the counts.
  mail->withRecord([&](const MailRecord& record) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_vemails.find(static_cast<std::uint32_t>(mail->id()));
    if (found == m_vemails.end() || found->second != mail || mail->state() >= kMailDeleted) return;
    --m_folderInfo.totalcount;
    if (record.isread == 0) --m_folderInfo.unreadcount;
    mail->setState(kMailDeleted, false);
    counted = true;
  });
  // The record is marked deleted even when the counts were not changed.
  mail->modifyRecord([](MailRecord& record) {
    record.done = kMailDeleted;
    record.flag |= kDeletedBit;
  });
  // The folder record is stored outside both locks, and only when the counts changed.
  if (counted) storeFolderRecord();
}

// An unknown id returns 0, as if already deleted. The server delete is tried only for online IMAP
// folders whose uid is numeric. A failed server delete is queued with 5 retries and does not stop
// the local delete.
int CFolder::deleteMail(unsigned emailId) {
  LOG_INFO("entering deleteMail emailId = %u", emailId);
  if (refusedForView("deleteMail")) return -1;
  const MailPtr mail = getMailById(emailId);
  if (!mail) return 0;
  const CMail::Record record = mail->getEmailInfo(false);
  // Marked first: a body download finishing meanwhile then finds the mail deleted and stores nothing.
  markTombstone(mail);
  const FolderRecord info = folderInfo();
  std::uint32_t uid = 0;
  if (m_folderMgr->getAccountType() == "imap" && info.isoffline == 0 && serverUidNumber(record->uid, uid)) {
    m_db->setMailInfoDoneFlag(m_accountId, m_id, static_cast<int>(emailId), kMailDeleted);
    const int server = m_folderMgr->sessionPool().withSession(
        [&](IncomeProtocol& session) { return session.DeleteEx(info.folder_name, {uid}); });
    if (server != 0) {
      LOG_WARN("server delete error: %d, queued again", server);
      queueTask(makeTask(kTaskDelete, 5, m_accountId, m_id, static_cast<int>(emailId), uid));
    }
  }
  // The row goes whatever the server said; if the row delete fails, -1 is returned and the stored
  // file stays.
  const int result = m_db->deleteEmail(m_accountId, m_id, static_cast<int>(emailId));
  if (result != 0) {
    LOG_ERROR("m_db->deleteEmail return:%d", result);
    return -1;
  }
  removeFile(record->source_file);
  LOG_INFO("return 0");
  return 0;
}

// Each op's tagId ends as 0 on success, -1 for an unknown mail or -2 for a failed row delete, with
// text set for the failures; the return is always 0. Server deletes are sent as one batch after
// all local work. For IMAP, uids that isMissingOnServer reports or that are not numeric are left
// out of that batch.
int CFolder::deleteMailEx(std::vector<MailOp>& list) {
  LOG_INFO("entering deleteMailEx params = %u", static_cast<unsigned>(list.size()));
  if (refusedForView("deleteMailEx")) return -1;
  const std::string kind = m_folderMgr->getAccountType();
  std::vector<std::uint32_t> imapUids;
  std::vector<std::string> popUids;
  for (MailOp& op : list) {
    op.tagId = 0;
    const MailPtr mail = getMailById(static_cast<unsigned>(op.mailId));
    if (!mail) {
      op.tagId = -1;
      op.text = "源邮件不存在!";
      continue;
    }
    const CMail::Record record = mail->getEmailInfo(false);
    if (kind == "pop3") {
      popUids.push_back(record->uid);
    } else if (!isMissingOnServer(record->uid)) {
      std::uint32_t uid = 0;
      if (serverUidNumber(record->uid, uid)) {
        imapUids.push_back(uid);
      } else {
        LOG_ERROR("%s(), uid:%s stoi error", "CFolder::deleteMailEx", record->uid.c_str());
      }
    }
    markTombstone(mail);
    removeFile(record->source_file);
    const int result = m_db->deleteEmail(m_accountId, m_id, op.mailId);
    if (result != 0) {
      LOG_ERROR("m_db->deleteEmail return:%d", result);
      op.tagId = -2;
      op.text = StrUtil::utf8ToAnsi(record->subject) + ",删除邮件失败!";
    }
  }
  const FolderRecord info = folderInfo();
  int server = 0;
  if (kind == "imap" && info.isoffline == 0 && !imapUids.empty()) {
    server = m_folderMgr->sessionPool().withSession(
        [&](IncomeProtocol& session) { return session.DeleteEx(info.folder_name, imapUids); });
    if (server != 0) {
      // Each uid is queued on its own with mail id 0; by now the rows are already deleted.
      for (std::uint32_t uid : imapUids) queueTask(makeTask(kTaskDelete, 5, m_accountId, m_id, 0, uid));
    }
  } else if (kind == "pop3" && !popUids.empty()) {
    server = m_folderMgr->sessionPool().withSession(
        [&](IncomeProtocol& session) { return session.deleteMessagesByUid(popUids); });
  }
  // A failed POP3 delete is only logged here; only the IMAP branch queues retries.
  if (server != 0) LOG_WARN("server delete error: %d", server);
  return 0;
}

// Ownership of the task passes to the account's task manager; with no account or no manager, the
// task is dropped after a log line.
void CFolder::queueTask(std::unique_ptr<ImapTaskRecord> task) {
  AccountRecord* account = m_folderMgr->accountManager()->getAccountById(m_accountId);
  if (account == nullptr || account->imapTaskManager == nullptr) {
    LOG_ERROR("IMAP task manager not init accountId=%u", static_cast<unsigned>(m_accountId));
    return;
  }
  account->imapTaskManager->addTask(std::move(task));
}

// Keeps at most 64 ids in insertion order. A repeated id only updates its uid and keeps its place,
// and the 65th new id evicts the oldest one.
void CFolder::noteRemovedClientId(const std::string& cuid, std::uint32_t serverUid) {
  if (cuid.empty()) return;
  // A receive meets such a copy soon after the removal or never: a few dozen are plenty.
  constexpr std::size_t kKept = 64;
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_removedClientIds.emplace(cuid, serverUid).second) {
    m_removedClientIdOrder.push_back(cuid);
  } else {
    m_removedClientIds[cuid] = serverUid;
  }
  if (m_removedClientIdOrder.size() > kKept) {
    m_removedClientIds.erase(m_removedClientIdOrder.front());
    m_removedClientIdOrder.erase(m_removedClientIdOrder.begin());
  }
}

// Returns true when the server copy must not be stored. Non-numeric uids and unknown client ids
// return false. The remembered uid is updated under the lock, so a repeat of the same uid returns
// true without queuing a second delete, while a new uid queues one.
bool CFolder::dropCopyOfRemovedMail(const std::string& cuid, const std::string& uid) {
  if (cuid.empty()) return false;
  std::uint32_t number = 0;
  if (!serverUidNumber(uid, number)) return false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_removedClientIds.find(cuid);
    if (found == m_removedClientIds.end()) return false;
    if (found->second == number) return true;  // its deletion is queued already
    found->second = number;
  }
  LOG_INFO("server copy %s of removed mail (X-P-CUID %s) in folder %d: not stored, deleted", uid.c_str(), cuid.c_str(),
           m_id);
  // The task is queued after the lock is released.
  queueTask(makeTask(kTaskDelete, 5, m_accountId, m_id, 0, number));
  return true;
}

void CFolder::dropAllMailObjects() {
  // Removes the mail objects only; their rows and files are left as they are.
  for (const auto& [id, mail] : listMail()) {
    const CMail::Record record = mail->getEmailInfo(false);
    removeMailObject(id, mail, record->uid, record->cuid);
  }
}

// Returns 0 unless refused for a view. For an online IMAP folder, the server folder is cleared
// first and every mail is then deleted locally, whatever the server returned. Otherwise
// deleteMailEx is used, which for POP3 also deletes on the server.
int CFolder::clearFolder(bool keepFile) {
  // Emptying a view would delete the mails of every folder it shows.
  if (refusedForView("clearFolder")) return -1;
  const FolderRecord info = folderInfo();
  const std::map<std::uint32_t, MailPtr> mails = listMail();
  LOG_INFO("entering account_name:%s, folder:%s, keepFile=%d , mails size:%u", m_folderMgr->getAccountEmail().c_str(),
           info.folder_name.c_str(), keepFile ? 1 : 0, static_cast<unsigned>(mails.size()));
  if (m_folderMgr->getAccountType() == "imap" && info.isoffline == 0) {
    const int server = m_folderMgr->sessionPool().withSession(
        [&](IncomeProtocol& session) { return session.ClearFolder(info.folder_name); });
    if (server != 0) LOG_WARN("imap server expunge error %d, delete local", server);
    // removeObject is false because dropAllMailObjects removes every object afterwards.
    for (const auto& [id, mail] : mails) deleteMailWithData(id, false);
  } else {
    std::vector<MailOp> list;
    for (const auto& [id, mail] : mails) {
      MailOp op;
      op.mailId = static_cast<std::int32_t>(id);
      list.push_back(op);
    }
    deleteMailEx(list);
  }
  dropAllMailObjects();
  failedStores();  // the marks of failed stores go with their mails
  LOG_INFO("return 0");
  return 0;
}

// Returns -5 for a null path or unreadable file, -1 for an empty one, -4 when the data cannot be
// built, 0 when refused or not saved, and otherwise the new mail's id. The pool holds autoreleased
// mailcore objects such as data until return.
int CFolder::importEmail(const char* path, int upload) {
  LOG_DEBUG("importEmail %s", path != nullptr ? path : "");
  if (path == nullptr) return -5;
  if (refusedForView("importEmail")) return 0;
  mailcore::AutoreleasePool pool;
  std::string bytes;
  if (FileUtil::readFileBytes(path, bytes) == 0) {
    struct stat info {};
    // An empty file is not a file that cannot be read.
    if (::stat(path, &info) != 0 || info.st_size != 0) return -5;
  }
  if (bytes.empty()) {
    LOG_DEBUG("data string empty!");
    return -1;
  }
  LOG_DEBUG("parse start");
  // Each import gets a new client id that replaces any in the file, so two imports of one file
  // never share it.
  const std::string text = withClientId(bytes, StrUtil::newUniqueId());
  mailcore::Data* data = mailcore::Data::dataWithBytes(text.data(), static_cast<unsigned>(text.size()));
  if (data == nullptr) return -4;
  const MailPtr mail = saveMailData(data, false, StrUtil::newUniqueId());
  if (!mail || mail->id() == 0) return 0;
  // Only upload == 1 sends the mail to the server; other values just store it.
  if (upload == 1) {
    registerLostMail(mail);
    appendMail(static_cast<unsigned>(mail->id()), false);
  }
  return mail->id();
}

int CFolder::readPlainMessage(const MailRecord& record, std::string& out) {
  // A success with empty output counts as a file error. out is cleared before any fallback, so no
  // partial text remains, and only the old-format result tries the DES3 reader, whose result is
  // returned.
  const int result = SecurityTool::SM4CryptDecryptFile(m_folderMgr->getStoreKeyIdentity(), record.source_file, out);
  if (result == SecurityTool::kOk) return out.empty() ? SecurityTool::kFileError : 0;
  out.clear();
  if (result != SecurityTool::kOldFormatFile) {
    LOG_ERROR("decrypting %s failed: %d", record.source_file.c_str(), result);
    return result;
  }
  LOG_WARN("use des3 decrypt");
  return CryptUtil::readDesFile(record.source_file, out);
}

namespace {

// Creates `dir`/`stem`.eml, or `stem` (2).eml and so on when the name is taken: never replaces a file.
int createFreeFile(const std::string& dir, const std::string& stem, std::string& path) {
  // Tries "stem.eml", "stem (2).eml" and on up to "stem (9999).eml". The file is created with mode
  // 0600, path holds the last name tried, and -1 comes back on any other error or when all names
  // are taken.
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? stem + ".eml" : stem + " (" + std::to_string(n) + ").eml";
    path = FileUtil::joinPath(dir, name);
    // O_EXCL never opens through a link: a link at a name makes it a taken one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      LOG_ERROR("open %s failed: %s", path.c_str(), std::strerror(errno));
      return -1;
    }
  }
  return -1;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried; a short write loops for the rest, and 0 bytes
    // counts as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // Success also needs fsync, so a true result means the data reached the disk.
  return ::fsync(fd) == 0;
}

}  // namespace

// Returns -1 for an unknown mail or 1 when it has no stored file. It gives -2 when space is short,
// the decrypt error code when decryption fails, -1000 when the file cannot be created or written,
// and 0 on success.
int CFolder::exportEmail(unsigned emailId, const char* dstDir) {
  const std::string dir = dstDir != nullptr ? dstDir : "";
  LOG_INFO("entering exportEmail emailId = %u, dstPath = %s", emailId, dir.c_str());
  const MailPtr mail = getMailById(emailId);
  if (!mail) return -1;
  const CMail::Record record = mail->getEmailInfo(false);
  if (record->source_file.empty()) return 1;
  std::string stem = record->subject;
  StrUtil::sanitizeFileName(stem);
  // The subject names the file; "mail" is used when sanitising leaves nothing.
  if (stem.empty()) stem = "mail";
  const std::uint64_t freeSpace = FileUtil::getDiskFreeSpace(dir);
  // A free space of 0 is taken as unknown and skips the check; the stored size is compared, not
  // the plain text's size.
  if (freeSpace != 0 && freeSpace < static_cast<std::uint64_t>(record->size)) {
    LOG_ERROR("src email have %dbytes, but disk_free_space only %lld", record->size,
              static_cast<long long>(freeSpace));
    return -2;
  }
  std::string plain;
  const int read = readPlainMessage(*record, plain);
  if (read != 0) return read;
  std::string target;
  const int fd = createFreeFile(dir, stem, target);
  if (fd < 0) return -1000;
  const bool written = writeAll(fd, plain);
  // errno is saved before close can change it.
  const int saved = errno;
  ::close(fd);
  if (!written) {
    LOG_ERROR("write %s failed: %s", target.c_str(), std::strerror(saved));
    ::unlink(target.c_str());
    return -1000;
  }
  LOG_DEBUG("%s, write to :%s", "CFolder::exportEmail", target.c_str());
  return 0;
}

// Returns 0 without doing anything for non-IMAP accounts or views, 1 for offline folders and 0
// once tasks are queued. For a draft, a delete task with 1 retry and uid 0 is queued before the
// append task with 5 retries.
int CFolder::appendMail(unsigned emailId, bool isDraft) {
  LOG_INFO("entering %s() emailId = %u, isDraft = %d", "CFolder::appendMail", emailId, isDraft ? 1 : 0);
  if (m_folderMgr->getAccountType() != "imap" || refusedForView("appendMail")) return 0;
  const FolderRecord info = folderInfo();
  if (info.isoffline != 0) {
    LOG_DEBUG("offline folder, append cancel name=%s", info.folder_name.c_str());
    return 1;
  }
  const int mailId = static_cast<int>(emailId);
  if (isDraft) queueTask(makeTask(kTaskDelete, 1, m_accountId, m_id, mailId, 0));
  queueTask(makeTask(kTaskAppend, 5, m_accountId, m_id, mailId, 0));
  return 0;
}
