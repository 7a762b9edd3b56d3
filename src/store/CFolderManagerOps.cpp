// Folder requests of the front end (create, rename, delete) and moving, copying and deleting mail
// across an account's folders, kept in step with the server.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "database/DBManager.h"
#include "mailcore/MCData.h"
#include "mailcore/MCObject.h"
#include "protocol/IncomeProtocol.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "runtime/ThreadPool.h"
#include "store/CFolderManager.h"
#include "store/StoreCrashPoints.h"
#include "store/StoreNames.h"

namespace {

constexpr std::int64_t kLargeMail = 10485760;
using store_names::kSeenFlag;
constexpr int kNoUidMapping = -100;

std::string trimDelimiter(std::string path, const std::string& delimiter) {
  while (!path.empty() && StrUtil::startsWith(path, delimiter)) path.erase(0, delimiter.size());
  while (path.size() >= delimiter.size() && !path.empty() &&
         path.compare(path.size() - delimiter.size(), delimiter.size(), delimiter) == 0) {
    path.erase(path.size() - delimiter.size());
  }
  return path;
}

std::string monotonicUid() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void finishCopy(const CFolder::MailPtr& copy) {
  copy->storeFlag(0, kSeenFlag);
  copy->clearReceiptWanted();
}

// A move written down for its whole run: struck out on every way out of the call, left behind
// only by a kill, for the next start to finish.
class JournalledMove {
 public:
  JournalledMove(MoveJournal& journal, PendingMove move) : journal_(journal), move_(std::move(move)) {
    written_ = journal_.begin(move_);
  }
  ~JournalledMove() {
    if (written_) journal_.end(move_);
  }
  JournalledMove(const JournalledMove&) = delete;
  JournalledMove& operator=(const JournalledMove&) = delete;
  bool written() const { return written_; }
  // A server step that failed may have been done all the same (its answer lost with the
  // connection): the source folder's next listing decides, and strikes the entry out.
  void leaveToListing(CFolder& source) {
    if (!written_) return;
    source.awaitListing(move_);
    written_ = false;
  }

 private:
  MoveJournal& journal_;
  PendingMove move_;
  bool written_ = false;
};

PendingMove::Item moveItem(PendingMove::Kind kind, int mailId, const std::string& uid, CFolder& destination) {
  PendingMove::Item item;
  item.kind = kind;
  item.mailId = mailId;
  item.uid = uid;
  // The moves that store a copy tell it by a mail under the uid that was not there before.
  if (kind != PendingMove::Kind::kServer) item.earlierId = static_cast<int>(destination.mailIdOfUid(uid));
  return item;
}

}  // namespace

// ---- folders ----

std::string CFolderManager::delimiter() {
  for (const FolderPtr& candidate : folders()) {
    const std::string separator = candidate->folderInfo().seperator;
    if (!separator.empty()) return separator;
  }
  return "/";
}

int CFolderManager::createServerSideFolder(const std::string& name, const std::string& prettyName,
                                           const std::string* parent) {
  LOG_INFO("entering folder_name = %s, pretty_name = %s, parnet_folder = %s", name.c_str(), prettyName.c_str(),
           parent != nullptr ? parent->c_str() : "");
  const std::string separator = delimiter();
  if (prettyName.empty() || prettyName.find(separator) != std::string::npos) {
    LOG_WARN("folder name '%s' is empty or holds the delimiter '%s'", prettyName.c_str(), separator.c_str());
    return -5;
  }
  // The whole parent path takes part: a nested folder stays under its parent on the server.
  const std::optional<std::string> parentPath =
      storedFolderName(parent != nullptr ? trimDelimiter(*parent, separator) : std::string());
  if (!parentPath) return kParentAmbiguous;
  return createServerSideFolderUnder(*parentPath, prettyName, separator);
}

std::optional<std::string> CFolderManager::storedFolderName(const std::string& sent) {
  if (sent.empty()) return sent;
  std::vector<FolderRecord> readAsSent;
  for (const FolderPtr& candidate : folders()) {
    FolderRecord info = candidate->folderInfo();
    if (info.folder_name == sent) return sent;
    if (StrUtil::validUtf8(info.folder_name) == sent) readAsSent.push_back(std::move(info));
  }
  if (readAsSent.empty()) return sent;
  if (readAsSent.size() == 1) return readAsSent.front().folder_name;
  std::string ids;
  for (const FolderRecord& info : readAsSent) ids += " " + std::to_string(info.id);
  LOG_WARN("parent folder %s not found: the folders%s all read so, their bytes that are no UTF-8 sent as U+FFFD",
           sent.c_str(), ids.c_str());
  return std::nullopt;
}

