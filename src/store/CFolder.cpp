/*
 * Keeps one mail folder's index in memory: mails by id in the ordered m_vemails, uid to id in
 * m_emails, cuid to id in m_cuid_index_ids, and the folder's row with its total and unread counts.
 * create builds the folder, and start runs the startup work on a detached thread. For most folders
 * that work loads the index from the database, purges parsed mails the server can supply again,
 * corrects the counts and removes stray store files. Listings wait in waitFolderInit until init is
 * marked done. m_lock guards the maps and the row, m_storeLock orders row writes, and flag
 * synchronisation compares server flags with records or rows and writes the differences in
 * batches.
 */
#include "store/CFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/DBManager.h"
#include "mailcore/MCObject.h"
#include "protocol/IncomeProtocol.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"
#include "store/StoreNames.h"

namespace {

using store_names::kLocalStorePrefix;
// Only these two bits of a server flag word are read: kSeenBit maps to isread and kFlaggedBit to
// istop.
constexpr int kSeenBit = 0x1;
constexpr int kFlaggedBit = 0x4;

// Sets the init-done flag on every way out of the index load, an exception included.
class InitDoneGuard {
 public:
  // The callback runs from the destructor; copying is deleted so it cannot run twice from copies.
  explicit InitDoneGuard(std::function<void()> done) : done_(std::move(done)) {}
  ~InitDoneGuard() { done_(); }
  InitDoneGuard(const InitDoneGuard&) = delete;
  InitDoneGuard& operator=(const InitDoneGuard&) = delete;

 private:
  std::function<void()> done_;
};

// Example: any folder of an "imap" account purges, an "inbox" of another kind purges, and a "sent"
// folder of a non-imap account keeps its parsed mails.
bool purgesParsedMail(const std::string& kind, const std::string& folderName) {
  // A parsed mail without its file is fetched again from the server; the other folders of a POP3
  // account cannot fetch it again and keep it.
  return kind == "imap" || folderName == "inbox";
}

}  // namespace

std::shared_ptr<CFolder> CFolder::create(CFolderManager* manager, int cacheSize, const FolderRecord& record,
                                         const std::string& storeDir) {
  // start uses shared_from_this, which works only once a shared_ptr owns the object, so the
  // startup thread is launched here rather than in the constructor.
  std::shared_ptr<CFolder> folder(new CFolder(manager, cacheSize, record, storeDir));
  folder->start();
  return folder;
}

CFolder::CFolder(CFolderManager* manager, int cacheSize, const FolderRecord& record, std::string storeDir)
    : m_cacheSize(cacheSize > 0 ? cacheSize : -1),
      m_folderMgr(manager),
      m_folderInfo(record),
      m_id(record.id),
      m_accountId(record.account_id),
      m_storeDir(std::move(storeDir)),
      m_db(manager->db()) {
  // removeStrayFiles deletes only files modified before this moment, so files written after the
  // folder object was made are spared.
  clock_gettime(CLOCK_REALTIME, &m_createdAt);
  const std::string email = manager->getAccountEmail();
  LOG_INFO("entering CFolder:accountName=%s, folderID:%d", email.c_str(), record.id);
  LOG_INFO("entering account_name:%s, folder:%s, pname:%s, cache size:%u", email.c_str(), record.folder_name.c_str(),
           record.pretty_name.c_str(), static_cast<unsigned>(m_cacheSize));
}

void CFolder::start() {
  const std::string kind = m_folderMgr->getAccountType();
  const bool localStore = StrUtil::startsWith(m_folderInfo.folder_name, kLocalStorePrefix);
  // There are three cases. Non-special and local accounts load the index. A special account's
  // local-store folder marks init done and then empties its store on a thread. The special
  // account's other folders only mark init done.
  if (kind != "special" || m_folderMgr->isLocalAccount()) {
    runStartupThread(&CFolder::loadIndexThenMarkDone);
  } else if (localStore) {
    markInitDone();
    runStartupThread(&CFolder::initLocalStoreFolder);
  } else {
    // The special account's search views have no index of their own to load.
    markInitDone();
  }
}

void CFolder::loadIndexThenMarkDone() {
  try {
    // initFolder's own guard also marks init done. Calling markInitDone twice only sets the flag
    // again and repeats the notification.
    initFolder();
  } catch (...) {
    LOG_ERROR("index load of folder %d failed with an exception", m_id);
  }
  // Whatever the load did, listings must not wait for ever.
  markInitDone();
}

