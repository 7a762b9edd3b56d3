/*
 * Keeps one account's folder objects and folder rows in step with the mail store on disk and, for
 * IMAP, with the server's folder list. Construction reads the account's folder rows, or creates
 * default ones for POP3 and special accounts, and builds CFolder or CSearchFolder objects into
 * m_folders under m_lock. It then resumes the moves recorded in a per-account pending-moves
 * journal. Lookups call updateFolders when no objects exist yet; for IMAP that fetches the server
 * list through a pooled session, and mergeServerFolders adds, keeps or removes folders. Each
 * change is reported as a text line to a callback, or queued in m_pendingLines until a callback is
 * given.
 */
#include "store/CFolderManager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "database/DBManager.h"
#include "mailcore/MCObject.h"
#include "runtime/AbstractCallback.h"
#include "runtime/FileUtil.h"
#include "runtime/FolderIni.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "runtime/SysUtil.h"
#include "runtime/ThreadPool.h"
#include "runtime/UserPath.h"
#include "store/AccountManager.h"
#include "store/CSearchFolder.h"
#include "store/StoreNames.h"

namespace {

// Passed as the cache size to each folder object that newFolderObject creates.
constexpr int kCacheSize = 100;
// Stored as the path of special-account folders that get no directory, so the row still carries a
// non-empty path.
constexpr const char* kNoStorePath = "no store path";
using store_names::kLocalStorePrefix;
// Delay handed to SysUtil::startMemoryTrim after a POP3 fetch.
constexpr float kMemoryTrimDelaySeconds = 100.0f;

// One default folder row: its stored name, its display name and its folder flag bits, with 0 for
// none.
struct DefaultFolder {
  const char* folderName;
  const char* prettyName;
  int flag;
};

// Folders that buildPop3Folder creates for a POP3 account with no stored folders, each with its
// special-use flag.
constexpr DefaultFolder kPop3Folders[] = {
    {"inbox", "收件箱", kFolderInbox},
    {"draft", "草稿箱", kFolderDrafts},
    {"sentbox", "已发件箱", kFolderSent},
    {"junk", "垃圾箱", kFolderJunk},
    {"deleted", "已删除邮件", kFolderTrash},
};

// Default folders a non-local special account gets when they are missing; they carry no flag, and
// createFolderRow decides per name whether each gets a directory.
constexpr DefaultFolder kSpecialFolders[] = {
    {"unread", "未读邮件", 0},
    {"security", "加密邮件", 0},
    {"starred", "星标邮件", 0},
    {"~local_store_temp", "临时邮件", 0},
};

// Display names keyed by a single folder flag, built once on first call; getPrettyName uses it
// both for the record's own flag and for flags it infers from the name.
const std::map<int, std::string>& prettyNames() {
  static const std::map<int, std::string> names = {
      {kFolderInbox, "收件箱"}, {kFolderSent, "已发送"}, {kFolderStarred, "星标"},  {kFolderTrash, "已删除"},
      {kFolderDrafts, "草稿"},  {kFolderJunk, "垃圾邮件"}, {kFolderArchive, "归档"},
  };
  return names;
}

// Only a to z change, so the bytes of multibyte text pass through untouched and the name table in
// getPrettyName matches case-insensitively without a locale.
std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The result is only logged; callers carry on whether or not the directory went.
void removeEmptyDir(const std::string& path) {
  const int result = FileUtil::removeStoredFolder(path);
  LOG_INFO("_rmdir %s return %d", path.c_str(), result);
}

}  // namespace

// m_db is taken from the account manager, so accounts must be non-null; both journals live under
// the user path, one per account id.
CFolderManager::CFolderManager(AccountManager* accounts, int accountId)
    : m_accountMgr(accounts),
      m_accountId(accountId),
      m_db(accounts->db()),
      m_moves(FileUtil::joinPath(get_user_path(), "pending-moves", std::to_string(accountId))),
      m_folderChanges(FileUtil::joinPath(get_user_path(), "pending-folder-changes", std::to_string(accountId))) {
  LOG_INFO("entering createing CFolderManager by account_id=%u AccountManager=0x%x", static_cast<unsigned>(accountId),
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(accounts)));
  // Made before resumePendingMoves, whose folder lookups on an empty IMAP list fetch folders
  // through a session from this pool.
  m_sessionPool = std::make_unique<SessionPool>(accounts, accountId);
  // Read before any list can run: only changes a kill left behind are finished from the journal.
  m_unfinishedFolderChanges = m_folderChanges.pending();
  // An account missing from the manager gives an empty email and kind "", so initFolder builds no
  // folders.
  const AccountRecord* record = account();
  initFolder(accountId, record != nullptr ? record->email : std::string(), getAccountType());
  // Runs last because it looks folders up by id, so the objects must already exist.
  resumePendingMoves();
}