int CFolderManager::createServerSideFolderUnder(const std::string& parentPath, const std::string& prettyName,
                                                const std::string& separator) {
  const std::string fullName = parentPath.empty() ? prettyName : parentPath + separator + prettyName;
  const int result =
      m_sessionPool->withSession([&](IncomeProtocol& session) { return session.CreateFolder(fullName); });
  if (result != 0) {
    LOG_DEBUG("imap server create folder fail err:%d", result);
    return -5;
  }
  // The caller is answered with the new folder. A server's list may lag its CREATE (another
  // connection's list can be stale) or the refresh may fail: the folder the server accepted is then
  // recorded here as the list would have given it, and the next refresh matches it by name (or,
  // should the server not have it after all, removes it as a vanished folder).
  const int refreshed = updateFolders(1, nullptr);
  if (folder(fullName)) return 0;
  LOG_WARN("folder %s made on the server but not listed (refresh %d): recorded from the request", fullName.c_str(),
           refreshed);
  std::lock_guard<std::mutex> serial(m_updateMutex);
  int maxSort = 0;
  for (const FolderPtr& candidate : folders()) {
    const FolderRecord info = candidate->folderInfo();
    if (info.folder_name == fullName) return 0;  // a refresh in between brought it
    maxSort = std::max(maxSort, info.sort);
  }
  FolderRecord record;
  record.folder_name = fullName;
  record.pretty_name = prettyName;
  record.seperator = separator;
  record.path = parentPath.empty() ? std::string() : parentPath + separator;
  record.sort = maxSort + 1;
  if (createServerFolder(record) != 0) return -6;
  m_pendingLines.push_back(folderAddedLine(record));
  return 0;
}

int CFolderManager::renameFolder(int folderId, const std::string& newName) {
  const FolderPtr target = folder(folderId);
  if (!target) return -1;
  const FolderRecord info = target->folderInfo();
  LOG_INFO("entering src_folder_id:%u, %s changeto %s", static_cast<unsigned>(folderId), info.pretty_name.c_str(),
           newName.c_str());
  const std::string kind = getAccountType();
  if (kind == "pop3") {
    const int result = m_db->setFolderPrettyName(folderId, newName);
    if (result == 0) {
      target->changeFolderInfo([&newName](FolderRecord& record) { record.pretty_name = newName; });
    }
    return result;
  }
  if (kind != "imap") return -2;
  // The server's rename and the stored one are one step for the folder list, under its mutex: a
  // list that took the old name here but got the new one from the server would take the folder for
  // vanished, drop it with its mails and make it anew (and a deletion right after would then miss
  // the new one).
  store_crash_points::reach(store_crash_points::kFolderChangeAwaitsList);
  std::lock_guard<std::mutex> serial(m_updateMutex);
  if (folder(folderId) != target) return -1;  // a list that ran meanwhile found it gone
  return renameServerFolder(*target, newName);
}

int CFolderManager::renameServerFolder(CFolder& target, const std::string& newName) {
  const FolderRecord info = target.folderInfo();
  const std::string separator = info.seperator.empty() ? delimiter() : info.seperator;
  if (newName.empty() || newName.find(separator) != std::string::npos) return -1;
  // The new name keeps the folder where it is: its whole parent path stays in front.
  const std::size_t cut = info.folder_name.rfind(separator);
  const std::string prefix = cut == std::string::npos ? std::string() : info.folder_name.substr(0, cut + separator.size());
  const std::string newFullName = prefix + newName;
  // Written down before the server's step: a kill between the server's rename and the stored one
  // leaves the next start to finish the stored one rather than take the folder for vanished.
  PendingFolderChange change;
  change.kind = PendingFolderChange::Kind::kRename;
  change.accountId = m_accountId;
  change.folderId = info.id;
  change.oldName = info.folder_name;
  change.newName = newFullName;
  if (!m_folderChanges.begin(change)) return -7;
  const int server = m_sessionPool->withSession(
      [&](IncomeProtocol& session) { return session.RenameFolder(info.folder_name, newFullName); });
  if (server != 0) {
    m_folderChanges.end(change);
    return server;
  }
  store_crash_points::reach(store_crash_points::kFolderChangedOnServer);
  const int result = renameStoredFolder(target, newFullName, newName);
  // A stored step that failed stays written down: the next start finishes it from the server's list.
  if (result == 0) m_folderChanges.end(change);
  return result;
}