void CFolder::runStartupThread(void (CFolder::*work)()) {
  {
    std::lock_guard<std::mutex> lock(m_initMutex);
    // The flag is set before the thread exists, so a waitStartupWork called right after start
    // cannot return before the work begins.
    m_startupRunning = true;
  }
  // The thread keeps the folder alive: a folder removed meanwhile goes when the work is over.
  std::thread([self = shared_from_this(), work] {
    try {
      ((*self).*work)();
    } catch (...) {
      LOG_ERROR("start-up work of folder %d failed with an exception", self->id());
    }
    {
      std::lock_guard<std::mutex> lock(self->m_initMutex);
      self->m_startupRunning = false;
    }
    // m_initDone serves both kinds of waiter, and each one checks its own predicate after waking.
    self->m_initDone.notify_all();
  }).detach();
}

void CFolder::waitStartupWork() {
  std::unique_lock<std::mutex> lock(m_initMutex);
  m_initDone.wait(lock, [this] { return !m_startupRunning; });
}

CFolder::~CFolder() {
  LOG_INFO("entering ~CFolder:accountName=%s, foldername= %s, mailsize=%d", m_folderMgr->getAccountEmail().c_str(),
           m_folderInfo.folder_name.c_str(), static_cast<int>(m_vemails.size()));
  LOG_INFO("return");
}

void CFolder::markInitDone() {
  {
    std::lock_guard<std::mutex> lock(m_initMutex);
    m_initFlag = true;
  }
  m_initDone.notify_all();
}

bool CFolder::isInitDone() {
  std::lock_guard<std::mutex> lock(m_initMutex);
  return m_initFlag;
}

// Blocks on m_initDone until markInitDone has run. The time is logged only when a wait actually
// happened.
void CFolder::waitFolderInit() {
  LOG_DEBUG("ENTER listMail size = %d", mailCount());
  const auto began = std::chrono::steady_clock::now();
  bool waited = false;
  {
    std::unique_lock<std::mutex> lock(m_initMutex);
    if (!m_initFlag) {
      waited = true;
      m_initDone.wait(lock, [this] { return m_initFlag; });
    }
  }
  if (waited) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    LOG_DEBUG("Waiting for folder init took:%ums", static_cast<unsigned>(took.count()));
  }
  LOG_DEBUG("return listMail size = %d", mailCount());
}

int CFolder::mailCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return static_cast<int>(m_vemails.size());
}

void CFolder::initLocalStoreFolder() {
  const FolderRecord record = folderInfo();
  // The folder's rows are cleared first, even when the path check below then refuses to touch the
  // directory.
  m_db->clearFolderWithData(record.account_id, record.id);
  const std::string dir = m_storeDir;
  if (dir.empty() || !store_names::isInside(m_folderMgr->getStoreRoot(), dir)) {
    LOG_ERROR("temporary folder %d: store path '%s' is not inside its account's store, left alone", record.id,
              dir.c_str());
    return;
  }
  const int removed = FileUtil::deleteDirectory(dir);
  // ENOENT counts as already removed; makeDirs then recreates the directory empty.
  if (removed != 0 && removed != ENOENT) LOG_WARN("deleteDirectory %s failed: %s", dir.c_str(), std::strerror(removed));
  if (!FileUtil::makeDirs(dir)) LOG_WARN("makeDirs %s failed: %s", dir.c_str(), std::strerror(errno));
}

