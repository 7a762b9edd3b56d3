/*
 * Builds the account registry and answers its look-ups, deletions and folder listings. The
 * constructor fills the unset Options with the process-wide database and SecurityTool, then init
 * loads the accounts from main.db, shows hidden mail accounts again, moves the records into
 * accounts_, attaches each one's folder manager and IMAP task queue, hands key secrets to the
 * security bridge, schedules delayed data removal for deleted accounts and starts the engine
 * log-in on a detached thread. Later calls find a record or its CFolderManager by id under
 * listMutex_ and pass the work to that folder manager. Changes to an account's settings go through
 * confMutex_.
 */
#include "store/AccountManager.h"

#include <algorithm>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "database/DBManager.h"
#include "protocol/IMAPTaskManager.h"
#include "protocol/ProtocolFactories.h"
#include "runtime/AbstractCallback.h"
#include "runtime/CryptUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "runtime/SysUtil.h"
#include "security/SecurityTool.h"
#include "store/CFolderManager.h"

namespace {

// Only the ASCII letters a to z change; every other byte, including the bytes of multi-byte UTF-8,
// stays as it is. Address comparison is therefore case-insensitive for ASCII letters only.
std::string upperBytes(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Only the members the caller left empty get a default, so a test can replace any single hook.
// Each default calls the process-wide DBManager or SecurityTool.
AccountManager::Options withDefaults(AccountManager::Options options) {
  if (options.db == nullptr) options.db = DBManager::getInstance();
  if (!options.setKeyEntry) {
    options.setKeyEntry = [](const std::string& email, const std::string& pin, const std::string& storeKey) {
      SecurityTool::setKeyEntry(email, pin, storeKey);
    };
  }
  if (!options.engineLogin) options.engineLogin = [] { SecurityTool::init_engine(); };
  if (!options.forgetKey) {
    options.forgetKey = [](const std::string& email) {
      // The key is deleted only when getKeyStorage returns 1; for any other value nothing happens.
      if (SecurityTool::getKeyStorage() == 1) SecurityTool::deleteKeyById(email);
    };
  }
  if (!options.logoutIdentity) {
    options.logoutIdentity = [](const std::string& email) { SecurityTool::logoutIdentity(email); };
  }
  if (!options.clearScreenLock) options.clearScreenLock = [] { SecurityTool::setScreenLockPwd(""); };
  if (!options.downloadKey) {
    options.downloadKey = [](const std::string& email, const std::string& pin, const std::string& code) {
      // An empty verification code picks the plain download; any other code picks the token
      // download.
      return code.empty() ? SecurityTool::DownloadKey(email, pin) : SecurityTool::DownloadKeyWithToken(email, pin, code);
    };
  }
  if (!options.newLocalStoreKey) options.newLocalStoreKey = &SecurityTool::newLocalStoreKey;
  return options;
}

}  // namespace

// Double-checked creation. The acquire load is the fast path. The mutex makes sure only one caller
// builds the manager, and the relaxed re-load is enough because the lock orders it. The release
// store publishes the manager only after its constructor, including init, has finished.
AccountManager* AccountManager::getInstance() {
  static std::mutex creation;
  static std::atomic<AccountManager*> instance{nullptr};
  AccountManager* current = instance.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  std::lock_guard<std::mutex> lock(creation);
  current = instance.load(std::memory_order_relaxed);
  if (current == nullptr) {
    ScopeTimer timer("AccountManager::AccountManager");
    current = new AccountManager(Options{});  // lives until the process ends
    instance.store(current, std::memory_order_release);
  }
  return current;
}

// The defaults are filled in the member initializer, so options_ is complete before init uses db
// and the hooks.
AccountManager::AccountManager(Options options) : options_(withDefaults(std::move(options))) { init(); }

bool AccountManager::isBuiltinSpecial(const AccountRecord& account) {
  return account.email.find(kSpecialAccountMarker) != std::string::npos;
}

// Reads isshow under listMutex_, because deleteAccount writes it under the same lock.
bool AccountManager::isDeleted(const AccountRecord& account) {
  std::lock_guard<std::mutex> lock(listMutex_);
  return account.isshow == kDeletedShow;
}

bool AccountManager::isUsable(const AccountRecord& account) {
  return !isDeleted(account) && !isBuiltinSpecial(account);
}

void AccountManager::init() {
  std::vector<AccountRecord*> loaded;
  // With an unusable database the list is still cleared and left empty, and the engine log-in
  // below still starts.
  if (!options_.db->isUsable()) {
    // Nothing may be read from, or written to, a main.db that cannot be read with its key.
    LOG_ERROR("main.db is not usable: no account is loaded");
  } else {
    // If queryAccounts throws, the records it added before the throw are kept and loaded like the
    // others.
    try {
      options_.db->queryAccounts(loaded);
    } catch (...) {
      LOG_ERROR("loading the accounts failed; %u loaded", static_cast<unsigned>(loaded.size()));
    }
    // The records are not shared yet, so they are changed here without the list lock.
    for (AccountRecord* record : loaded) showHiddenMailAccount(*record);
  }
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    accounts_.clear();
    accounts_.reserve(loaded.size());
    for (AccountRecord* record : loaded) accounts_.push_back(Entry{std::unique_ptr<AccountRecord>(record), {}, {}});
  }
  // The loop works on a snapshot, because attachRunTime and isUsable take listMutex_ themselves
  // and std::mutex cannot be locked twice by one thread.
  for (AccountRecord* record : getAccounts()) {
    attachRunTime(*record, true);
    if (isUsable(*record)) handOverKeys(*record);
  }
  // k counts the deleted accounts from 1. With the default step of 30000 ms, the third deleted
  // account waits 90 s, so the removals do not all run at once.
  int k = 0;
  for (AccountRecord* record : getAccounts()) {
    if (!isDeleted(*record)) continue;
    ++k;
    // The thread captures `this`. That is only sound because getInstance never frees the manager.
    std::thread([this, k, id = record->id] { deleteAccountProc(k, id); }).detach();
  }
  // The hook is copied into the thread. The catch is needed because an exception that escapes a
  // thread's function calls std::terminate.
  std::thread([login = options_.engineLogin] {
    try {
      login();
    } catch (...) {
      LOG_ERROR("engine log-in failed with an exception");
    }
  }).detach();
}