int CFolderManager::renameStoredFolder(CFolder& target, const std::string& newFullName, const std::string& newName) {
  const FolderRecord info = target.folderInfo();
  const std::string separator = info.seperator.empty() ? delimiter() : info.seperator;
  // Stored as the folder list reports it (UTF-8), so the next list finds the folder again; the
  // folders below it moved along on the server.
  const std::string oldPrefix = info.folder_name + separator;
  for (const FolderPtr& candidate : folders()) {
    const FolderRecord child = candidate->folderInfo();
    if (!StrUtil::startsWith(child.folder_name, oldPrefix)) continue;
    const std::string moved = newFullName + separator + child.folder_name.substr(oldPrefix.size());
    candidate->changeFolderInfo([&](FolderRecord& record) {
      record.folder_name = moved;
      if (StrUtil::startsWith(record.path, separator + oldPrefix)) {
        record.path = separator + newFullName + separator + record.path.substr(separator.size() + oldPrefix.size());
      }
    });
  }
  const int changed = target.changeFolderInfo([&](FolderRecord& record) {
    record.pretty_name = newName;
    record.folder_name = newFullName;
  });
  return changed > 0 ? 0 : -1;
}

CFolderManager::FolderPtr CFolderManager::removeFolderObject(int id) {
  std::lock_guard<std::mutex> lock(m_lock);
  FolderPtr object = folderObjectLocked(id);
  if (object) m_folders.erase(std::remove(m_folders.begin(), m_folders.end(), object), m_folders.end());
  return object;
}

int CFolderManager::deleteFolder(int folderId, bool keepFiles) {
  LOG_INFO("entering %d, %d", folderId, keepFiles ? 1 : 0);
  const FolderPtr target = folder(folderId);
  if (!target) return -1;
  const FolderRecord info = target->folderInfo();
  if (getAccountType() == "imap" && info.isoffline == 0) {
    // Written down first, as a rename is: the next start removes here a folder the server deleted
    // before a kill, instead of keeping it as an offline folder for its local mail.
    PendingFolderChange change;
    change.kind = PendingFolderChange::Kind::kDelete;
    change.accountId = m_accountId;
    change.folderId = folderId;
    change.oldName = info.folder_name;
    change.keepFiles = keepFiles;
    if (!m_folderChanges.begin(change)) return -7;
    const int server =
        m_sessionPool->withSession([&](IncomeProtocol& session) { return session.DeleteFolder(info.folder_name); });
    if (server != 0) {
      m_folderChanges.end(change);
      return server;
    }
    store_crash_points::reach(store_crash_points::kFolderChangedOnServer);
    // Removed here at once with everything it held, also mail that exists only here: the folder
    // list would keep such a folder as an offline one, but this deletion was asked for. Under the
    // list's mutex, so that a list running meanwhile does not report the folder a second time.
    store_crash_points::reach(store_crash_points::kFolderChangeAwaitsList);
    std::lock_guard<std::mutex> serial(m_updateMutex);
    if (heldFolder(folderId) == nullptr) {
      m_folderChanges.end(change);
      return 0;
    }
    const int result = removeLocalFolder(target, keepFiles);
    m_pendingLines.push_back("delete|" + std::to_string(m_accountId) + "|" + std::to_string(folderId));
    // A row that could not be removed stays written down: the next start removes it.
    if (result == 0) m_folderChanges.end(change);
    return result;
  }
  target->clearFolder(keepFiles);
  const int result = m_db->deleteFolder(m_accountId, folderId);
  if (!keepFiles) {
    const std::string dir = target->getStorePath();
    if (store_names::isInside(getStoreRoot(), dir) && dir != getStoreRoot()) {
      const int removed = FileUtil::removeStoredFolder(dir);
      LOG_INFO("_rmdir %s return %d", dir.c_str(), removed);
    }
  }
  removeFolderObject(folderId);
  return result;
}

