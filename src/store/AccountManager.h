#pragma once
// The process-wide registry of mail accounts. It loads every account at start-up with its folder
// manager and, for IMAP, its task queue, hands the stored key secrets of the usable accounts to
// the security bridge, removes the data of deleted accounts after a delay and starts the engine
// log-in. Afterwards it answers the account look-ups, marks accounts deleted, receives a folder or
// an account and lists the mails of a folder page.
//
// The account list: records never move and are never freed; a short lock of its own guards look-
// ups, appends and snapshots, so readers are safe while accounts are added. The manager mutex
// (held by saveAccount across the network) is another lock and never taken inside the list lock.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "database/DBRecords.h"
#include "store/CFolder.h"
#include "store/MailOps.h"

class AbstractCallback;
class CFolderManager;
class DBManager;
class IMAPTaskManager;

class AccountManager {
 public:
  // What the manager needs from outside; the service's instance takes the defaults.
  struct Options {
    DBManager* db = nullptr;  // null: DBManager::getInstance()
    // The k-th deleted account's data is removed after k steps.
    std::chrono::milliseconds deleteDelayStep{30000};
    // Hands one usable account's secrets to the security bridge (default: SecurityTool::setKeyEntry).
    std::function<void(const std::string& email, const std::string& pin, const std::string& storeKey)> setKeyEntry;
    // Runs on a detached thread after start-up (default: SecurityTool::init_engine).
    std::function<void()> engineLogin;
    // A deleted account's key goes (default: deleted when the engine keeps keys in files).
    std::function<void(const std::string& email)> forgetKey;
    // A deleted account's identity is logged out of the security engine and its key entry forgotten
    // (default: SecurityTool::logoutIdentity).
    std::function<void(const std::string& email)> logoutIdentity;
    // The last usable account went (default: the screen-lock password is cleared).
    std::function<void()> clearScreenLock;
    // Downloads a new account's identity key; 1 on success (default: SecurityTool::DownloadKey, or
    // DownloadKeyWithToken when a verification code is given).
    std::function<int(const std::string& email, const std::string& pin, const std::string& code)> downloadKey;
    // The protected form of a new local-store key (default: SecurityTool::newLocalStoreKey).
    std::function<std::string(const std::string& email)> newLocalStoreKey;
  };

  // The e-mail address and display name of the hidden local account.
  static constexpr const char* kLocalAccountEmail = "local.folders@localhost";
  static constexpr const char* kLocalAccountName = "本地文件夹";
  static constexpr const char* kLocalTmpFolder = "tmp";
  static constexpr const char* kSpecialAccountMarker = "BUILTIN_SPECIAL_ACCOUNT_";
  static constexpr const char* kSpecialStoreIdentity = "BUILTIN_SPECIAL_ACCOUNT_0";
  static constexpr int kVisibleShow = 1;
  static constexpr int kDeletedShow = 222;

  // The one instance; the first call builds it and runs the start-up.
  static AccountManager* getInstance();

  // Builds a manager and runs the start-up (the service's instance is made by getInstance; tests
  // make their own). Never destroyed while the process runs.
  explicit AccountManager(Options options);
  AccountManager(const AccountManager&) = delete;
  AccountManager& operator=(const AccountManager&) = delete;

  // A snapshot of the account list, in load order.
  std::vector<AccountRecord*> getAccounts();
  AccountRecord* getAccountById(int id);
  // The account's folder manager; null for an unknown id.
  CFolderManager* folderManagerOf(int id);
  bool isDeleted(const AccountRecord& account);
  bool isAccountExist(int id, const std::string& email);
  bool hasUsableAccount();
  AccountRecord* findLocalAccount();
  // The folder "tmp" of the hidden local account, made with the account when missing. A record with
  // id 0 when it cannot be had.
  FolderRecord getSysTmpFolder();
  int deleteAccount(int id);
  [[noreturn]] void shutdown();
  int FetchMsgList(FolderRecord request, AbstractCallback* callback);
  int getEmailList(int accountId, int folderId, unsigned count, int start, std::vector<CFolder::MailPtr>& out);
  std::vector<FolderRecord> listFolder(int accountId);