void AccountManager::showHiddenMailAccount(AccountRecord& record) {
  // Only the local account, which has no mail server, is hidden. Earlier builds stored the isshow
  // of a save request as it came, and a request without the field hid the user's account.
  const bool mailAccount = record.income_server == 1 || record.income_server == 2;
  // Only a mail account (income_server 1 or 2) with isshow exactly 0 is changed. A deleted account
  // has 222 and is left alone, and so is the local account, which has income_server 0.
  if (record.isshow != 0 || !mailAccount) return;
  LOG_WARN("account %d (%s) was stored hidden; it is shown again", record.id, record.email.c_str());
  record.isshow = kVisibleShow;
  const int stored = options_.db->setAccountShow(record.id, kVisibleShow);
  // setAccountShow is taken to succeed only when it returns the account's own id.
  if (stored != record.id) {
    // Shown in this run all the same; the next start tries the row again.
    LOG_ERROR("setAccountShow of account %d in main.db failed (%d): it stays hidden in its row", record.id, stored);
  }
}

void AccountManager::attachRunTime(AccountRecord& record, bool loadSettings) {
  if (loadSettings) loadAccountConf(record);
  // The folder manager and task queue are built before the list lock is taken, so their
  // constructors never run while the lock is held.
  auto folders = std::make_unique<CFolderManager>(this, record.id);
  std::unique_ptr<IMAPTaskManager> tasks;
  if (record.income_server == 2) tasks = protocol_factories::makeTaskManager(this, record.id);
  // The raw pointer is kept before `tasks` is moved into the entry; after the move, `tasks` is
  // null.
  IMAPTaskManager* const queue = tasks.get();
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    record.smEnhanced = record.getConf("SM_ENHANCED", "0");
    record.smCertPath = record.getConf("SM_CERT_PATH", "");
    record.smCertKey = record.getConf("SM_CERT_KEY", "");
    record.smKeyPwd = record.getConf("SM_KEY_PWD", "");
    // If the record is not in accounts_, the new objects are destroyed when the function returns,
    // and the record's pointers stay unset.
    for (Entry& entry : accounts_) {
      if (entry.record.get() != &record) continue;
      record.folderManager = folders.get();
      record.imapTaskManager = tasks.get();
      entry.folders = std::move(folders);
      entry.tasks = std::move(tasks);
      break;
    }
  }
  // Tasks stored before a restart run without waiting for a new one.
  if (queue != nullptr && !isDeleted(record)) queue->accountLoaded();
}