bool CFolderManager::removeVanishedFolder(const FolderRecord& gone) {
  const FolderPtr object = heldFolder(gone.id);
  if (!object) return true;
  if (object->folderInfo().isoffline != 0) return false;
  // A partial list or another client's rename also leaves a folder out: only the server's own
  // answer that the folder does not exist lets its mails go.
  const int exists =
      m_sessionPool->withSession([&](IncomeProtocol& session) { return session.FolderExists(gone.folder_name); });
  if (exists != 0) {
    LOG_WARN("folder %s missing from the list but not confirmed gone (%d): kept", gone.folder_name.c_str(), exists);
    return false;
  }
  bool holdsLocalMail = false;
  for (const auto& [id, mail] : object->listMail()) {
    std::uint32_t uid = 0;
    if (mail->state() != kMailDeleted && !CFolder::serverUidNumber(mail->getEmailInfo(false)->uid, uid)) {
      holdsLocalMail = true;
      break;
    }
  }
  if (holdsLocalMail) {
    // Imports awaiting upload and copies awaiting their uid exist nowhere else.
    LOG_WARN("folder %s vanished from the server with local mail: kept as an offline folder",
             gone.folder_name.c_str());
    object->changeFolderInfo([](FolderRecord& record) { record.isoffline = 1; });
    return false;
  }
  removeLocalFolder(object, false);
  return true;
}

void CFolderManager::finishFolderChanges(std::vector<FolderRecord>& stored, const std::vector<FolderRecord>& server,
                                         AbstractCallback* callback) {
  std::unordered_set<std::string> listed;
  for (const FolderRecord& record : server) listed.insert(record.folder_name);
  std::vector<PendingFolderChange> undecided;
  std::unordered_set<int> removed;
  for (const PendingFolderChange& change : m_unfinishedFolderChanges) {
    const int made = serverMadeFolderChange(change, listed);
    if (made < 0) {
      undecided.push_back(change);
      continue;
    }
    if (made == 0) {
      LOG_INFO("folder change %s was not made on the server: dropped", change.path.c_str());
      m_folderChanges.end(change);
      continue;
    }
    if (change.kind == PendingFolderChange::Kind::kDelete) removed.insert(change.folderId);
    // One whose stored step failed again stays written down for the next start, which reads the
    // rows as they are on disk.
    if (finishFolderChange(change, callback)) m_folderChanges.end(change);
  }
  m_unfinishedFolderChanges = std::move(undecided);
  // The records to be matched are the folders as they are now: renamed ones under their new names,
  // deleted ones not at all.
  std::vector<FolderRecord> current;
  for (const FolderRecord& record : stored) {
    if (removed.count(record.id) != 0) continue;
    const FolderPtr object = heldFolder(record.id);
    current.push_back(object ? object->folderInfo() : record);
  }
  stored = std::move(current);
}

int CFolderManager::serverMadeFolderChange(const PendingFolderChange& change,
                                           const std::unordered_set<std::string>& listed) {
  const FolderPtr object = heldFolder(change.folderId);
  // Only a folder still stored under its old name waits for the change: any other was finished
  // before the kill, or has gone since.
  if (change.accountId != m_accountId || !object || object->folderInfo().folder_name != change.oldName) return 0;
  if (listed.count(change.oldName) != 0) return 0;
  if (change.kind == PendingFolderChange::Kind::kRename) {
    if (listed.count(change.newName) == 0) return 0;
    for (const FolderPtr& other : folders()) {
      if (other->folderInfo().folder_name == change.newName) return 0;  // stored already: matched by name
    }
  }
  // As for a vanished folder: only the server's own answer that the old name is gone lets the
  // folder's stored state change.
  const int exists =
      m_sessionPool->withSession([&](IncomeProtocol& session) { return session.FolderExists(change.oldName); });
  if (exists < 0) {
    LOG_WARN("folder %s missing from the list but not confirmed gone (%d): change %s kept", change.oldName.c_str(),
             exists, change.path.c_str());
    return -1;
  }
  return exists == 0 ? 1 : 0;
}

