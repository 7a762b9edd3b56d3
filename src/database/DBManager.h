#pragma once
// The single owner of main.db: accounts, folders, mail indexes, attachments, contacts, tags,
// settings and queued IMAP tasks. One connection is shared by every thread; the library serializes
// the calls on it. Every value reaches SQL as a bound parameter.

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/DBRecords.h"

class CppSQLite3DB;
namespace dbm {
class ConnectionLock;
class SavepointTransaction;
}

class DBManager {
 public:
  // Supplies the machine identifier (16 upper-case hexadecimal digits) the key seed is made from.
  using MachineIdSource = std::function<std::string()>;

  // The process-wide instance, made on first use over the user data directory; never destroyed.
  static DBManager* getInstance();

  // Opens `dataDir`/main.db (see init). Without a source the processor's identifier is used.
  explicit DBManager(const std::string& dataDir, MachineIdSource machineId = {});
  ~DBManager();
  DBManager(const DBManager&) = delete;
  DBManager& operator=(const DBManager&) = delete;

  // Opens main.db, keys it and applies the connection settings; errors are logged. Runs once.
  // A main.db that holds data but cannot be read with its key is closed again untouched (FATAL in
  // the log) and the manager stays unusable: every query then fails. An empty file is a new one.
  void init();
  // Whether main.db is open and readable; false for good once init found it unreadable.
  bool isUsable() const { return usable_.load(std::memory_order_acquire); }
  // Derives the key from the seed file "ibc/sec_db" and sets it, unless "DEBUG_DB" is present in
  // the working directory. Throws CppSQLite3Exception when the codec refuses the key.
  void initDBKey();

  // 1 (or 0) lowers the synchronous level for one large fetch, 2 ends it. A third overlapping
  // fetch, or the end of the last one, returns to FULL. Nothing at all when "PowerMode" exists in
  // the data directory. Lets CppSQLite3Exception pass.
  void SetSynchronousLevel(int level);

  // Schema: brings the database to version 7 (creates it when new). Logs every failure.
  void VersionCheck();
  // The stored version, 0 when there is none (or on error).
  int getDBVersion();
  // Creates the whole schema with its first rows in one transaction; 0, or -1 on error.
  int createDB();
  // Runs the upgrade steps from `firstStep` to 7 and then stores version 7, all in one
  // transaction; 0, or -1 when a step failed (the old version stays).
  int updateDB(int firstStep);
  // Called for a version above 7; there is no downgrade, so nothing changes.
  void roolbackDB(int version);

  static constexpr int kSchemaVersion = 7;

  // ---- accounts, settings, folders ----
  // Appends one new heap record per account; the records belong to the caller. Lets
  // CppSQLite3Exception pass.
  void queryAccounts(std::vector<AccountRecord*>& accounts);
  // Insert (id 0: returns the new id) or update (returns the id, or 0 when no row changed).
  // The password is stored as cipher text. Lets CppSQLite3Exception pass.
  int saveAccount(AccountRecord account);
  // Sets only the account row's isshow (the other columns, the password's cipher text among them,
  // stay as stored): the id, 0 when no row has it, -1 when main.db refused.
  int setAccountShow(int accountId, int isshow);
  int DeleteAccount(int accountId);
  int deleteFolderWithData(int accountId, int folderId);
  int deleteFolder(int accountId, int folderId);
  int clearFolderWithData(int accountId, int folderId);
  // `condition` is one of the fixed conditions of the search folders ("flag & 131072 = 131072",
  // "istop > 0", "isread = 0", "(encrypted != 0 or signed != 0)"); any other text is refused (-1).
  int queryMailIDsUserCondtion(std::vector<MailRecord>& mails, const std::string& condition);
  int queryFolder(int accountId, std::vector<FolderRecord>& folders);
  int setFolderPrettyName(int folderId, const std::string& prettyName);
  int updateFolder(const FolderRecord& folder);
  // Returns the rows changed (1), not the id: read it back with getFolderByName.
  int saveFolder(const FolderRecord& folder);
  int addFolder(int accountId, const std::string& folderName, const std::string& prettyName,
                const std::string* path, int flag, const std::string& storePath);
  int getFolderByName(int accountId, const std::string& folderName, FolderRecord& folder);
  // The account's settings: 0, or -1 when reading them failed (the list then holds the rows read
  // before the failure); a failure to prepare the query throws.
  int queryAccountConf(int accountId, std::vector<AccountConfRecord>& confs);
  int saveAccountConf(AccountConfRecord conf);
  int clearAccountConf(int accountId);