void AccountManager::loadAccountConf(AccountRecord& record) {
  // A failure leaves the list as far as it was read: what was read is the account's.
  int result = -1;
  try {
    // An exception leaves result at -1, so it is logged the same way as a non-zero database
    // result.
    result = options_.db->queryAccountConf(record.id, record.confs);
  } catch (...) {
  }
  if (result != 0) LOG_ERROR("loading the settings of account %d failed", record.id);
}

void AccountManager::handOverKeys(const AccountRecord& account) {
  // A setting that is missing passes an empty string to xorBase64 and to the bridge.
  const std::string storeKey = account.getConf("SM_LOCAL_STORE_SM4KEY", "");
  const std::string pin = CryptUtil::xorBase64(account.getConf("SM_LOCAL_PRIVATE_KEY", ""), SysUtil::getCpuId(), false);
  options_.setKeyEntry(account.email, pin, storeKey);
}

void AccountManager::deleteAccountProc(int k, int accountId) {
  try {
    // The k-th call sleeps k times deleteDelayStep. The catch keeps an exception from ending the
    // process through the detached thread.
    std::this_thread::sleep_for(options_.deleteDelayStep * k);
    LOG_INFO("deleteAccountProc in thread...");
    CFolderManager* folders = folderManagerOf(accountId);
    if (folders != nullptr) folders->deleteAllFolderData();
    LOG_INFO("deleteAccountProc return!");
  } catch (...) {
    LOG_ERROR("removing the data of account %d failed with an exception", accountId);
  }
}

// The snapshot's pointers stay valid after the lock is released: when the vector grows, it moves
// only the unique_ptrs, not the records they own.
std::vector<AccountRecord*> AccountManager::getAccounts() {
  std::lock_guard<std::mutex> lock(listMutex_);
  std::vector<AccountRecord*> snapshot;
  snapshot.reserve(accounts_.size());
  for (const Entry& entry : accounts_) snapshot.push_back(entry.record.get());
  LOG_DEBUG("getAccounts size = %d", static_cast<int>(snapshot.size()));
  return snapshot;
}

AccountRecord* AccountManager::getAccountById(int id) {
  std::lock_guard<std::mutex> lock(listMutex_);
  for (const Entry& entry : accounts_) {
    if (entry.record->id == id) return entry.record.get();
  }
  return nullptr;
}

// Returns null for an unknown id. It also returns null for an entry that appendAccount has pushed
// but attachRunTime has not finished yet.
CFolderManager* AccountManager::folderManagerOf(int id) {
  std::lock_guard<std::mutex> lock(listMutex_);
  for (const Entry& entry : accounts_) {
    if (entry.record->id == id) return entry.folders.get();
  }
  return nullptr;
}

bool AccountManager::isAccountExist(int id, const std::string& email) {
  // Lock order is the manager mutex first, then the list mutex (taken in addressTakenLocked), as
  // the class requires.
  std::lock_guard<std::mutex> manager(managerMutex_);
  return addressTakenLocked(id, email);
}

bool AccountManager::addressTakenLocked(int id, const std::string& email) {
  const std::string wanted = upperBytes(email);
  std::lock_guard<std::mutex> lock(listMutex_);
  for (const Entry& entry : accounts_) {
    const AccountRecord& record = *entry.record;
    if (record.id != id && record.isshow != kDeletedShow && upperBytes(record.email) == wanted) return true;
  }
  return false;
}