// Sorts each journalled move: an entry naming a missing folder is ended at once, an entry with
// local items is finished on the thread pool, and an entry still waiting for a server listing is
// handed to its source folder.
void CFolderManager::resumePendingMoves() {
  std::vector<PendingMove> local;
  for (PendingMove& move : m_moves.pending()) {
    const FolderPtr source = folder(move.sourceFolderId);
    if (!source || !folder(move.destinationFolderId)) {
      LOG_WARN("move %s names a folder that is gone: dropped", move.path.c_str());
      m_moves.end(move);
      continue;
    }
    // Copied, so the pool task owns its own list once this method returns.
    if (move.hasKind(PendingMove::Kind::kLocal)) local.push_back(move);
    // Registered before any receive can list the folder; the folder strikes the entry out.
    if (move.waitsForListing()) source->awaitListing(move);
  }
  if (local.empty()) return;
  // Runs off the constructing thread because finishLocalMoves blocks on waitFolderInit for each
  // folder.
  ThreadPool::getInstance()->commit([this, local] { finishLocalMoves(local); });
}

// Decides for each local item whether the interrupted move got far enough to drop the source. The
// copy counts only when the destination maps the item's uid to an id other than earlierId and that
// mail's state is kMailFileStored. Example: earlierId 7, and the destination now maps the uid to
// 12 with its file stored, so mail 12 is the copy and the source mail is removed. Otherwise the
// source mail stays.
void CFolderManager::finishLocalMoves(const std::vector<PendingMove>& moves) {
  for (const PendingMove& move : moves) {
    const FolderPtr source = folder(move.sourceFolderId);
    const FolderPtr destination = folder(move.destinationFolderId);
    if (!source || !destination) continue;
    // Both folders must finish loading before their mail ids and uids can be looked up.
    source->waitFolderInit();
    destination->waitFolderInit();
    for (const PendingMove::Item& item : move.items) {
      if (item.kind != PendingMove::Kind::kLocal) continue;
      const CFolder::MailPtr mail = source->getMailById(static_cast<unsigned>(item.mailId));
      // Already gone from the source, or marked deleted: nothing is left to remove.
      if (!mail || mail->state() == kMailDeleted) continue;
      const std::uint32_t copyId = destination->mailIdOfUid(item.uid);
      const CFolder::MailPtr copy = copyId != 0 ? destination->getMailById(copyId) : nullptr;
      // An id equal to earlierId is the mail that was already there before this move, so it is not
      // taken as the copy.
      if (static_cast<int>(copyId) == item.earlierId || !copy || copy->state() != kMailFileStored) {
        LOG_INFO("move of mail %d stopped before its copy was stored: the mail stays", item.mailId);
        continue;
      }
      LOG_INFO("move of mail %d stopped after its copy %u was stored: the source goes", item.mailId, copyId);
      removeMovedSource(*source, {item.mailId});
    }
    // An entry with server moves as well is struck out by its source folder's next listing.
    if (!move.waitsForListing()) m_moves.end(move);
  }
}

// Clears under m_lock so no other thread copies m_folders while it is being emptied.
CFolderManager::~CFolderManager() {
  std::lock_guard<std::mutex> lock(m_lock);
  LOG_INFO("entering ~CFolderManager curr m_folders.size:%u", static_cast<unsigned>(m_folders.size()));
  m_folders.clear();
}

// Looked up on each call, so every accessor below sees the account's current record, or null once
// it has been removed.
const AccountRecord* CFolderManager::account() { return m_accountMgr->getAccountById(m_accountId); }

// -1 signals that the account no longer exists; deleteAllFolderData stops on it.
int CFolderManager::getAccountId() { return account() != nullptr ? m_accountId : -1; }

std::string CFolderManager::getAccountEmail() {
  const AccountRecord* record = account();
  return record != nullptr ? record->email : std::string();
}

// Maps income_server 0, 1 and 2 to the kind strings the rest of this file compares against; any
// other value, or a missing account, gives "", which matches none of those branches.
std::string CFolderManager::getAccountType() {
  const AccountRecord* record = account();
  if (record == nullptr) return "";
  switch (record->income_server) {
    case 0:
      return "special";
    case 1:
      return "pop3";
    case 2:
      return "imap";
    default:
      return "";
  }
}

// The hidden local account is a special account that is not a built-in special one and whose email
// equals kLocalAccountEmail; it gets ordinary folders instead of search views.
bool CFolderManager::isLocalAccount() {
  const AccountRecord* record = account();
  return record != nullptr && record->income_server == 0 && !AccountManager::isBuiltinSpecial(*record) &&
         record->email == AccountManager::kLocalAccountEmail;
}