int CFolder::initFolder() {
  InitDoneGuard done([this] { markInitDone(); });
  ScopeTimer timer("CFolder::initFolder");
  mailcore::AutoreleasePool pool;
  const FolderRecord record = folderInfo();
  // The index rows are kept as they come; a record per row would cost more than the index itself.
  std::vector<MailIndexRow> rows;
  const int result = m_db->queryMailIndexByFolder(record.account_id, record.id,
                                                  [&rows](const MailIndexRow& row) { rows.push_back(row); });
  LOG_INFO("queryMailIndexByFolder return:%d, headers size:%u", result, static_cast<unsigned>(rows.size()));

  const std::string kind = m_folderMgr->getAccountType();
  const bool purgeParsed = purgesParsedMail(kind, record.folder_name);
  // Only the inbox preloads records. Other folders read them later, page by page, through
  // loadMissingRecords.
  const bool loadRecords = record.flag == kFolderInbox;
  // The inbox's records come with the index in one query, so its first listing reads nothing. They
  // stay in one block that the mails share (no copy per mail); a changed record is copied out.
  auto records = std::make_shared<std::vector<MailRecord>>();
  // This sorted vector of (id, position) pairs is searched with lower_bound once per index row.
  std::vector<std::pair<int, std::size_t>> recordAt;  // id -> position, by id
  if (loadRecords && !rows.empty()) {
    m_db->queryMailsByFolder(record.account_id, record.id, *records);
    recordAt.reserve(records->size());
    for (std::size_t i = 0; i < records->size(); ++i) recordAt.emplace_back((*records)[i].id, i);
    std::sort(recordAt.begin(), recordAt.end());
  }

  std::vector<std::string> namedFiles;
  namedFiles.reserve(rows.size());
  Index loaded;
  loaded.byId.reserve(rows.size());
  loaded.byUid.reserve(rows.size());
  int total = 0;
  int read = 0;
  int purged = 0;
  for (const MailIndexRow& row : rows) {
    // A purged mail loses its stored file and rows and is not counted; purged is subtracted from
    // totalcount below.
    if (row.done == kMailParsed && purgeParsed) {
      LOG_WARN("STORE mail id = %u, uid = %s deleteing", static_cast<unsigned>(row.id), row.uid.c_str());
      MailRecord full;
      m_db->queryMailByID(row.id, full, false);
      if (!full.source_file.empty()) FileUtil::removeStoredFile(full.source_file);
      m_db->deleteEmailWithData(record.account_id, record.id, row.id);
      ++purged;
      continue;
    }
    namedFiles.push_back(row.source_file);
    // Each mail holds only a weak pointer to its folder, so mails do not keep the folder alive.
    auto mail = std::make_shared<CMail>(row.id, weak_from_this());
    mail->setState(row.done, false);
    if (loadRecords) {
      const auto found = std::lower_bound(recordAt.begin(), recordAt.end(), std::make_pair(row.id, std::size_t{0}));
      if (found != recordAt.end() && found->first == row.id) {
        // The record points into the shared block and carries `records` with it, so the block
        // lives while any mail still uses it.
        mail->adoptRecord(CMail::Record(records, &(*records)[found->second]));
      }
    }
    loaded.add(static_cast<std::uint32_t>(row.id), std::move(mail), row.uid, row.cuid);
    // Only mails below kMailDeleted count toward the total and the read count.
    if (row.done < kMailDeleted) {
      ++total;
      if (row.isread != 0) ++read;
    }
  }

  // Sorting by id lets mergeIndexLocked insert at the end of the ordered m_vemails with a hint.
  std::sort(loaded.byId.begin(), loaded.byId.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  bool corrected = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    mergeIndexLocked(loaded);
    // purged is subtracted first. Example: a stored total of 10 with 2 purged and 8 counted
    // matches and logs nothing, while purged > 0 still stores the row.
    m_folderInfo.totalcount -= purged;
    if (total != m_folderInfo.totalcount || total - read != m_folderInfo.unreadcount) {
      LOG_WARN("totalcount:%u  m_folderInfo.totalcount:%u", static_cast<unsigned>(total),
               static_cast<unsigned>(m_folderInfo.totalcount));
      LOG_WARN("unreadcount:%u  m_folderInfo.unreadcount:%u", static_cast<unsigned>(total - read),
               static_cast<unsigned>(m_folderInfo.unreadcount));
      LOG_DEBUG("updateFolder count");
      m_folderInfo.totalcount = total;
      m_folderInfo.unreadcount = total - read;
      corrected = true;
    }
  }
  if (corrected || purged > 0) storeFolderRecord();
  // Store files are judged only after a successful index query; after a failed one every file
  // would look unnamed.
  if (result == 0) {
    const std::vector<std::string> entries = storeDirEntries();
    restoreStoreFailures(entries);
    removeStrayFiles(namedFiles, entries);
  }
  return result;
}