bool AccountManager::hasUsableAccount() {
  std::lock_guard<std::mutex> manager(managerMutex_);
  std::lock_guard<std::mutex> lock(listMutex_);
  for (const Entry& entry : accounts_) {
    // Tests isshow directly instead of calling isUsable: isDeleted would try to lock listMutex_
    // again while it is held here, and the call would never return.
    if (entry.record->isshow != kDeletedShow && !isBuiltinSpecial(*entry.record)) return true;
  }
  return false;
}

AccountRecord* AccountManager::findLocalAccount() {
  std::lock_guard<std::mutex> lock(listMutex_);
  // Searches from the back, so the most recently appended account with isshow 0 wins. At load,
  // only a non-mail account can keep isshow 0.
  for (auto it = accounts_.rbegin(); it != accounts_.rend(); ++it) {
    if (it->record->isshow == 0) return it->record.get();
  }
  return nullptr;
}

int AccountManager::appendAccount(AccountRecord record) {
  // An id of 0 makes saveAccount insert a new row instead of updating one.
  record.id = 0;
  int id = 0;
  try {
    id = options_.db->saveAccount(record);
  } catch (...) {
    LOG_ERROR("storing account %s failed", record.email.c_str());
  }
  // A thrown exception or a result of 0 or less appends nothing.
  if (id <= 0) return 0;
  record.id = id;
  loadAccountConf(record);  // before the record is visible to others
  auto owned = std::make_unique<AccountRecord>(std::move(record));
  // The pointer taken here stays valid after the move, because the unique_ptr keeps the same
  // object.
  AccountRecord* added = owned.get();
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    accounts_.push_back(Entry{std::move(owned), {}, {}});
  }
  attachRunTime(*added, false);
  return id;
}

FolderRecord AccountManager::getSysTmpFolder() {
  AccountRecord* local = nullptr;
  {
    // One caller makes the hidden account; the others find it.
    std::lock_guard<std::mutex> manager(managerMutex_);
    // The find and the create run under the manager mutex, so two callers cannot both create the
    // hidden account.
    local = findLocalAccount();
    if (local == nullptr) {
      AccountRecord record;
      record.email = kLocalAccountEmail;
      record.display_name = kLocalAccountName;
      record.income_server = 0;
      record.isshow = 0;
      // The result is not checked here; the second search shows whether the append worked.
      appendAccount(record);
      local = findLocalAccount();
    }
  }
  CFolderManager* folders = local != nullptr ? folderManagerOf(local->id) : nullptr;
  const CFolderManager::FolderPtr tmp = folders != nullptr ? folders->folder(std::string(kLocalTmpFolder)) : nullptr;
  if (!tmp) {
    LOG_ERROR("the hidden local account has no folder \"%s\"", kLocalTmpFolder);
    return FolderRecord{};
  }
  return tmp->folderInfo();
}

int AccountManager::deleteAccount(int id) {
  // An unknown id also returns 0.
  AccountRecord* record = getAccountById(id);
  if (record == nullptr) return 0;
  AccountRecord copy;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    // The flag is set and the record copied under one lock, so the database writes that follow use
    // a consistent copy without holding the list lock.
    record->isshow = kDeletedShow;
    copy = *record;
  }
  options_.db->clearAccountConf(id);
  try {
    options_.db->saveAccount(copy);
  } catch (...) {
    LOG_ERROR("storing deleted account %d failed", id);
  }
  // A receive that still runs for the account stops.
  if (CFolderManager* folders = folderManagerOf(id)) {
    // The fetch of every folder is cancelled, not only the folder being received.
    for (const CFolderManager::FolderPtr& folder : folders->folders()) folder->cancelFetch();
  }
  options_.forgetKey(copy.email);
  // Removing the key file does not end a USB key's log-in, nor one whose file stays: without the
  // log-out the deleted account's identity would still decrypt and sign until a restart. An account
  // of the same address added since keeps it.
  if (!isAccountExist(id, copy.email)) options_.logoutIdentity(copy.email);
  // Runs after the log-out. Deleted accounts and the built-in special account do not count as
  // usable.
  if (!hasUsableAccount()) options_.clearScreenLock();
  return 0;
}