// The hidden local account keys its store by a fixed identity instead of by its email.
std::string CFolderManager::getStoreKeyIdentity() {
  return isLocalAccount() ? std::string(AccountManager::kSpecialStoreIdentity) : getAccountEmail();
}

std::string CFolderManager::getStoreRoot() {
  return store_names::accountStoreRoot(get_user_path(), getAccountEmail(), m_accountId);
}

// Builds the startup folder list by account kind. IMAP uses stored rows only; an empty result
// leaves m_folders empty, so the first lookup fetches from the server. POP3 falls back to creating
// the five defaults. Special accounts first add any missing default rows, then read every row
// back. An unknown kind builds nothing, and the result is always 0.
int CFolderManager::initFolder(int accountId, const std::string& email, const std::string& kind) {
  LOG_INFO("entering account_id = %u account_name = %s accout_type = %s", static_cast<unsigned>(accountId),
           email.c_str(), kind.c_str());
  std::vector<FolderRecord> stored;
  if (kind == "imap") {
    m_db->queryFolder(accountId, stored);
    if (!stored.empty()) makeFolderObject(stored);
  } else if (kind == "pop3") {
    m_db->queryFolder(accountId, stored);
    if (!stored.empty()) {
      makeFolderObject(stored);
    } else {
      LOG_INFO("ready buildPop3Folder");
      buildPop3Folder();
    }
  } else if (kind == "special") {
    m_db->queryFolder(accountId, stored);
    std::vector<FolderRecord> wanted;
    if (isLocalAccount()) {
      // The hidden local account keeps one ordinary folder and no search views.
      FolderRecord tmp;
      tmp.folder_name = AccountManager::kLocalTmpFolder;
      tmp.pretty_name = AccountManager::kLocalTmpFolder;
      wanted.push_back(tmp);
    } else {
      for (const DefaultFolder& row : kSpecialFolders) {
        FolderRecord record;
        record.folder_name = row.folderName;
        record.pretty_name = row.prettyName;
        wanted.push_back(record);
      }
    }
    createMissingFolders(stored, wanted);
    std::vector<FolderRecord> all;
    m_db->queryFolder(accountId, all);
    // Re-queried so the objects include the rows just created, with their database ids.
    makeFolderObject(all);
  }
  return 0;
}

// Resolves a display name, first by the record's flag and then by its upper-cased raw name, which
// also sets record.flag on a match. Example: flag 0 with pretty_name "Sent" becomes SENT, so the
// flag turns to kFolderSent and the Sent display name is returned. An unknown name comes back
// converted from ANSI to UTF-8.
std::string CFolderManager::getPrettyName(FolderRecord& record) {
  const auto& names = prettyNames();
  const auto known = names.find(record.flag);
  if (known != names.end()) return known->second;
  const std::string upper = upperAscii(record.pretty_name);
  static const std::pair<const char*, int> kByName[] = {
      {"INBOX", kFolderInbox},   {"DRAFTS", kFolderDrafts}, {"SENT", kFolderSent},       {"TRASH", kFolderTrash},
      {"DELETED", kFolderTrash}, {"JUNK", kFolderJunk},     {"ARCHIVE", kFolderArchive},
  };
  for (const auto& [name, flag] : kByName) {
    if (upper == name) {
      record.flag = flag;
      // Every flag in kByName has an entry in prettyNames, so at() finds it.
      return names.at(flag);
    }
  }
  // These two get fixed display names but keep their flag unchanged.
  if (upper == "NOTES") return "笔记";
  if (upper == "VIRUS") return "病毒邮件";
  return StrUtil::ansiToUtf8(record.pretty_name);
}

CFolderManager::FolderPtr CFolderManager::newFolderObject(const FolderRecord& record, const std::string& kind) {
  // The stored path is the folder's own bytes (both forms are UTF-8 here): a converted copy could
  // name another folder.
  const std::string& storeDir = record.store_path;
  // The hidden local account shares the kind but keeps ordinary folders.
  if (kind == "special" && !isLocalAccount()) return CSearchFolder::create(this, kCacheSize, record, storeDir);
  return CFolder::create(this, kCacheSize, record, storeDir);
}

// Replaces the whole folder list with objects for records, ordered by sort, with ties keeping
// query order. The objects are built before m_lock is taken, so no construction runs under the
// lock, and the swap is one assignment, so readers see either the old list or the new one.
int CFolderManager::makeFolderObject(std::vector<FolderRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const FolderRecord& a, const FolderRecord& b) { return a.sort < b.sort; });
  const std::string kind = getAccountType();
  std::vector<FolderPtr> made;
  made.reserve(records.size());
  for (const FolderRecord& record : records) made.push_back(newFolderObject(record, kind));
  std::lock_guard<std::mutex> lock(m_lock);
  LOG_INFO("entering curr m_folders size = %u, folders size = %u", static_cast<unsigned>(m_folders.size()),
           static_cast<unsigned>(records.size()));
  m_folders = std::move(made);
  return 0;
}