  // ---- folder and mail operations of the front end ----
  // 0 or the folder manager's result; -1 unknown account (or folder, for empty and mark-all-read).
  int folderOperation(int accountId, FolderOp op);
  // One mail operation: 1 move, 2 copy, 3 delete, 4 seen, 5 tag, 6 save the stored file, 8 flagged.
  int setEmailAttr(int accountId, const MailOp& op);
  // The first element's operation decides for the list; outcomes go into the elements. 0, -1 account.
  int batchMailOperation(int accountId, std::vector<MailOp>& list);
  // Writes attachment `index` (the attachment row's index) of the mail to `path` (CAttachment::saveAs):
  // its result, or -1 for an unknown account, folder or mail, or an index the mail does not have.
  int saveAttachmentAs(int accountId, int folderId, int mailId, int index, const std::string& path);
  // Saves every listed attachment to `path` as saveAttachmentAs does, each result in its element,
  // reading each mail's stored message once however many of its attachments are listed (the list is
  // worked through mail by mail, in the order the mails first appear). Before each attachment
  // `stopped` is asked: once it answers true the rest keep kNotTried. True when all were tried. The
  // files are flushed to disk together at the end (a failed flush turns every 0 into -1000).
  bool saveAttachmentsAs(std::vector<AttachmentSave>& list, const std::string& path,
                         const std::function<bool()>& stopped);
  // The whole stored message in clear: 0, -1 unknown account, folder or mail, or the reading failure.
  int getEmailSourceCode(int accountId, int folderId, int mailId, std::string& out);
  // CFolder::importEmail's result; -1 unknown account, -2 unknown folder.
  int importEmail(int accountId, int folderId, const std::string& path, int upload);
  // Whether a new account's save still downloads its identity key.
  enum class KeyDownload { Needed, Done };
  // Stores an account: an existing one (id not 0) is updated; a new one gets its identity key
  // downloaded (the verification code in `lastuidl`) unless that was done already, then its row and
  // settings in one transaction, then its folders and task queue. 0; -1 when nothing could be stored
  // (or the address is taken by now); otherwise the key download's code.
  int saveAccount(const AccountRecord& input, KeyDownload keyDownload = KeyDownload::Needed);
  // 0, or 1 when the account is unknown or its row could not be stored.
  int modifyAccountDisplayName(const AccountRecord& input);
  // Fills the probe with the receiving and sending servers found for the address; the callback
  // hears a text before each probe.
  void protocolDetect(const std::string& email, AccountRecord& probe, AbstractCallback* callback);
  // One log-in with the record's receiving settings: 0, 1 when no protocol can be made, else the
  // protocol's code with its last server response in `serverText`.
  int loginTest(AccountRecord& record, std::string& serverText);

  // The log-in of a new account before its save. A server may take only the identity-based log-in,
  // whose key a new account gets only with its save: a test that fails for want of the key (never
  // one whose password the server refused) downloads the key as the save would and runs once more.
  // A downloaded key stays whatever the second test answers.
  enum class LoginStep { Test, Download };
  struct LoginOutcome {
    int result = 0;  // 0, or the failed step's code
    LoginStep failedStep = LoginStep::Test;
    std::string serverText;  // a failed test's last server response
    KeyDownload keyDownload = KeyDownload::Needed;  // Done: the save must not download the key again
  };
  LoginOutcome loginFetchingKey(AccountRecord& record);

  // Stores a new account (id 0) in main.db and appends it with its settings, folder manager and
  // task queue: its new id, or 0 when it could not be stored. No key is downloaded here.
  int appendAccount(AccountRecord record);

  static bool isBuiltinSpecial(const AccountRecord& account);
  // Neither deleted nor the built-in special account.
  bool isUsable(const AccountRecord& account);

  // The account's "LastSentXcuid" setting: the client id of the last mail a send stored in Sent.
  std::string getLastSentXcuid(const AccountRecord& account);
  void setLastSentXcuid(AccountRecord& account, const std::string& value);
  // Sets one setting of the account and stores it at once in this manager's main.db.
  void setAccountConf(AccountRecord& account, const std::string& key, const std::string& value);
  std::string getAccountConf(const AccountRecord& account, const std::string& key,
                             const std::string& defaultValue = "");