namespace {

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool allDigits(const std::string& text, std::size_t from, std::size_t count) {
  // A name that is too short fails here, so the compare that follows in removeStrayFiles never
  // reads past it.
  if (text.size() < from + count) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Equal seconds fall back to the nanosecond field of the modification time.
bool olderThan(const struct stat& info, const struct timespec& moment) {
  return info.st_mtim.tv_sec < moment.tv_sec ||
         (info.st_mtim.tv_sec == moment.tv_sec && info.st_mtim.tv_nsec < moment.tv_nsec);
}

}  // namespace

std::vector<std::string> CFolder::storeDirEntries() const {
  std::vector<std::string> names;
  // Listed through no link from the user data folder down: a link in place of the folder is named
  // in the log and nothing is listed (nor then removed).
  if (!m_storeDir.empty()) FileUtil::listStoredFolder(m_storeDir, names);
  return names;
}

// A file is removed only when it has the mail-name pattern, is a regular file older than this
// folder object, and, unless temporary, no loaded row and no mail row in the database names it.
// Example: a 20-digit ".eml" name named by a row is kept, while the same name with a longer suffix
// is removed once older.
void CFolder::removeStrayFiles(const std::vector<std::string>& namedFiles, const std::vector<std::string>& names) {
  if (m_storeDir.empty() || names.empty()) return;
  std::unordered_set<std::string> named;
  for (const std::string& path : namedFiles) {
    if (!path.empty()) named.insert(lastComponent(path));
  }
  // Judged and removed in the folder as reached now, through no link from the user data folder.
  const platform::OwnedFd folder = FileUtil::openStoredFolder(m_storeDir, "cleaned");
  if (folder.get() < 0) return;
  const std::string mailSuffix = FileUtil::emlExtension();
  for (const std::string& name : names) {
    // Only our own names: 20 digits and ".eml", or that followed by a temporary suffix.
    if (!allDigits(name, 0, kMailNameDigits) || name.compare(kMailNameDigits, mailSuffix.size(), mailSuffix) != 0) {
      continue;
    }
    const bool temporary = name.size() > kMailNameDigits + mailSuffix.size();
    if (!temporary && named.count(name) != 0) continue;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW with S_ISREG skips links and directories. Files newer than m_createdAt
    // may belong to mails added after the index was read.
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        !olderThan(info, m_createdAt)) {
      continue;
    }
    // A copied mail's row may name a file of another folder's directory.
    if (!temporary && m_db->countMailsNamingFile(name) != 0) continue;
    const std::string path = FileUtil::joinPath(m_storeDir, name);
    LOG_WARN("removing %s: no mail names it", path.c_str());
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) LOG_WARN("unlink %s failed: %s", path.c_str(), std::strerror(errno));
  }
}

// A duplicate uid keeps its first id. A cuid is indexed only when it equals the uid, and the mail
// is appended to byId in every case.
void CFolder::Index::add(std::uint32_t id, MailPtr mail, const std::string& uid, const std::string& cuid) {
  if (!byUid.emplace(uid, id).second) LOG_WARN("m_emails.insert fail (uid)key = %s", uid.c_str());
  if (!cuid.empty() && cuid == uid && !byCuid.emplace(cuid, id).second) {
    LOG_WARN("m_cuid_index_ids.insert fail (id)key = %s", cuid.c_str());
  }
  byId.emplace_back(id, std::move(mail));
}

void CFolder::mergeIndexLocked(Index& loaded) {
  // Mails stored while the index loaded are already in the maps; an id seen twice keeps the first.
  for (auto& [id, mail] : loaded.byId) {
    const std::size_t before = m_vemails.size();
    // Inserting at the end hint is cheap for ascending ids. An id already present keeps its live
    // mail, and the loaded one is dropped.
    m_vemails.emplace_hint(m_vemails.end(), id, std::move(mail));
    if (m_vemails.size() == before) LOG_WARN("m_vemails.insert fail (id)key = %u", id);
  }
  // An empty map takes the loaded one by swap, with no copy per entry. Otherwise entries are
  // merged and live ones win.
  if (m_emails.empty()) {
    m_emails.swap(loaded.byUid);
  } else {
    for (auto& entry : loaded.byUid) {
      if (!m_emails.insert(entry).second) LOG_WARN("m_emails.insert fail (uid)key = %s", entry.first.c_str());
    }
  }
  if (m_cuid_index_ids.empty()) {
    m_cuid_index_ids.swap(loaded.byCuid);
  } else {
    for (auto& entry : loaded.byCuid) {
      if (!m_cuid_index_ids.insert(entry).second) {
        LOG_WARN("m_cuid_index_ids.insert fail (id)key = %s", entry.first.c_str());
      }
    }
  }
}