// A wanted row counts as present when any stored row has the same folder_name; pretty names are
// not compared.
void CFolderManager::createMissingFolders(const std::vector<FolderRecord>& stored,
                                          const std::vector<FolderRecord>& wanted) {
  for (const FolderRecord& want : wanted) {
    const bool present = std::any_of(stored.begin(), stored.end(), [&want](const FolderRecord& have) {
      return have.folder_name == want.folder_name;
    });
    // Rows and directories only: the caller builds every object from the database afterwards, so
    // no folder starts its work twice.
    FolderRecord row;
    if (!present) createFolderRow(want.folder_name, want.pretty_name, nullptr, 0, row);
  }
}

// These go through createFolder, which also builds and appends each object, unlike the
// special-account path.
int CFolderManager::buildPop3Folder() {
  for (const DefaultFolder& row : kPop3Folders) createFolder(row.folderName, row.prettyName, nullptr, row.flag, false);
  return 0;
}

// Appends to the end, so new folders follow the existing ones in m_folders until the next
// makeFolderObject.
void CFolderManager::appendFolder(FolderPtr folder) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_folders.push_back(std::move(folder));
}

// Returns a copy taken under m_lock, so callers iterate without the lock while other threads
// append or replace folders.
std::vector<CFolderManager::FolderPtr> CFolderManager::folders() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_folders;
}

// An empty list triggers updateFolders, which only works for IMAP; for other kinds an empty list
// stays empty and the lookup returns null.
CFolderManager::FolderPtr CFolderManager::folder(int id) {
  if (folders().empty()) updateFolders(0, nullptr);
  if (FolderPtr found = heldFolder(id)) return found;
  LOG_WARN("return folder = 0x%x, by id = %u", 0u, static_cast<unsigned>(id));
  return nullptr;
}

CFolderManager::FolderPtr CFolderManager::folder(const std::string& folderName) {
  if (folders().empty()) updateFolders(0, nullptr);
  for (const FolderPtr& candidate : folders()) {
    if (candidate->folderInfo().folder_name == folderName) {
      LOG_INFO("return folder = 0x%x, by name = %s",
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(candidate.get())), folderName.c_str());
      return candidate;
    }
  }
  LOG_WARN("return folder = 0x%x, by name = %s", 0u, folderName.c_str());
  return nullptr;
}

// Returns the first folder whose flag shares any bit with flag. If none does, it falls back by
// position: the second folder for Sent, the fourth for Drafts, and otherwise the last folder. It
// returns null only when no folders exist.
CFolderManager::FolderPtr CFolderManager::folderFlag(int flag) {
  LOG_INFO("entering folderFlag...");
  if (folders().empty()) updateFolders(0, nullptr);
  const std::vector<FolderPtr> list = folders();
  for (const FolderPtr& candidate : list) {
    if ((candidate->folderInfo().flag & flag) != 0) {
      LOG_INFO("return folder = 0x%x, by flag = %u",
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(candidate.get())), static_cast<unsigned>(flag));
      return candidate;
    }
  }
  LOG_WARN("return folder = 0x%x, by flag = %u", 0u, static_cast<unsigned>(flag));
  if (list.empty()) return nullptr;
  if (flag == kFolderSent && list.size() >= 2) return list[1];
  if (flag == kFolderDrafts && list.size() >= 4) return list[3];
  return list.back();
}

// Makes the directory for a new folder and returns its path, or "" when both attempts fail.
// Example: if .../Work is already some folder's store path, .../Work-2 is tried, then .../Work-3,
// until no object in m_folders uses the path. If the directory still cannot be made, a uniquely
// named one under __parse_exception_folder__ in the store root is used instead.
std::string CFolderManager::createStoreFolder(const std::string& folderName, const std::string* parent) {
  LOG_INFO("entering folder_name = %s, parnet_folder = %s", folderName.c_str(),
           parent != nullptr ? parent->c_str() : "");
  const std::string root = getStoreRoot();
  std::string path = store_names::folderStoreDir(root, folderName, parent);
  // A renamed folder keeps its directory: a new folder of its old name gets one of its own, so that
  // deleting either never touches the other's files.
  const std::string named = path;
  for (int n = 2; storeDirInUse(path); ++n) path = named + "-" + std::to_string(n);
  LOG_DEBUG("make folderPath = %s", path.c_str());
  if (!FileUtil::makeDirs(path)) {
    LOG_WARN("makeDirs %s failed: %s", path.c_str(), std::strerror(errno));
    path = FileUtil::joinPath(root, "__parse_exception_folder__", StrUtil::newUniqueId());
    if (!FileUtil::makeDirs(path)) {
      LOG_WARN("return -1, folderPath = %s", path.c_str());
      return "";
    }
  }
  LOG_INFO("return folderPath = %s ", path.c_str());
  return path;
}