  // ---- sending (AccountManagerSend.cpp) ----
  // Attachment entries ("FilePath|path", "IcalJson|json" or a bare path) and stored attachment
  // references {mail id, attachment index}, as the front end gives them.
  using AttachmentEntries = std::vector<std::string>;
  using StoredAttachments = std::vector<std::pair<int, int>>;
  // Stores the mail as a draft: 0, -1, or the build or encryption failure code.
  int saveEmail(int accountId, MailRecord& mail, AttachmentEntries entries, const StoredAttachments& refs);
  // Sends a new mail (or a stored draft, id > 0) with progress events; the message is kept in Drafts
  // until the server has taken it. 0 when sent, OutcomeProtocol::kCancelled, the SMTP failure code,
  // the build failure code, or -1.
  int sendMail(int accountId, MailRecord& mail, AttachmentEntries entries, const StoredAttachments& refs,
               AbstractCallback* callback);
  // Asks the running send with that session id (decimal text) to stop; 0 in every case.
  int cancelSendMail(const std::string& sessionId);
  // Sends a stored mail exactly as stored; it moves to Sent when sent. The SMTP result, or -1, -2,
  // -3 for an unknown account, folder or mail.
  int quickSend(MailRecord& mail, AbstractCallback* callback);
  // Marks a received mail's receipt done, sending the receipt first when asked: 0, -1 for an unknown
  // account, folder or mail, or the SMTP failure code (nothing marked then).
  int sendReadReceipt(int accountId, int folderId, int mailId, bool send);
  // One stored mail with its body and attachment list; a protected mail (or any, with decrypt) is
  // decrypted in memory first. 1; -1 for an unknown account, folder or mail; with decrypt, the
  // decryption's result when it is not 1.
  int getEmail(int accountId, int folderId, int mailId, bool decrypt, MailRecord& out,
               std::vector<AttachRecord>& attachments);

  DBManager* db() const { return options_.db; }
  // The manager mutex (see the class comment).
  std::mutex& managerMutex() { return managerMutex_; }

 private:
  // The mail, or null for an unknown account, folder or mail.
  CFolder::MailPtr findMail(int accountId, int folderId, int mailId);
  // saveAttachmentsAs without the final flush.
  bool saveAttachmentList(std::vector<AttachmentSave>& list, const std::string& path,
                          const std::function<bool()>& stopped);

  struct Entry {
    std::unique_ptr<AccountRecord> record;
    std::unique_ptr<CFolderManager> folders;
    std::unique_ptr<IMAPTaskManager> tasks;
  };

  void init();
  // Settings, folder manager, setting copies and task queue of a loaded or new account.
  void attachRunTime(AccountRecord& record, bool loadSettings);
  void loadAccountConf(AccountRecord& record);
  // A loaded mail account whose row says hidden is made visible again, row and record.
  void showHiddenMailAccount(AccountRecord& record);
  void handOverKeys(const AccountRecord& account);
  void deleteAccountProc(int k, int accountId);
  int saveNewAccount(const AccountRecord& input, KeyDownload keyDownload);
  // A new account's identity key (the verification code in `lastuidl`): 1, or the download's code.
  int downloadNewAccountKey(const AccountRecord& input);
  int saveExistingAccount(const AccountRecord& input);
  // The row and every first setting of a new account, all or nothing: the new id, or 0.
  int storeNewAccount(const AccountRecord& input, const std::string& storeKey, std::vector<AccountConfRecord>& confs);
  // Whether another account than `id`, not deleted, has the address; the caller holds the manager mutex.
  bool addressTakenLocked(int id, const std::string& email);

  Options options_;
  mutable std::mutex listMutex_;
  std::vector<Entry> accounts_;  // guarded by listMutex_; entries' records never move or die
  std::mutex managerMutex_;
  std::mutex confMutex_;  // the settings lists of the accounts, changed while receives read them
};