void CFolder::storeFolderRecord() {
  // The snapshot and the database write both happen under m_storeLock, so writers store snapshots
  // in the order they took them and an older row never overwrites a newer one.
  std::lock_guard<std::mutex> order(m_storeLock);
  FolderRecord copy;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    copy = m_folderInfo;
  }
  m_db->updateFolder(copy);
}

FolderRecord CFolder::folderInfo() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_folderInfo;
}

// change runs under m_lock, which is not recursive, so it must not call locked members of this
// folder. The result is updateFolder's.
int CFolder::changeFolderInfo(const std::function<void(FolderRecord&)>& change) {
  std::lock_guard<std::mutex> order(m_storeLock);
  FolderRecord copy;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    change(m_folderInfo);
    copy = m_folderInfo;
  }
  return m_db->updateFolder(copy);
}

// A given mail must still be this folder's mail for its id; a stale or removed mail changes
// nothing, so a late change is not counted.
void CFolder::adjustUnreadCount(int delta, const CMail* mail) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (mail != nullptr) {
      const auto found = m_vemails.find(static_cast<std::uint32_t>(mail->id()));
      if (found == m_vemails.end() || found->second.get() != mail) return;
    }
    m_folderInfo.unreadcount += delta;
  }
  storeFolderRecord();
}

// A duplicate uid, id or cuid only logs. The counts change, and the row is stored, only when
// countAsNew is set.
int CFolder::addMailObject(unsigned id, MailPtr mail, bool countAsNew, const std::string& uid,
                           const std::string& cuid, bool unread) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_emails.emplace(uid, id).second) LOG_WARN("m_emails.insert fail (uid)key = %s", uid.c_str());
    if (!m_vemails.emplace(id, std::move(mail)).second) LOG_WARN("m_vemails.insert fail (id)key = %u", id);
    if (!cuid.empty() && cuid == uid && !m_cuid_index_ids.emplace(cuid, id).second) {
      LOG_WARN("m_cuid_index_ids.insert fail (id)key = %s", cuid.c_str());
    }
    if (!countAsNew) return 0;
    if (unread) ++m_folderInfo.unreadcount;
    ++m_folderInfo.totalcount;
  }
  storeFolderRecord();
  return 0;
}

void CFolder::removeMailObject(unsigned id, const MailPtr& mail, const std::string& uid, const std::string& cuid) {
  if (dropMailObject(id, mail, uid, cuid)) storeFolderRecord();
}

// Only the call that actually removes the entry returns true, so concurrent removals change the
// counts once. Locks are taken in the order mail mutex then m_lock, and code that takes them the
// other way round could deadlock with this.
bool CFolder::dropMailObject(unsigned id, const MailPtr& mail, const std::string& uid, const std::string& cuid) {
  if (!mail) return false;
  bool removed = false;
  // Under the mail's mutex no flag change can slip between reading isread and leaving the counts.
  mail->withRecord([&](const MailRecord& record) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_vemails.find(id);
    if (found == m_vemails.end() || found->second != mail) return;  // already gone: counted once only
    if (mail->state() < kMailDeleted) {
      --m_folderInfo.totalcount;
      if (record.isread == 0) --m_folderInfo.unreadcount;
    }
    m_vemails.erase(found);
    const auto byUid = m_emails.find(uid);
    // The uid and cuid entries are erased only while they still point to this id, since another
    // mail may now hold the same key.
    if (byUid != m_emails.end() && byUid->second == id) m_emails.erase(byUid);
    if (!cuid.empty()) {
      const auto byCuid = m_cuid_index_ids.find(cuid);
      if (byCuid != m_cuid_index_ids.end() && byCuid->second == id) m_cuid_index_ids.erase(byCuid);
    }
    removed = true;
  });
  return removed;
}

CFolder::MailPtr CFolder::getMailById(unsigned id) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_vemails.find(id);
  return found != m_vemails.end() ? found->second : nullptr;
}

CFolder::MailPtr CFolder::findByUidLocked(const std::string& uid) const {
  const auto byUid = m_emails.find(uid);
  if (byUid == m_emails.end()) return nullptr;
  const auto found = m_vemails.find(byUid->second);
  return found != m_vemails.end() ? found->second : nullptr;
}

CFolder::MailPtr CFolder::getMailHandle(const std::string& uid) {
  MailPtr mail;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    mail = findByUidLocked(uid);
  }
  if (!mail) LOG_WARN("return NULL mail not found!");
  return mail;
}