bool CFolderManager::finishFolderChange(const PendingFolderChange& change, AbstractCallback* callback) {
  const FolderPtr object = heldFolder(change.folderId);
  if (!object) return true;
  if (change.kind == PendingFolderChange::Kind::kRename) {
    const FolderRecord info = object->folderInfo();
    const std::string separator = info.seperator.empty() ? delimiter() : info.seperator;
    const std::size_t cut = change.newName.rfind(separator);
    const std::string newName = cut == std::string::npos ? change.newName : change.newName.substr(cut + separator.size());
    LOG_INFO("folder %d renamed on the server from %s to %s before a kill: stored now", change.folderId,
             change.oldName.c_str(), change.newName.c_str());
    return renameStoredFolder(*object, change.newName, newName) == 0;
  }
  LOG_INFO("folder %d (%s) deleted on the server before a kill: removed now", change.folderId,
           change.oldName.c_str());
  const int result = removeLocalFolder(object, change.keepFiles);
  reportFolderLine(callback, "delete|" + std::to_string(m_accountId) + "|" + std::to_string(change.folderId));
  return result == 0;
}

int CFolderManager::removeLocalFolder(const FolderPtr& target, bool keepFiles) {
  const std::string dir = target->getStorePath();
  if (keepFiles) {
    LOG_INFO("files of folder %d kept in %s", target->id(), dir.c_str());
  } else if (store_names::isInside(getStoreRoot(), dir) && dir != getStoreRoot()) {
    const int result = FileUtil::deleteDirectory(dir);
    if (result != 0 && result != ENOENT) LOG_WARN("deleteDirectory %s failed: %s", dir.c_str(), std::strerror(result));
  } else {
    LOG_WARN("%s lies outside the account's store, left alone", dir.c_str());
  }
  removeFolderObject(target->id());
  return m_db->deleteFolderWithData(m_accountId, target->id());
}

void CFolderManager::queueRefresh() {
  if (m_refreshQueued.exchange(true)) return;
  ThreadPool::getInstance()->commit([this] {
    m_refreshQueued.store(false);
    updateFolders(1, nullptr);
  });
}

// ---- mails ----

void CFolderManager::removeMovedSource(CFolder& source, const std::vector<int>& mailIds) {
  if (mailIds.empty()) return;
  const bool online = getAccountType() == "imap" && source.folderInfo().isoffline == 0;
  std::vector<MailOp> onServer;
  for (const int mailId : mailIds) {
    const CFolder::MailPtr mail = source.getMailById(static_cast<unsigned>(mailId));
    if (!mail) continue;
    const std::string uid = mail->getEmailInfo(false)->uid;
    std::uint32_t number = 0;
    if (online && CFolder::serverUidNumber(uid, number) && !source.isMissingOnServer(uid)) {
      MailOp op;
      op.mailId = mailId;
      op.folderId = source.id();
      onServer.push_back(op);
    } else {
      source.deleteMailWithData(static_cast<unsigned>(mailId), true);
    }
  }
  // A mail the server still holds in the source leaves it too (a deletion queued again when the
  // server refuses); its tombstone keeps the next receive from bringing it back.
  if (!onServer.empty()) source.deleteMailEx(onServer);
}

CFolder::MailPtr CFolderManager::localCopy(const CFolder::MailPtr& mail, CFolder& destination, const std::string& uid) {
  mailcore::AutoreleasePool pool;
  mailcore::Data* data = mail->getMailData();
  if (data == nullptr || data->length() == 0) {
    LOG_WARN("mail %d has no readable body: no local copy", mail->id());
    return nullptr;
  }
  // Stored on this thread: the copy's own file exists before anything removes the source.
  CFolder::MailPtr copy = destination.saveMailData(data, false, uid);
  if (!copy || copy->id() == 0 || copy->getEmailInfo(false)->source_file.empty()) return nullptr;
  store_crash_points::reach(store_crash_points::kCopyStored);
  finishCopy(copy);
  return copy;
}

