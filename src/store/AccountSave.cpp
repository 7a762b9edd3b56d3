// Saving accounts and probing the servers of a new address.
#include <algorithm>
#include <mutex>

#include "database/DBManager.h"
#include "protocol/IMAPTaskManager.h"
#include "protocol/IncomeShared.h"
#include "protocol/OutcomeProtocol.h"
#include "protocol/ProtocolFactories.h"
#include "runtime/AbstractCallback.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/SysUtil.h"
#include "runtime/ThreadPool.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"

namespace {

// The four setting copies every save stores, in their order.
std::vector<std::pair<std::string, std::string>> certSettings(const AccountRecord& input) {
  // Used both at creation, where these follow the three creation-only settings, and on every save
  // of an existing account, where each pair goes through setAccountConf.
  return {{"SM_CERT_PATH", input.smCertPath},
          {"SM_CERT_KEY", input.smCertKey},
          {"SM_KEY_PWD", input.smKeyPwd},
          {"SM_ENHANCED", input.smEnhanced}};
}

// Copies only the fields a request may change. Every other field of `to`, id and isshow among
// them, keeps its value, so a save cannot renumber or unhide an account.
void copyEditableFields(const AccountRecord& from, AccountRecord& to) {
  to.email = from.email;
  to.account = from.account;
  to.display_name = from.display_name;
  to.password = from.password;
  to.income_server = from.income_server;
  to.income_host = from.income_host;
  to.income_port = from.income_port;
  to.income_ssl = from.income_ssl;
  to.income_auth = from.income_auth;
  to.outcome_host = from.outcome_host;
  to.outcome_port = from.outcome_port;
  to.outcome_ssl = from.outcome_ssl;
  to.outcome_auth = from.outcome_auth;
  to.smCertPath = from.smCertPath;
  to.smCertKey = from.smCertKey;
  to.smKeyPwd = from.smKeyPwd;
  to.smEnhanced = from.smEnhanced;
}

// Sends a text-only progress event with both numbers 0. A null callback makes this a no-op, so
// probing works without a listener.
void tell(AbstractCallback* callback, const char* text) {
  if (callback == nullptr) return;
  ProgressEvent event(kProgressText, 0, 0);
  event.text = text;
  callback->notify(event);
}

}  // namespace

// managerMutex_ is held for the whole save, so two saves never interleave. An id of 0 selects the
// new-account path. The result is 0 on success; otherwise it is -1 or the key download's code.
int AccountManager::saveAccount(const AccountRecord& input, KeyDownload keyDownload) {
  std::lock_guard<std::mutex> manager(managerMutex_);
  return input.id == 0 ? saveNewAccount(input, keyDownload) : saveExistingAccount(input);
}

// The verification code travels in the request's lastuidl field, which storeNewAccount clears
// before storing. Only 1 from downloadKey counts as success; any other value is logged and handed
// back unchanged.
int AccountManager::downloadNewAccountKey(const AccountRecord& input) {
  const std::string& code = input.lastuidl;
  if (!code.empty()) LOG_DEBUG("have VerifyCode !");
  const int downloaded = options_.downloadKey(input.email, input.password, code);
  if (downloaded != 1) LOG_DEBUG("新建帐号 %s, 下载私钥失败！ error=%d", input.email.c_str(), downloaded);
  return downloaded;
}

// Order matters: duplicate check, optional key download, local-store key, one transaction for the
// row and its settings, then the in-memory entry. A failure at any step returns before the next
// one runs, so nothing is added to memory unless the rows were committed.
int AccountManager::saveNewAccount(const AccountRecord& input, KeyDownload keyDownload) {
  // Two log-ins of one address may both have passed the check before either saved.
  if (addressTakenLocked(0, input.email)) {
    LOG_WARN("账号已存在 %s", input.email.c_str());
    return -1;
  }
  // KeyDownload::Done, set by loginFetchingKey after it fetched the key, skips this step, so the
  // key is not downloaded twice.
  if (keyDownload == KeyDownload::Needed) {
    const int downloaded = downloadNewAccountKey(input);
    if (downloaded != 1) return downloaded;
  }
  LOG_DEBUG("新建帐号 %s", input.email.c_str());
  const std::string storeKey = options_.newLocalStoreKey(input.email);
  if (storeKey.empty()) {
    // Without its local-store key the account could not read its own mail after the next start.
    LOG_ERROR("新建帐号 %s: no local-store key could be made", input.email.c_str());
    return -1;
  }
  std::vector<AccountConfRecord> confs;
  const int id = storeNewAccount(input, storeKey, confs);
  if (id <= 0) return -1;

  // The live record gets the stored id, the request's editable fields and the settings exactly as
  // stored, so memory matches the rows just committed.
  auto owned = std::make_unique<AccountRecord>();
  owned->id = id;
  copyEditableFields(input, *owned);
  owned->isshow = kVisibleShow;
  owned->confs = std::move(confs);
  AccountRecord* added = owned.get();
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    // `added` stays valid after the move because the entry owns the record through unique_ptr, so
    // the record itself does not move when accounts_ grows.
    accounts_.push_back(Entry{std::move(owned), {}, {}});
  }
  attachRunTime(*added, false);
  // Only a usable account registers its key entry and starts an engine log-in. Otherwise the
  // account stays stored and 0 is still returned.
  if (isUsable(*added)) {
    options_.setKeyEntry(added->email, added->password, storeKey);
    options_.engineLogin();
  }
  return 0;
}