bool CFolderManager::storeDirInUse(const std::string& dir) {
  for (const FolderPtr& candidate : folders()) {
    if (candidate->getStorePath() == dir) return true;
  }
  return false;
}

// True when any folder holds a mail with this uid in the given state; the search stops at the
// first hit.
bool CFolderManager::hasUidMailWithState(const std::string& uid, int state) {
  for (const FolderPtr& candidate : folders()) {
    if (candidate->hasUidMailWithState(uid, state)) return true;
  }
  return false;
}

// Collects mails not marked deleted whose to, from, cc or bcc text contains address as a plain,
// case-sensitive substring. A mail is added once even when several fields match.
std::vector<CFolder::MailPtr> CFolderManager::listExchangedMail(const std::string& address) {
  LOG_INFO("entering curr account=%s email:%s", getAccountEmail().c_str(), address.c_str());
  std::vector<CFolder::MailPtr> found;
  for (const FolderPtr& candidate : folders()) {
    for (const auto& [id, mail] : candidate->listMail()) {
      if (mail->state() == kMailDeleted) continue;
      const CMail::Record record = mail->getEmailInfo(false);
      for (const std::string* text : {&record->to, &record->from, &record->cc, &record->bcc}) {
        if (text->find(address) != std::string::npos) {
          found.push_back(mail);
          break;
        }
      }
    }
  }
  LOG_INFO("return listExchangedMail list size:%u", static_cast<unsigned>(found.size()));
  return found;
}

// Refreshes the IMAP folder list; other kinds return 0 at once. m_updateMutex serialises whole
// updates, including their use of m_pendingLines. Lines queued without a callback are flushed
// first, to the first caller that supplies one. With refresh 0 and no objects, stored rows suffice
// and the server is not asked. The call returns -1 without a session, the fetch error if the fetch
// fails, and otherwise the merge result.
int CFolderManager::updateFolders(int refresh, AbstractCallback* callback) {
  LOG_DEBUG("entering...");
  if (getAccountType() != "imap") return 0;
  std::lock_guard<std::mutex> serial(m_updateMutex);
  if (callback != nullptr && !m_pendingLines.empty()) {
    for (const std::string& line : m_pendingLines) sendFolderLine(callback, line);
    m_pendingLines.clear();
  }
  std::vector<FolderRecord> stored;
  // The objects' current records are the baseline; the database is read only when no objects
  // exist.
  for (const FolderPtr& candidate : folders()) stored.push_back(candidate->folderInfo());
  if (stored.empty()) {
    m_db->queryFolder(m_accountId, stored);
    if (refresh == 0 && !stored.empty()) return makeFolderObject(stored);
  }

  std::vector<FolderRecord> server;
  IncomeProtocol* session = m_sessionPool->getSession(0);
  if (session == nullptr) return -1;
  // The callback is attached only for the fetch and cleared before the session returns to the
  // pool, so a later user of the session never reports into it.
  session->setCallback(callback);
  const int fetched = session->FetchFolders(server);
  session->setCallback(nullptr);
  m_sessionPool->releaseSession(session, 0);
  if (fetched != 0) {
    LOG_DEBUG("FetchFolders fail err:%d", fetched);
    return fetched;
  }
  return mergeServerFolders(stored, server, callback);
}

// Lines reported without a callback wait in m_pendingLines for the next updateFolders call that
// has one.
void CFolderManager::reportFolderLine(AbstractCallback* callback, const std::string& line) {
  if (callback != nullptr) {
    sendFolderLine(callback, line);
  } else {
    m_pendingLines.push_back(line);
  }
}

// Folder changes reach the listener as the text of a kProgressStored event with zero counts.
void CFolderManager::sendFolderLine(AbstractCallback* callback, const std::string& line) {
  ProgressEvent event(kProgressStored, 0, 0);
  event.text = line;
  callback->notify(event);
}

// The line has the form add|account|folder id|pretty name|flag. Example: account 3, folder 41
// named Work with flag 0 gives add|3|41|Work|0. mergeServerFolders builds it after
// createServerFolder has copied the row id into the record.
std::string CFolderManager::folderAddedLine(const FolderRecord& record) const {
  return "add|" + std::to_string(m_accountId) + "|" + std::to_string(record.id) + "|" + record.pretty_name + "|" +
         std::to_string(record.flag);
}