void AccountManager::shutdown() {
  std::random_device seed;
  // The random number only marks this log line; it is unrelated to any account.
  LOG_WARN("entering... shutdown id = %d", static_cast<int>(seed() & 0x7fffffff));
  LOG_INFO("plimo core shutdown now!");
  // _exit, not exit: static destructors must not run under live RPC threads.
  Logger::getInstance()->flush();
  ::_exit(0);
}

int AccountManager::FetchMsgList(FolderRecord request, AbstractCallback* callback) {
  AccountRecord* account = getAccountById(request.account_id);
  if (account == nullptr) return -1;
  if (isDeleted(*account)) {
    LOG_WARN("前台调用的ID是已经删除的帐户");
    return -1;
  }
  CFolderManager* folders = folderManagerOf(account->id);
  if (folders == nullptr) return -1;
  // A folder id of 0 receives every folder of the account.
  if (request.id == 0) return folders->fetchAllFolders(callback);
  const CFolderManager::FolderPtr folder = folders->folder(request.id);
  // An unknown folder, like an offline one below, returns 0, not -1.
  if (!folder) return 0;
  const FolderRecord before = folder->folderInfo();
  if (before.isoffline != 0) return 0;
  // When the front end's totalcount differs from the stored one, a refresh progress event follows
  // the update so the front end reloads its list.
  const bool refresh = request.totalcount != before.totalcount;
  if (refresh) LOG_ERROR("列表数据不同步，刷新!!!");
  const int result = folder->update(callback);
  if (refresh && callback != nullptr) {
    ProgressEvent event(kProgressRefresh, request.id, 0);
    callback->notify(event);
  }
  return result;
}

int AccountManager::getEmailList(int accountId, int folderId, unsigned count, int start,
                                 std::vector<CFolder::MailPtr>& out) {
  AccountRecord* account = getAccountById(accountId);
  if (account == nullptr || isDeleted(*account)) return -1;
  CFolderManager* folders = folderManagerOf(accountId);
  const CFolderManager::FolderPtr folder = folders != nullptr ? folders->folder(folderId) : nullptr;
  if (!folder) return -1;
  // `out` is replaced only on success; it stays unchanged when the result is -1.
  out = folder->listMail(count, start);
  return 0;
}

std::vector<FolderRecord> AccountManager::listFolder(int accountId) {
  CFolderManager* folders = folderManagerOf(accountId);
  return folders != nullptr ? folders->listFolder() : std::vector<FolderRecord>{};
}

std::string AccountManager::getLastSentXcuid(const AccountRecord& account) {
  return getAccountConf(account, "LastSentXcuid");
}

void AccountManager::setLastSentXcuid(AccountRecord& account, const std::string& value) {
  setAccountConf(account, "LastSentXcuid", value);
}

std::string AccountManager::getAccountConf(const AccountRecord& account, const std::string& key,
                                           const std::string& defaultValue) {
  std::lock_guard<std::mutex> lock(confMutex_);
  return account.getConf(key, defaultValue);
}

void AccountManager::setAccountConf(AccountRecord& account, const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(confMutex_);
  AccountConfRecord record;
  record.account_id = account.id;
  record.key = key;
  record.val = value;
  auto existing = std::find_if(account.confs.begin(), account.confs.end(),
                               [&key](const AccountConfRecord& conf) { return conf.key == key; });
  // An existing key keeps its row id, so saveAccountConf updates that row. A new key takes the id
  // the database returns.
  if (existing != account.confs.end()) record.id = existing->id;
  const int stored = db()->saveAccountConf(record);
  if (existing != account.confs.end()) {
    existing->val = value;
  } else {
    record.id = stored;
    account.confs.push_back(record);
  }
}