int AccountManager::storeNewAccount(const AccountRecord& input, const std::string& storeKey,
                                    std::vector<AccountConfRecord>& confs) {
  // SM_LOCAL_PRIVATE_KEY stores the password passed through CryptUtil::xorBase64, keyed with
  // SysUtil::getCpuId().
  std::vector<std::pair<std::string, std::string>> settings = {
      {"SYNC_SENT", "1"},
      {"SM_LOCAL_PRIVATE_KEY", CryptUtil::xorBase64(input.password, SysUtil::getCpuId(), true)},
      {"SM_LOCAL_STORE_SM4KEY", storeKey}};
  // The result is seven settings in this order: the three creation-only ones, then the four from
  // certSettings.
  for (auto& setting : certSettings(input)) settings.push_back(std::move(setting));
  // commit is reached only after the row and all seven settings were accepted. A refusal or an
  // exception leaves the transaction uncommitted.
  try {
    DBManager::Transaction transaction(*options_.db);
    AccountRecord row = input;
    row.id = 0;
    row.lastuidl.clear();  // the verification code is no server state
    // Stored as the live record shows it: a request without the field reads 0, the hidden local
    // account's mark, and the next start would hide the account while its address stays taken.
    row.isshow = kVisibleShow;
    const int id = options_.db->saveAccount(row);
    if (id <= 0) {
      LOG_ERROR("新建帐号 %s: the account row was refused", input.email.c_str());
      // Returning 0 here, like the catch paths, makes saveNewAccount return -1, and any partly
      // filled confs is then ignored.
      return 0;
    }
    for (const auto& [key, value] : settings) {
      AccountConfRecord conf;
      conf.account_id = id;
      conf.key = key;
      conf.val = value;
      conf.id = options_.db->saveAccountConf(conf);
      if (conf.id <= 0) {
        LOG_ERROR("新建帐号 %s: the setting %s was refused", input.email.c_str(), key.c_str());
        return 0;
      }
      // Each setting is kept with the id the database gave it, in insertion order, for the live
      // record.
      confs.push_back(conf);
    }
    transaction.commit();
    return id;
  } catch (const std::exception& error) {
    LOG_ERROR("新建帐号 %s: storing failed: %s", input.email.c_str(), error.what());
  } catch (...) {
    LOG_ERROR("新建帐号 %s: storing failed", input.email.c_str());
  }
  // Only the exception paths reach this point. confs is emptied so no partial list outlives a
  // failed store.
  confs.clear();
  return 0;
}