int CFolderManager::moveMailResult(int mailId, int srcFolderId, int dstFolderId, CFolder::MailPtr* made) {
  LOG_INFO("entering emailId = %u, src_folder_id = %u, dst_folder_id = %u", static_cast<unsigned>(mailId),
           static_cast<unsigned>(srcFolderId), static_cast<unsigned>(dstFolderId));
  ScopeTimer timer("CFolderManager::moveMail");
  const FolderPtr source = folder(srcFolderId);
  const FolderPtr destination = folder(dstFolderId);
  if (!source || !destination) return -1;
  const CFolder::MailPtr mail = source->getMailById(static_cast<unsigned>(mailId));
  if (!mail || mail->state() == kMailDeleted) return -1;
  if (srcFolderId == dstFolderId) return 0;
  // A view only borrows its mails: moving through one would remove a mail another folder owns.
  if (source->isView() || destination->isView()) return -1;
  const CMail::Record record = mail->getEmailInfo(false);
  const FolderRecord srcInfo = source->folderInfo();
  const FolderRecord dstInfo = destination->folderInfo();
  std::uint32_t uid = 0;
  const bool onServer = getAccountType() == "imap" && dstInfo.isoffline == 0 && srcInfo.isoffline == 0 &&
                        CFolder::serverUidNumber(record->uid, uid);
  PendingMove move;
  move.sourceFolderId = srcFolderId;
  move.destinationFolderId = dstFolderId;
  if (!onServer) {
    move.items.push_back(moveItem(PendingMove::Kind::kLocal, mailId, record->uid, *destination));
    JournalledMove journalled(m_moves, std::move(move));
    if (!journalled.written()) return -1;
    const CFolder::MailPtr copy = localCopy(mail, *destination, record->uid);
    if (!copy) return -4;
    if (made != nullptr) *made = copy;
    store_crash_points::reach(store_crash_points::kBeforeSourceRemoved);
    removeMovedSource(*source, {static_cast<int>(mailId)});
    return 0;
  }
  if (record->size < kLargeMail) {
    // The destination's next receive brings the mail in; the source row goes once the server moved it.
    move.items.push_back(moveItem(PendingMove::Kind::kServer, mailId, record->uid, *destination));
    JournalledMove journalled(m_moves, std::move(move));
    if (!journalled.written()) return -1;
    const int server = m_sessionPool->withSession([&](IncomeProtocol& session) {
      return session.MoveMsgs(srcInfo.folder_name, dstInfo.folder_name, {uid}, nullptr);
    });
    if (server != 0) {
      LOG_DEBUG("move email fail!");
      journalled.leaveToListing(*source);
      return server;
    }
    store_crash_points::reach(store_crash_points::kAfterServerMove);
    source->deleteMailWithData(static_cast<unsigned>(mailId), true);
    return 0;
  }
  // A large mail is not fetched again: its local copy takes the server's new uid.
  const int done = record->done;
  PendingMove::Item large = moveItem(PendingMove::Kind::kLarge, mailId, record->uid, *destination);
  large.done = done;
  move.items.push_back(std::move(large));
  JournalledMove journalled(m_moves, std::move(move));
  if (!journalled.written()) return -1;
  const CFolder::MailPtr copy = localCopy(mail, *destination, record->uid);
  if (!copy) return -4;
  m_db->setMailInfoDoneFlag(m_accountId, srcFolderId, mailId, kMailDeleted);
  destination->registerLostMail(copy);
  std::vector<std::uint32_t> newUids;
  const int server = m_sessionPool->withSession([&](IncomeProtocol& session) {
    return session.MoveMsgs(srcInfo.folder_name, dstInfo.folder_name, {uid}, &newUids);
  });
  if (server != 0) {
    LOG_DEBUG("move email fail!");
    m_db->setMailInfoDoneFlag(m_accountId, srcFolderId, mailId, done);
    destination->unregisterLostMail(record->uid);
    destination->deleteMailWithData(static_cast<unsigned>(copy->id()), true);
    journalled.leaveToListing(*source);
    return server;
  }
  if (newUids.size() == 1) {
    destination->unregisterLostMail(record->uid);
    destination->updateMailHandle(record->uid, std::to_string(newUids.front()));
  } else {
    LOG_DEBUG("dstUid not return!");
  }
  if (made != nullptr) *made = copy;
  source->deleteMailWithData(static_cast<unsigned>(mailId), true);
  return 0;
}

CFolder::MailPtr CFolderManager::moveMail(int mailId, int srcFolderId, int dstFolderId) {
  if (srcFolderId == dstFolderId) {
    const FolderPtr same = folder(srcFolderId);
    return same ? same->getMailById(static_cast<unsigned>(mailId)) : nullptr;
  }
  CFolder::MailPtr made;
  moveMailResult(mailId, srcFolderId, dstFolderId, &made);
  return made;
}

CFolder::MailPtr CFolderManager::moveMail2(int mailId, int srcFolderId, int dstFolderId) {
  return moveMail(mailId, srcFolderId, dstFolderId);
}