CFolderManager::FolderPtr CFolderManager::heldFolder(int id) {
  std::lock_guard<std::mutex> lock(m_lock);
  return folderObjectLocked(id);
}

// The caller must hold m_lock.
CFolderManager::FolderPtr CFolderManager::folderObjectLocked(int id) {
  for (const FolderPtr& candidate : m_folders) {
    if (candidate->id() == id) return candidate;
  }
  return nullptr;
}

// Reconciles stored folders with the server's list by folder_name. Each listed name takes the
// first still-unmatched stored record of that name, and a matched record that has no object gets
// one. A listed name with no match becomes a new folder, its display name and flag taken from
// getPrettyName, or from FolderIni by the email's domain when getPrettyName knows nothing. Stored
// records nobody listed go to removeVanishedFolder. Returns the last creation's result, or 0 when
// nothing is added.
int CFolderManager::mergeServerFolders(std::vector<FolderRecord>& stored, std::vector<FolderRecord>& server,
                                       AbstractCallback* callback) {
  // A change the server made and a kill kept from the store would otherwise look like another
  // client's: the renamed folder dropped and made anew, the deleted one kept for its local mail.
  if (!m_unfinishedFolderChanges.empty()) finishFolderChanges(stored, server, callback);
  const std::string email = getAccountEmail();
  const std::size_t at = email.rfind('@');
  // The domain is everything after the last '@'; an email without '@' is used whole.
  const std::string domain = at == std::string::npos ? email : email.substr(at + 1);
  int maxSort = 0;
  // By name, each stored record answers one listed folder, in stored order: an account with
  // hundreds of folders is matched in one pass rather than one scan per listed folder.
  std::unordered_map<std::string, std::deque<std::size_t>> unmatched;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    maxSort = std::max(maxSort, stored[i].sort);
    // A deque per name, so duplicate stored names are used up in order, one per listed folder.
    unmatched[stored[i].folder_name].push_back(i);
  }
  std::unordered_set<int> known;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Ids that already have objects; insert().second below is false for them, so no folder gets a
    // second object.
    for (const FolderPtr& object : m_folders) known.insert(object->id());
  }
  std::vector<bool> matched(stored.size(), false);
  std::vector<FolderRecord> added;
  for (FolderRecord& record : server) {
    const auto candidates = unmatched.find(record.folder_name);
    if (candidates != unmatched.end() && !candidates->second.empty()) {
      const std::size_t match = candidates->second.front();
      candidates->second.pop_front();
      matched[match] = true;
      if (known.insert(stored[match].id).second) appendFolder(newFolderObject(stored[match], "imap"));
      continue;
    }
    LOG_DEBUG("imap server have new folder! %s", record.folder_name.c_str());
    const std::string original = record.pretty_name;
    const std::string display = getPrettyName(record);
    // Equal means getPrettyName recognised nothing, so the per-domain table may supply a name and
    // a flag; its first entry is the name and its second the flag as decimal text.
    if (display == StrUtil::ansiToUtf8(original)) {
      std::vector<std::string> info;
      FolderIni::getInstance()->getFolderInfo(info, domain, record.pretty_name, record.flag);
      if (info.size() >= 2) {
        record.pretty_name = info[0];
        record.flag = std::atoi(info[1].c_str());
      }
    } else {
      record.pretty_name = display;
    }
    // Keeps the parent path with its trailing separator. Example: path a/b/c with separator /
    // becomes a/b/; an empty separator, or one not found in the path, gives an empty parent.
    const std::size_t cut = record.seperator.empty() ? std::string::npos : record.path.rfind(record.seperator);
    record.path = cut == std::string::npos ? std::string() : record.path.substr(0, cut + record.seperator.size());
    added.push_back(record);
  }

  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (matched[i]) continue;
    const FolderRecord& gone = stored[i];
    // Only folders that removeVanishedFolder actually removes are reported.
    if (!removeVanishedFolder(gone)) continue;
    reportFolderLine(callback, "delete|" + std::to_string(m_accountId) + "|" + std::to_string(gone.id));
  }

  // Flags below kFolderInbox, 0 included, rank last; other flags rank by their value.
  const auto rank = [](int flag) { return flag < kFolderInbox ? INT32_MAX : flag; };
  // When any stored folder has a positive sort, new folders keep the order of their sort fields;
  // otherwise they are ordered by flag rank.
  if (maxSort != 0) {
    std::stable_sort(added.begin(), added.end(), [](const FolderRecord& a, const FolderRecord& b) { return a.sort < b.sort; });
  } else {
    std::stable_sort(added.begin(), added.end(),
                     [&rank](const FolderRecord& a, const FolderRecord& b) { return rank(a.flag) < rank(b.flag); });
  }
  int result = 0;
  for (FolderRecord& record : added) {
    // New folders are numbered after the highest stored sort, so they list after the existing
    // ones, in this order.
    record.sort = ++maxSort;
    result = createServerFolder(record);
    const std::string line = folderAddedLine(record);
    // Without a callback the line is queued whatever the result; with a callback it is sent only
    // when creation succeeded.
    if (callback == nullptr) {
      m_pendingLines.push_back(line);
    } else if (result == 0) {
      sendFolderLine(callback, line);
    }
  }
  return result;
}