CFolder::MailPtr CFolder::getMailObject(const std::string& uid) {
  MailPtr mail;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    mail = findByUidLocked(uid);
  }
  if (mail) {
    LOG_INFO("return mail id:%d, uid:%s object 0x%x", mail->id(), uid.c_str(),
             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(mail.get())));
    return mail;
  }
  LOG_INFO("return new mail object");
  // A miss yields a fresh id-0 mail tied to this folder but put in no map; the result is never
  // null.
  return std::make_shared<CMail>(0, weak_from_this());
}

CMail::Record CFolder::getMail(const std::string& uid) {
  MailPtr mail;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    mail = findByUidLocked(uid);
  }
  if (!mail) {
    LOG_WARN("return email:NULL, mail not found!");
    return nullptr;
  }
  CMail::Record record = mail->getEmailInfo(false);
  LOG_DEBUG("return email:0x%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(record.get())));
  return record;
}

// Moves the uid key from oldUid to newUid. The result is 0 when oldUid is unknown and 1 otherwise,
// even when the id has no mail. An existing entry under newUid is overwritten.
int CFolder::updateMailHandle(const std::string& oldUid, const std::string& newUid) {
  LOG_INFO("entering updateLostMailHandle uid:%s", oldUid.c_str());
  MailPtr mail;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto byUid = m_emails.find(oldUid);
    if (byUid == m_emails.end()) {
      LOG_WARN("return NULL cuid not found!");
      return 0;
    }
    const std::uint32_t id = byUid->second;
    const auto found = m_vemails.find(id);
    if (found != m_vemails.end()) mail = found->second;
    m_emails.erase(byUid);
    m_emails[newUid] = id;
  }
  if (mail) mail->updateUid(newUid);
  return 1;
}

int CFolder::updateCuidMailHandle(const std::string& cuid, const std::string& newUid) {
  // A newUid of "0" is refused with 0.
  if (newUid == "0") {
    LOG_ERROR("error old uid=%s", cuid.c_str());
    return 0;
  }
  LOG_INFO("entering updateMailHandle cuid:%s", cuid.c_str());
  MailPtr mail;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto byCuid = m_cuid_index_ids.find(cuid);
    const auto found = byCuid != m_cuid_index_ids.end() ? m_vemails.find(byCuid->second) : m_vemails.end();
    if (found == m_vemails.end()) {
      LOG_WARN("return NULL cuid not found!");
      return 0;
    }
    mail = found->second;
  }
  // The record is read without the lock, which is then taken again; the old uid entry is removed
  // only if it still names this mail. The result is 2 when the uid is unchanged and 1 after moving
  // it.
  const std::string oldUid = mail->getEmailInfo(false)->uid;
  if (oldUid == newUid) return 2;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto byUid = m_emails.find(oldUid);
    if (byUid != m_emails.end() && byUid->second == static_cast<std::uint32_t>(mail->id())) m_emails.erase(byUid);
    m_emails[newUid] = static_cast<std::uint32_t>(mail->id());
  }
  mail->updateUid(newUid);
  return 1;
}

bool CFolder::hasCuidMailWithState(const std::string& cuid, int state) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto byCuid = m_cuid_index_ids.find(cuid);
  if (byCuid == m_cuid_index_ids.end()) return false;
  const auto found = m_vemails.find(byCuid->second);
  return found != m_vemails.end() && found->second->state() >= state;
}

std::uint32_t CFolder::mailIdOfUid(const std::string& uid) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_emails.find(uid);
  return found != m_emails.end() ? found->second : 0;
}

bool CFolder::hasUidMailWithState(const std::string& uid, int state) {
  std::lock_guard<std::mutex> lock(m_lock);
  const MailPtr mail = findByUidLocked(uid);
  return mail && mail->state() >= state;
}

// A uid without a mail gives -1. All lookups run under one lock, so the states form one snapshot.
std::vector<int> CFolder::statesOfUids(const std::vector<std::string>& uids) {
  std::vector<int> states;
  states.reserve(uids.size());
  std::lock_guard<std::mutex> lock(m_lock);
  for (const std::string& uid : uids) {
    const MailPtr mail = findByUidLocked(uid);
    states.push_back(mail ? mail->state() : -1);
  }
  return states;
}