void CFolderManager::moveMailex(std::vector<MailOp>& list, bool copy) {
  LOG_INFO("entering %s params.size =%d, copy=%d", "CFolderManager::moveMailex", static_cast<int>(list.size()),
           copy ? 1 : 0);
  ScopeTimer timer("CFolderManager::moveMailex");
  if (list.empty()) return;
  const FolderPtr source = folder(list.front().folderId);
  const FolderPtr destination = folder(list.front().dstFolderId);
  if (!source || !destination || source->isView() || destination->isView()) {
    list.front().tagId = -1;
    list.front().text = "源文件夹或者目标文件夹不正确!";
    return;
  }
  if (source == destination) {
    list.front().tagId = -2;
    list.front().text = "源文件夹与目标文件夹相同!";
    return;
  }
  const std::string verb = copy ? "复制邮件" : "移动邮件";
  const bool imap = getAccountType() == "imap";
  const FolderRecord srcInfo = source->folderInfo();
  const FolderRecord dstInfo = destination->folderInfo();
  // First what each mail takes (a local copy or the server's command), so that a move is written
  // down whole before its first step.
  struct Planned {
    MailOp* op;
    CFolder::MailPtr mail;
    CMail::Record record;
    std::uint32_t uid;
    bool local;
  };
  std::vector<Planned> planned;
  PendingMove move;
  move.sourceFolderId = srcInfo.id;
  move.destinationFolderId = dstInfo.id;
  for (MailOp& op : list) {
    op.tagId = 0;
    const CFolder::MailPtr mail = source->getMailById(static_cast<unsigned>(op.mailId));
    if (!mail || mail->state() == kMailDeleted) {
      op.tagId = -3;
      op.text = "源邮件不存在,无法" + verb + "!";
      continue;
    }
    const CMail::Record record = mail->getEmailInfo(false);
    std::uint32_t uid = 0;
    const bool serverMail = imap && srcInfo.isoffline == 0 && CFolder::serverUidNumber(record->uid, uid) &&
                            !source->isMissingOnServer(record->uid);
    if (imap && !serverMail) {
      LOG_INFO("mail subject:%s, uid:%s, id:%d, is imap local mail! local copy", record->subject.c_str(),
               record->uid.c_str(), op.mailId);
    }
    const bool local = !imap || !serverMail || dstInfo.isoffline != 0;
    planned.push_back({&op, mail, record, uid, local});
    if (!copy) {
      move.items.push_back(moveItem(local ? PendingMove::Kind::kLocal : PendingMove::Kind::kServer, op.mailId,
                                    record->uid, *destination));
    }
  }
  std::unique_ptr<JournalledMove> journalled;
  if (!move.items.empty()) {
    journalled = std::make_unique<JournalledMove>(m_moves, std::move(move));
    if (!journalled->written()) {
      list.front().tagId = -1;
      list.front().text = verb + "失败!";
      return;
    }
  }
  std::vector<std::uint32_t> uids;
  std::vector<unsigned> ids;
  std::vector<int> movedLocally;
  for (const Planned& item : planned) {
    MailOp& op = *item.op;
    const CMail::Record& record = item.record;
    if (item.local) {
      const std::string copyUid = copy ? (imap ? monotonicUid() : StrUtil::newUniqueId()) : record->uid;
      if (!localCopy(item.mail, *destination, copyUid)) {
        op.tagId = -4;
        op.text = record->subject + ":本地" + verb + "失败!";
        continue;
      }
      store_crash_points::reach(store_crash_points::kBatchCopyStored);
      if (!copy) movedLocally.push_back(op.mailId);
      continue;
    }
    uids.push_back(item.uid);
    ids.push_back(static_cast<unsigned>(op.mailId));
  }
  removeMovedSource(*source, movedLocally);
  if (uids.empty()) return;
  std::vector<std::uint32_t> newUids;
  const int server = m_sessionPool->withSession([&](IncomeProtocol& session) {
    return copy ? session.CopyMsgs(srcInfo.folder_name, dstInfo.folder_name, uids, &newUids)
                : session.MoveMsgs(srcInfo.folder_name, dstInfo.folder_name, uids, &newUids);
  });
  LOG_DEBUG("uid size: %u , dst uid size: %u", static_cast<unsigned>(uids.size()),
            static_cast<unsigned>(newUids.size()));
  if (server != 0) {
    list.front().tagId = -server;
    list.front().text = verb + "失败!";
    if (journalled) journalled->leaveToListing(*source);
    return;
  }
  store_crash_points::reach(store_crash_points::kBatchAfterServerMove);
  if (!copy) source->deleteMailsWithData(ids);
}