// Makes the directory, saves the row, reads it back to learn its id and appends the object. It
// returns -3 when no directory could be made, -1 when the save fails and -2 when the read-back
// fails. Drafts folders are marked offline, and fetchAllFolders skips offline folders.
int CFolderManager::createServerFolder(FolderRecord& record) {
  // Scopes any mailcore autoreleased objects made during this call.
  mailcore::AutoreleasePool pool;
  record.account_id = m_accountId;
  record.isoffline = (record.flag & kFolderDrafts) != 0 ? 1 : 0;
  LOG_INFO("entering folder_name = %s, pretty_name = %s, parnet_folder = %s", record.folder_name.c_str(),
           record.pretty_name.c_str(), record.path.c_str());
  const std::string parent = record.path + "/";
  const std::string storePath = createStoreFolder(record.folder_name, &parent);
  if (storePath.empty()) return -3;
  record.store_path = storePath;
  // saveFolder signals failure with 0, unlike getFolderByName, where 0 means success.
  if (m_db->saveFolder(record) == 0) {
    LOG_WARN("return ret = %d, msg: save folder to db fail!", 0);
    return -1;
  }
  FolderRecord row;
  const int read = m_db->getFolderByName(m_accountId, record.folder_name, row);
  if (read != 0) {
    LOG_WARN("return ret = %d, msg: get saved folder from db fail!", read);
    return -2;
  }
  record.id = row.id;
  FolderPtr made = newFolderObject(row, "imap");
  const auto address = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(made.get()));
  appendFolder(std::move(made));
  LOG_INFO("return ret = %d, msg: new folder object is 0x%x!", 0, address);
  return 0;
}

// Fetches mail for the account. POP3 updates only the inbox and then schedules a memory trim. IMAP
// refreshes the folder list from the server, then updates each shown, online folder in list order
// and returns the last update's result; a folder-list failure ends the call only when no folders
// are held. Other kinds update their shown, online folders and return -1.
int CFolderManager::fetchAllFolders(AbstractCallback* callback) {
  const std::string kind = getAccountType();
  if (kind == "pop3") {
    const FolderPtr inbox = folder("inbox");
    if (inbox) inbox->update(callback);
    SysUtil::startMemoryTrim(kMemoryTrimDelaySeconds);
    return 0;
  }
  const std::vector<FolderPtr> list = folders();
  if (kind == "imap") {
    int result = updateFolders(1, callback);
    if (result != 0 && folders().empty()) return result;
    for (const FolderPtr& candidate : folders()) {
      const FolderRecord info = candidate->folderInfo();
      if (info.isoffline != 0 || info.isshow != 1) continue;
      result = candidate->update(callback);
      // Connection and log-in failures: the other folders would fail the same way.
      if (result == 1 || result == 5) break;
    }
    return result;
  }
  for (const FolderPtr& candidate : list) {
    const FolderRecord info = candidate->folderInfo();
    if (info.isoffline == 0 && info.isshow == 1) candidate->update(callback);
  }
  return -1;
}

// For IMAP, the first call fills the list synchronously from the database or the server; later
// calls go through queueRefresh and return the current list at once. Records come back ordered by
// sort.
std::vector<FolderRecord> CFolderManager::listFolder() {
  if (getAccountType() == "imap") {
    if (folders().empty()) {
      updateFolders(0, nullptr);
    } else {
      queueRefresh();
    }
  }
  std::vector<FolderRecord> records;
  for (const FolderPtr& candidate : folders()) records.push_back(candidate->folderInfo());
  std::stable_sort(records.begin(), records.end(),
                   [](const FolderRecord& a, const FolderRecord& b) { return a.sort < b.sort; });
  LOG_INFO("return folders size = %d", static_cast<int>(records.size()));
  return records;
}