// Unknown ids and accounts whose income_server is neither 1 nor 2 are refused. The row is written
// first, and the live record is changed only after the database accepted it, so a refused write
// leaves memory as it was.
int AccountManager::saveExistingAccount(const AccountRecord& input) {
  AccountRecord* target = getAccountById(input.id);
  if (target == nullptr) {
    LOG_ERROR("saving account %d failed: no such account", input.id);
    return -1;
  }
  // The stored row is the request as given, with only isshow taken from the live record.
  AccountRecord row = input;
  int kind = 0;
  std::string email;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    // A request need not carry isshow (its absence reads 0, the hidden local account's mark), and
    // a deletion is final: a save keeps what the account shows.
    row.isshow = target->isshow;
    kind = target->income_server;
    email = target->email;
  }
  if (kind != 1 && kind != 2) {
    // The hidden local account and the built-in special account have no mail server; made one,
    // the local account would be shown at the next start and its folder lost to a new one.
    LOG_ERROR("saving account %d (%s) refused: it is no mail account", input.id, email.c_str());
    return -1;
  }
  int stored = 0;
  try {
    stored = options_.db->saveAccount(row);
  } catch (...) {
    LOG_ERROR("storing account %d failed", input.id);
  }
  if (stored <= 0) return -1;
  LOG_WARN("账号已存在 %s", input.email.c_str());
  LOG_WARN("更新帐号 %s", input.email.c_str());
  // A missing local-store key is only warned about; the save goes on.
  if (getAccountConf(*target, "SM_LOCAL_STORE_SM4KEY").empty()) LOG_WARN("警告: SM4_KEY ERROR 关键错误");
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    copyEditableFields(input, *target);
  }
  // All four certificate settings are rewritten on every save, empty values included.
  for (const auto& [key, value] : certSettings(input)) setAccountConf(*target, key, value);
  // A deleted account is stored but gets no task stop or session refresh.
  if (isDeleted(*target)) return 0;
  // For income_server 2, stopWork runs on the thread pool, so the save does not wait for it. The
  // task manager is captured as a raw pointer and must outlive that task.
  if (target->income_server == 2 && target->imapTaskManager != nullptr) {
    IMAPTaskManager* tasks = target->imapTaskManager;
    ThreadPool::getInstance()->commit([tasks] { tasks->stopWork(); });
  }
  // Sessions are refreshed only after the new fields are in the live record.
  if (CFolderManager* folders = folderManagerOf(target->id)) folders->refreshSessions();
  return 0;
}

// The result is 1 for an unknown account or a failed store, and 0 on success. The in-memory name
// stays changed even when storing fails.
int AccountManager::modifyAccountDisplayName(const AccountRecord& input) {
  AccountRecord* target = getAccountById(input.id);
  if (target == nullptr) return 1;
  AccountRecord copy;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    target->display_name = input.display_name;
    // A copy is stored so the database call runs outside listMutex_.
    copy = *target;
  }
  try {
    return options_.db->saveAccount(copy) > 0 ? 0 : 1;
  } catch (...) {
    LOG_ERROR("storing the display name of account %d failed", input.id);
    return 1;
  }
}

// Fills probe in place. income_server is forced to 1 before the incoming protocol is made, and
// outgoing detection then runs on the same record. Nothing is returned; the caller reads the
// detected settings from probe.
void AccountManager::protocolDetect(const std::string& email, AccountRecord& probe, AbstractCallback* callback) {
  tell(callback, "正在探测收信服务器...");
  probe.email = email;
  probe.income_server = 1;
  if (std::unique_ptr<IncomeProtocol> income = probe.createIncomeProtocol()) income->DetectiveHost2(probe);
  tell(callback, "正在探测发信服务器...");
  outcome_protocols::detect(probe);
}

// The result is 1 when no protocol can be made from the record, else LoginTest's result.
// serverText is set only when that result is non-zero. The presence of a file named DIS-CRAM-SM9
// turns offerCramSm9 off.
int AccountManager::loginTest(AccountRecord& record, std::string& serverText) {
  std::unique_ptr<IncomeProtocol> protocol = record.createIncomeProtocol();
  if (!protocol) return 1;
  const bool offerCramSm9 = !FileUtil::fileExists("DIS-CRAM-SM9");
  const int result = protocol->LoginTest(record, offerCramSm9);
  if (result != 0) serverText = protocol->getLastResponse();
  return result;
}

// Only a new account (id 0) whose test reports kNoPrivateKey gets a key download and a second
// test. failedStep marks a download failure so the caller can tell it apart from a log-in failure.
// keyDownload Done lets saveAccount skip a second download.
AccountManager::LoginOutcome AccountManager::loginFetchingKey(AccountRecord& record) {
  LoginOutcome outcome;
  outcome.result = loginTest(record, outcome.serverText);
  if (outcome.result != income_shared::kNoPrivateKey || record.id != 0) return outcome;
  LOG_INFO("the log-in of %s needs the identity's key: it is downloaded first", record.email.c_str());
  const int downloaded = downloadNewAccountKey(record);
  if (downloaded != 1) {
    outcome.result = downloaded;
    outcome.failedStep = LoginStep::Download;
    outcome.serverText.clear();
    return outcome;
  }
  outcome.keyDownload = KeyDownload::Done;
  outcome.serverText.clear();
  outcome.result = loginTest(record, outcome.serverText);
  return outcome;
}