// Returns the server flags of uids whose seen or flagged state differs from ours; unknown uids and
// deleted mails are left out. Example: server flags 0x5 against isread 1 and istop 0 differ in the
// flagged bit, so the uid maps to 5.
std::map<std::string, int> CFolder::changedServerFlags(const std::vector<std::pair<std::string, int>>& serverFlags) {
  std::map<std::string, int> changed;
  std::vector<std::pair<const std::pair<std::string, int>*, MailPtr>> known;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : serverFlags) {
      MailPtr mail = findByUidLocked(entry.first);
      if (mail && mail->state() != kMailDeleted) known.emplace_back(&entry, std::move(mail));
    }
  }
  const auto compare = [&changed](const std::pair<std::string, int>& entry, std::pair<int, int> bits) {
    const int seen = (entry.second & kSeenBit) != 0 ? 1 : 0;
    const int flagged = (entry.second & kFlaggedBit) != 0 ? 1 : 0;
    if (bits.first != seen || bits.second != flagged) changed[entry.first] = entry.second;
  };
  // A record in memory is the mail's latest state. The rows are read only for mails without one: a
  // row holds the mail's body before its marks, so reading the marks of every row of a large folder
  // costs more than the server's whole listing.
  std::vector<std::pair<const std::pair<std::string, int>*, MailPtr>> unloaded;
  for (const auto& [entry, mail] : known) {
    if (!mail->hasRecord()) {
      unloaded.emplace_back(entry, mail);
      continue;
    }
    std::pair<int, int> bits{0, 0};
    mail->withRecord([&bits](const MailRecord& r) { bits = {r.isread, r.istop}; });
    compare(*entry, bits);
  }
  if (unloaded.empty()) return changed;
  std::unordered_map<int, std::pair<int, int>> stored;
  stored.reserve(unloaded.size());
  // A failed bulk read only logs; mails without a row then load their records one by one below.
  if (m_db->queryMailFlagsByFolder(m_id, [&stored](int id, int isread, int istop) {
        stored.emplace(id, std::make_pair(isread, istop));
      }) != 0) {
    LOG_WARN("flags of folder %d not read at once: mail by mail", m_id);
  }
  for (const auto& [entry, mail] : unloaded) {
    std::pair<int, int> bits{0, 0};
    const auto row = stored.find(mail->id());
    // The row stands in for the record not loaded; without a row the record is loaded.
    if (mail->hasRecord() || row == stored.end()) {
      mail->withRecord([&bits](const MailRecord& r) { bits = {r.isread, r.istop}; });
    } else {
      bits = row->second;
    }
    compare(*entry, bits);
  }
  return changed;
}

// Each mail's record takes the server's two bits, and rows are written through batchUpdateFlag in
// groups of kFlagBatch, with the rest at the end. Uids without a mail are skipped, and the result
// is always 0.
int CFolder::updateFlags(const std::map<std::string, int>& flagMap) {
  LOG_INFO("entering updateFlags ... flagMap size=%u", static_cast<unsigned>(flagMap.size()));
  std::vector<MailRecord> batch;
  batch.reserve(kFlagBatch);
  for (const auto& [uid, serverFlags] : flagMap) {
    MailPtr mail;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      mail = findByUidLocked(uid);
    }
    if (!mail) continue;
    MailRecord update;
    update.id = mail->id();
    update.isread = (serverFlags & kSeenBit) != 0 ? 1 : 0;
    update.istop = (serverFlags & kFlaggedBit) != 0 ? 1 : 0;
    // Only seen and flagged come from the server; the spam, favourite and deleted bits are ours.
    const int mergedBits = kSeenBit | kFlaggedBit;
    mail->changeRecord(
        [&](MailRecord& r) {
          // Example: flag 0x2 with server flags 0x1 gives 0x3; a later server value of 0x4 turns
          // that into 0x6.
          r.flag = (r.flag & ~mergedBits) | (serverFlags & mergedBits);
          r.isread = update.isread;
          r.istop = update.istop;
          update.flag = r.flag;
          return true;
        },
        nullptr);
    batch.push_back(update);
    if (batch.size() == kFlagBatch) {
      m_db->batchUpdateFlag(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) m_db->batchUpdateFlag(batch);
  return 0;
}

std::uint32_t CFolder::serverUid(const std::string& uid) {
  // Up to 10 digits keeps strtoull within range. The value must lie in 1..0xFFFFFFFF and the uid
  // must be in m_serverUids; for example "4294967296" gives 0.
  if (uid.empty() || uid.size() > 10) return 0;
  for (const char c : uid) {
    if (c < '0' || c > '9') return 0;
  }
  const unsigned long long value = std::strtoull(uid.c_str(), nullptr, 10);
  if (value == 0 || value > 0xFFFFFFFFull) return 0;
  std::lock_guard<std::mutex> lock(m_lock);
  return m_serverUids.count(uid) != 0 ? static_cast<std::uint32_t>(value) : 0;
}

int CFolder::getFetchStatus() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_fetchStatus;
}