// IMAP folders go to createServerSideFolder. Other kinds get a row and a directory from
// createFolderRow, then an object appended to m_folders; createFolderRow's error codes are
// returned unchanged.
int CFolderManager::createFolder(const std::string& folderName, const std::string& prettyName,
                                 const std::string* parent, int flag, bool /*onServer*/) {
  if (getAccountType() == "imap") return createServerSideFolder(folderName, prettyName, parent);
  FolderRecord row;
  const int result = createFolderRow(folderName, prettyName, parent, flag, row);
  if (result != 0) return result;
  FolderPtr made = newFolderObject(row, getAccountType());
  const auto address = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(made.get()));
  appendFolder(std::move(made));
  LOG_INFO("return ret = %d, msg: new folder object is 0x%x!", 0, address);
  return 0;
}

// Returns 0 with row filled from the database, -4 for IMAP or unknown kinds, -3 when no directory
// could be made, -1 when the row cannot be added, and -2 when it cannot be read back or has id 0.
int CFolderManager::createFolderRow(const std::string& folderName, const std::string& prettyName,
                                    const std::string* parent, int flag, FolderRecord& row) {
  LOG_INFO("entering folder_name = %s, pretty_name = %s, parnet_folder = %s", folderName.c_str(), prettyName.c_str(),
           parent != nullptr ? parent->c_str() : "");
  const std::string kind = getAccountType();
  if (kind != "pop3" && kind != "special") {
    // IMAP folders are made on the server first; that road belongs to the transport's folder work.
    LOG_WARN("createFolder fail type not support");
    return -4;
  }
  // The ANSI-converted name is used for the directory and for the prefix test; the database gets
  // folderName as passed.
  const std::string name = StrUtil::utf8ToAnsi(folderName);
  // POP3 folders, names with the local store prefix and every folder of the hidden local account
  // get a directory; other special folders store kNoStorePath.
  const bool hasStore = kind == "pop3" || StrUtil::startsWith(name, kLocalStorePrefix) || isLocalAccount();
  const std::string storePath = hasStore ? createStoreFolder(name, parent) : std::string(kNoStorePath);
  if (storePath.empty()) return -3;
  const std::string parentText = parent != nullptr ? StrUtil::ansiToUtf8(*parent) : std::string();
  if (m_db->addFolder(m_accountId, folderName, prettyName, &parentText, flag, storePath) == 0) {
    LOG_WARN("return ret = %d, msg: save folder to db fail!", 0);
    return -1;
  }
  const int read = m_db->getFolderByName(m_accountId, folderName, row);
  if (read != 0 || row.id == 0) {
    LOG_WARN("return ret = %d, msg: get saved folder from db fail!", read);
    return -2;
  }
  return 0;
}

// Deletes each held mail's source file, and each folder's directory, only when it lies inside
// root, then tries root itself; directory removal results are only logged.
void CFolderManager::removeFilesOneByOne(const std::string& root) {
  for (const FolderPtr& candidate : folders()) {
    for (const auto& [id, mail] : candidate->listMail()) {
      const std::string file = mail->getEmailInfo(false)->source_file;
      if (file.empty()) continue;
      LOG_INFO("deleteing %s", file.c_str());
      if (!store_names::isInside(root, file)) {
        LOG_WARN("%s lies outside the account's store, left alone", file.c_str());
        continue;
      }
      FileUtil::removeStoredFile(file);
    }
    const std::string dir = candidate->getStorePath();
    // Root is skipped here and tried once at the end, after every folder's files are gone.
    if (store_names::isInside(root, dir) && dir != root) removeEmptyDir(dir);
  }
  removeEmptyDir(root);
}

// Removes the account's stored mail, both journals and its database row, returning DeleteAccount's
// result, or -1 when the account is unknown. An account still registered under its email is
// cleaned file by file inside its store root; otherwise the whole root directory is deleted.
int CFolderManager::deleteAllFolderData() {
  const int accountId = getAccountId();
  LOG_INFO("entering deleteAllFolder account id = %u", static_cast<unsigned>(m_accountId));
  if (accountId == -1) {
    LOG_ERROR("account id not found");
    return -1;
  }
  mailcore::AutoreleasePool pool;
  const std::string root = getStoreRoot();
  if (m_accountMgr->isAccountExist(accountId, getAccountEmail())) {
    // The folders come from main.db: a deleted account's server is never asked.
    if (folders().empty()) {
      std::vector<FolderRecord> stored;
      m_db->queryFolder(m_accountId, stored);
      if (!stored.empty()) makeFolderObject(stored);
    }
    removeFilesOneByOne(root);
  } else {
    const int result = FileUtil::deleteDirectory(root);
    // A root that is already missing counts as removed.
    if (result != 0 && result != ENOENT) LOG_WARN("deleteDirectory %s failed: %s", root.c_str(), std::strerror(result));
  }
  // Both journals are cleared so a later manager for this account id resumes nothing.
  m_moves.clear();
  m_folderChanges.clear();
  return m_db->DeleteAccount(accountId);
}