int CFolderManager::copyMail(int mailId, int srcFolderId, int dstFolderId) {
  LOG_INFO("entering emailID = %u src_folder_id = %u, dst_folder_id = %u", static_cast<unsigned>(mailId),
           static_cast<unsigned>(srcFolderId), static_cast<unsigned>(dstFolderId));
  ScopeTimer timer("CFolderManager::copyMail");
  const FolderPtr source = folder(srcFolderId);
  const FolderPtr destination = folder(dstFolderId);
  if (!source || !destination || destination->isView()) return -1;
  const bool imap = getAccountType() == "imap";
  const FolderRecord dstInfo = destination->folderInfo();
  if (imap && dstInfo.isoffline == 0 && srcFolderId == dstFolderId) {
    LOG_WARN("Can't COPY Move mail to itself");
    return -1;
  }
  const CFolder::MailPtr mail = source->getMailById(static_cast<unsigned>(mailId));
  if (!mail || mail->state() == kMailDeleted) return 0;
  const CMail::Record record = mail->getEmailInfo(false);
  const std::string tempUid = imap ? monotonicUid() : StrUtil::newUniqueId();
  std::uint32_t uid = 0;
  const bool onServer = imap && dstInfo.isoffline == 0 && source->folderInfo().isoffline == 0 &&
                        CFolder::serverUidNumber(record->uid, uid);
  const CFolder::MailPtr made = localCopy(mail, *destination, tempUid);
  if (!made && onServer) {
    // Without the body here the server alone copies; the copy comes with the next receive.
    const int server = m_sessionPool->withSession([&](IncomeProtocol& session) {
      return session.CopyMsgs(source->folderInfo().folder_name, dstInfo.folder_name, {uid}, nullptr);
    });
    if (server != 0) LOG_DEBUG("COPY email fail! errcode = %d", server);
    return server == 0 ? kNoUidMapping : -1;
  }
  if (!made) return -1;
  if (!onServer) return made->id();
  destination->registerLostMail(made);
  std::vector<std::uint32_t> newUids;
  const int server = m_sessionPool->withSession([&](IncomeProtocol& session) {
    return session.CopyMsgs(source->folderInfo().folder_name, dstInfo.folder_name, {uid}, &newUids);
  });
  if (server != 0) {
    LOG_DEBUG("COPY email fail! errcode = %d", server);
    destination->unregisterLostMail(tempUid);
    destination->deleteMailWithData(static_cast<unsigned>(made->id()), true);
    return -1;
  }
  if (newUids.size() != 1) {
    LOG_DEBUG("dstUid not return!");
    if (record->size >= kLargeMail) return made->id();
    destination->unregisterLostMail(tempUid);
    destination->deleteMailWithData(static_cast<unsigned>(made->id()), true);
    return kNoUidMapping;
  }
  destination->unregisterLostMail(tempUid);
  destination->updateMailHandle(tempUid, std::to_string(newUids.front()));
  return made->id();
}

void CFolderManager::deleteMailEx(std::vector<MailOp>& list) {
  LOG_INFO("entering %s params.size =%d,", "CFolderManager::deleteMailEx", static_cast<int>(list.size()));
  ScopeTimer timer("CFolderManager::deleteMailEx");
  if (list.empty()) return;
  const FolderPtr target = folder(list.front().folderId);
  if (!target) {
    LOG_ERROR("%s() folder not found, folderID = %d", "CFolderManager::deleteMailEx", list.front().folderId);
    return;
  }
  target->deleteMailEx(list);
}

int CFolderManager::deleteMail(int mailId, int folderId) {
  const FolderPtr target = folder(folderId);
  if (!target) return -1;
  LOG_INFO("entering emailID = %u folder_id = %u, keepFile = %d folder_name:%s", static_cast<unsigned>(mailId),
           static_cast<unsigned>(folderId), 0, target->folderInfo().folder_name.c_str());
  return target->deleteMail(static_cast<unsigned>(mailId));
}