void CFolder::setFetchStatus(int status, IncomeProtocol* protocol) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fetchStatus = status;
    // The protocol is kept only while status is non-zero, so cancelFetch never reaches the
    // protocol of a finished receive.
    m_runningProtocol = status == 0 ? nullptr : protocol;
    // A receive that has ended takes no further callback.
    if (status == 0) m_relay = nullptr;
  }
  m_fetchChanged.notify_all();
}

void CFolder::cancelFetch() {
  std::lock_guard<std::mutex> lock(m_lock);
  // cancel is called under m_lock, so setFetchStatus cannot clear the protocol in the middle of
  // this call.
  if (m_fetchStatus == 1 && m_runningProtocol != nullptr) m_runningProtocol->cancel(true);
}

// Walks ids from highest to lowest, skips deleted mails, drops the first `start` of the rest and
// keeps up to max. The page is then sorted by date, newest first. Example: ids 1 to 10 with 7
// deleted, start 2 and max 3 give ids 8, 6 and 5 before the date sort.
std::vector<CFolder::MailPtr> CFolder::listMail(unsigned max, int start) {
  waitFolderInit();
  ScopeTimer timer("CFolder::listMail");
  std::vector<MailPtr> page;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    int skipped = 0;
    for (auto it = m_vemails.rbegin(); it != m_vemails.rend(); ++it) {
      if (it->second->state() == kMailDeleted) continue;
      // Deleted mails are neither listed nor counted, so pages never repeat or drop a mail.
      if (skipped < start) {
        ++skipped;
        continue;
      }
      page.push_back(it->second);
      if (page.size() >= max) break;
    }
  }
  // Records are read outside the folder lock (the database is never called under it).
  loadMissingRecords(*m_db, page);
  std::vector<std::pair<std::string, MailPtr>> dated;
  dated.reserve(page.size());
  // Dates are compared as strings.
  for (MailPtr& mail : page) dated.emplace_back(mail->getEmailInfo(false)->date, std::move(mail));
  std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  page.clear();
  for (auto& entry : dated) page.push_back(std::move(entry.second));
  return page;
}

// Returns a copy of the whole map, deleted mails included.
std::map<std::uint32_t, CFolder::MailPtr> CFolder::listMail() {
  waitFolderInit();
  ScopeTimer timer("CFolder::listMail");
  std::lock_guard<std::mutex> lock(m_lock);
  return m_vemails;
}

// Mails that already hold a record and mails with id 0 are skipped. A mail whose row is not
// returned stays without a record.
void CFolder::loadMissingRecords(DBManager& db, const std::vector<MailPtr>& mails) {
  // One query for the whole list: a row read per mail would cost a round trip each.
  std::vector<int> missing;
  for (const MailPtr& mail : mails) {
    if (!mail->hasRecord() && mail->id() != 0) missing.push_back(mail->id());
  }
  if (missing.empty()) return;
  std::vector<MailRecord> rows;
  db.queryMailsByIds(missing, rows);
  std::unordered_map<int, MailRecord*> byId;
  for (MailRecord& row : rows) byId.emplace(row.id, &row);
  for (const MailPtr& mail : mails) {
    const auto found = byId.find(mail->id());
    if (found != byId.end()) mail->adoptRecord(std::move(*found->second));
  }
}

// Only memory changes; the row is not stored here.
void CFolder::setListedCount(int count) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_folderInfo.totalcount = count;
}

// Logs and returns true for a view folder, so callers can refuse a change with one test.
bool CFolder::refusedForView(const char* operation) const {
  if (!isView()) return false;
  LOG_WARN("%s refused: folder %d is a view of other folders' mails", operation, m_id);
  return true;
}

// Orders newest first by comparing the date strings.
bool CFolder::compareMailBySendDate(const MailPtr& a, const MailPtr& b) {
  return a->getEmailInfo(false)->date > b->getEmailInfo(false)->date;
}