  // ---- mails and attachments ----
  int setMailInfoDoneFlag(int accountId, int folderId, int mailId, int done);
  // Insert (id 0: returns the new id) or update of every column but the tag and star (returns
  // the id); -1 on error and when no row of that id exists.
  int saveMailInfo(const MailRecord& mail);
  // The row of a downloaded message: a new mail's is inserted as saveMailInfo does; a known mail's
  // gets only the columns the message sets (not its read mark, flags, comment, tag, read-receipt
  // answer or star), unless it is a removal marker. The id; 0 when the row is a removal marker
  // (nothing written); -1 on error and when no row of that id exists.
  int saveDownloadedMail(const MailRecord& mail);
  int setMailComment(int mailId, const std::string& comment);
  int setMailBodyText(int mailId, const std::string& bodyText);
  int setMailRead(int mailId, bool read, int flag);
  int setMailFlag(int mailId, bool starred, int flag);
  int batchUpdateFlag(const std::vector<MailRecord>& mails);
  int deleteEmailWithData(int accountId, int folderId, int mailId);
  int deleteEmail(int accountId, int folderId, int mailId);
  int searchEmail(int accountId, int folderId, const std::string& keyword,
                  const std::vector<std::string>& columns, bool matchAll, std::vector<MailRecord>& mails);
  int queryMailIndexByFolder(int accountId, int folderId, std::vector<MailRecord>& mails);
  // The same rows, handed one by one to `visit` (newest date first) without building a record for
  // each: the form a folder's index load uses. 0, or -1 on error.
  int queryMailIndexByFolder(int accountId, int folderId, const std::function<void(const MailIndexRow&)>& visit);
  // Seen and flagged of every mail of a folder, handed row by row to `visit` (id, isread, istop): the
  // server flag sync compares a whole folder in one query. 0, or -1 on error.
  int queryMailFlagsByFolder(int folderId, const std::function<void(int id, int isread, int istop)>& visit);
  int queryMailByID(int mailId, MailRecord& mail, bool withBody);
  // How many mails of any folder name a file of this name (the last component of source_file, in
  // whatever folder): a count, or -1 on error.
  int countMailsNamingFile(const std::string& fileName);
  // Bulk forms of queryMailByID without body and body_text: every mail of the folder, or the listed
  // mails (unknown ids are left out), appended in no particular order. 0, or -1 on error.
  int queryMailsByFolder(int accountId, int folderId, std::vector<MailRecord>& mails);
  int queryMailsByIds(const std::vector<int>& ids, std::vector<MailRecord>& mails);
  // Attachments travel as their rows; the mail store's CAttachment holds one record each.
  int getAttachments(int accountId, int folderId, int mailId, std::vector<AttachRecord>& attachments);
  int deleteAttachments(int mailId);
  // The same for many mails at once (the attachment table has no index on the mail's id, so one
  // statement for a group instead of one scan per mail): rows appended in no particular order; the
  // number of rows deleted. -1 on error.
  int getAttachmentsOfMails(int accountId, int folderId, const std::vector<int>& mailIds,
                            std::vector<AttachRecord>& attachments);
  int deleteAttachmentsOfMails(const std::vector<int>& mailIds);
  int saveAttachment(const std::vector<AttachRecord>& attachments);
  int updateUid(int mailId, const std::string& uid);
  int updateMailExtInfo(const MailRecord& mail);
  int getEmailRiskValue(int mailId, int& risk);
  int setEmailRiskValue(int mailId, int risk);

  // ---- contacts and groups ----
  int saveContact(ContactRecord& contact);
  int saveContactBatch(const std::vector<ContactRecord>& contacts);
  int deleteContact(int contactId);
  int getContactById(int contactId, ContactRecord& contact);
  int getContactList(std::vector<ContactRecord>& contacts);
  int getContactEmail(std::map<std::string, int>& emails);
  int saveContactGroup(ContactGroupRecord& group);
  int deleteContactGroup(int groupId);
  int getContactGroupById(int groupId, ContactGroupRecord& group);
  int getContactGroupList(std::vector<ContactGroupRecord>& groups);
  int removeContact(int groupId, const std::vector<int>& contactIds, const std::string& mode);
  int searchContact(const std::string& text, std::vector<ContactRecord>& contacts);

  // ---- tags and mail marks ----
  int queryTags(std::vector<TagRecord>& tags);
  int addTag(const TagRecord& tag);
  int updateTag(const TagRecord& tag);
  int deleteTag(int tagId);
  int setMailTag(int mailId, const std::string& tagName, int tagId);
  int updateReceiptStatus(int mailId);

  // ---- system settings and locks ----
  int isEnabledSpamFilter();
  int setEnabledSpamFilter(int enabled);
  int getSpamFilterThreshold();
  bool hasScreenLock();
  int setScreenLock(const std::string& code);
  int validScreenLock(const std::string& code);
  int setFolderLock(int folderId, const std::string& code);
  int validFolderLock(int folderId, const std::string& code);
  int setABookGroupLock(int groupId, const std::string& code);
  int validABookGroupLock(int groupId, const std::string& code);

  // ---- IMAP tasks ----
  // Replaces the list's content (without freeing it) by new heap records, highest priority first,
  // equal priorities by id; the records belong to the caller.
  int getAllImapTask(int accountId, std::list<ImapTaskRecord*>& tasks);
  int addImapTask(ImapTaskRecord& task);
  // A retried task keeps its spent retries across a restart.
  int updateImapTaskRetries(int taskId, int retryNum);
  int deleteImapTask(int taskId);

  // Groups the writes of the calling thread into one transaction, for bulk stores: committed by
  // commit(), rolled back when it ends without. Other threads' statements wait while it is open.
  // May be nested (the inner one commits into the outer).
  class Transaction {
   public:
    explicit Transaction(DBManager& manager);
    ~Transaction();
    void commit();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

   private:
    std::unique_ptr<dbm::SavepointTransaction> savepoint_;  // holds the connection while open
  };

  const std::string& dataDir() const { return dataDir_; }

 private:
  void ensureListingIndex();
  // Reads the schema and checks the file's length against its pages, without writing; the reason
  // when main.db cannot be read, empty when it can.
  std::string unreadableReason(const std::string& path);
  // t_sys values by fixed key; the lock checks and setters run fixed texts with bound values.
  std::string readSysValue(const char* key);
  int writeSysValue(const char* key, const std::string& value);
  int checkLock(const char* sql, int id, const std::string& code);
  int setLock(const char* sql, int id, const std::string& code);

  std::string dataDir_;
  std::string fileName_;
  MachineIdSource machineId_;
  std::unique_ptr<CppSQLite3DB> db_;
  std::atomic<bool> usable_{false};

  // State of SetSynchronousLevel: one critical section around the count and the level change,
  // entered after the connection's mutex (the order a Transaction takes them in).
  std::mutex syncMutex_;
  bool powerModeChecked_ = false;
  bool powerMode_ = false;
  int syncHolders_ = 0;
};
