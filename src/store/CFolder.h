#pragma once
// One mail folder of one account. It owns the mail objects of the folder's stored mails and finds
// them by mail id, by the server's uid and by the client message id ("X-P-CUID"). The index is
// loaded from main.db on a thread of its own; listings and receives wait until that has ended.
//
// Ownership: the folder manager keeps folders as shared pointers and the folder keeps its mails the
// same way, so a folder removed while its loading thread runs, or a mail removed while a listing
// converts it, stays alive until its last user lets go.
//
// Locks: the save lock (storing of received mail) before the folder lock, the folder lock before a
// mail's own mutex. The folder lock guards the indexes, the server uid map, the counts of the
// folder record and the fetch status; the database is never called while it is held.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/DBRecords.h"
#include "store/CMail.h"

class AbstractCallback;
class CFolderManager;
class DBManager;
class IncomeProtocol;

class CFolder : public std::enable_shared_from_this<CFolder> {
 public:
  using MailPtr = std::shared_ptr<CMail>;

  // Makes the folder and starts what its kind needs: the index load on its own thread for an
  // ordinary folder, the emptying of a temporary folder of the special account.
  static std::shared_ptr<CFolder> create(CFolderManager* manager, int cacheSize, const FolderRecord& record,
                                         const std::string& storeDir);
  virtual ~CFolder();
  CFolder(const CFolder&) = delete;
  CFolder& operator=(const CFolder&) = delete;

  // Receives the folder from the server through a new receiving protocol of the account: its
  // result, or -1 when the account has none.
  virtual int update(AbstractCallback* callback);
  // One page: `start` listed mails are skipped (deleted ones are never listed nor counted), then up
  // to `max` mails (at least one) are taken from the highest id down, newest date first.
  virtual std::vector<MailPtr> listMail(unsigned max, int start);
  // Every mail of the folder by id (a snapshot; deleted ones included).
  virtual std::map<std::uint32_t, MailPtr> listMail();
  virtual MailPtr getMailById(unsigned id);
  // Loads the index from main.db: 0, or -1 when the query failed (the folder is then empty).
  virtual int initFolder();

  // Empties a temporary folder of the special account (rows and store directory).
  void initLocalStoreFolder();
  // Returns once the index is loaded.
  void waitFolderInit();
  // Returns once the thread the folder started with (index load or emptying) has ended.
  void waitStartupWork();
  bool isInitDone();
  // The number of indexed mails, deleted ones included.
  int mailCount();

  int addMailObject(unsigned id, MailPtr mail, bool countAsNew, const std::string& uid, const std::string& cuid);
  void removeMailObject(unsigned id, const MailPtr& mail, const std::string& uid, const std::string& cuid);
  MailPtr getMailHandle(const std::string& uid);
  // The indexed mail of the uid, or a new unsaved mail (id 0) that is not indexed.
  MailPtr getMailObject(const std::string& uid);
  // The record of the indexed mail of the uid, or null.
  CMail::Record getMail(const std::string& uid);

  int updateMailHandle(const std::string& oldUid, const std::string& newUid);
  int updateCuidMailHandle(const std::string& cuid, const std::string& newUid);
  bool hasCuidMailWithState(const std::string& cuid, int state);
  bool hasUidMailWithState(const std::string& uid, int state);

  // Server flag sync: seen and flagged of one mail from the server's flag word; true when changed.
  bool updateFlagsByUid(const std::string& uid, int serverFlags);
  // Stores the seen and flagged bits of the listed uids in batches of 10 rows; the mails' other
  // bits (spam, favourite, deleted) stay. Always 0.
  int updateFlags(const std::map<std::string, int>& flagMap);
  static constexpr std::size_t kFlagBatch = 10;

  // The server's uids of the folder (text -> sequence number), replaced by each receive.
  void setServerUids(const std::map<std::string, std::uint32_t>& uids);
  // The uid as a server uid: all digits, 1..2^32-1 and listed by the server; else 0, so that
  // temporary uids never reach the server.
  std::uint32_t serverUid(const std::string& uid);

  int getFetchStatus();
  void setFetchStatus(int status, IncomeProtocol* protocol);
  // Asks a running receive of this folder to stop.
  void cancelFetch();

  static bool compareMailBySendDate(const MailPtr& a, const MailPtr& b);

  // Copies of the folder record, its id, store directory and owning manager.
  FolderRecord folderInfo();
  int id() const { return m_id; }
  int accountId() const { return m_accountId; }
  std::string getStorePath() const { return m_storeDir; }
  CFolderManager* folderManager() const { return m_folderMgr; }
  DBManager* db() const { return m_db; }
  // Adds delta to the unread count and stores the folder record; with a mail, only while that mail
  // is still indexed (its removal has taken it out of the counts already).
  void adjustUnreadCount(int delta, const CMail* mail = nullptr);
  // Serialises the storing of received mail into this folder; taken before the folder lock.
  std::mutex& saveLock() { return m_saveLock; }

 protected:
  CFolder(CFolderManager* manager, int cacheSize, const FolderRecord& record, std::string storeDir);
  // Starts the index load (or the emptying) that the folder's kind needs; run once, by create.
  void start();
  void markInitDone();
  // Runs `work` on a detached thread that keeps the folder alive and is waited for by waitStartupWork.
  void runStartupThread(void (CFolder::*work)());
  void loadIndexThenMarkDone();

 private:
  // Stores the folder record as it is now; serialised so that an older copy never overwrites a
  // newer one.
  void storeFolderRecord();
  MailPtr findByUidLocked(const std::string& uid) const;

  // The indexes as the load builds them, merged into the folder's under one lock.
  struct Index {
    std::vector<std::pair<std::uint32_t, MailPtr>> byId;
    std::unordered_map<std::string, std::uint32_t> byUid;
    std::unordered_map<std::string, std::uint32_t> byCuid;
    void add(std::uint32_t id, MailPtr mail, const std::string& uid, const std::string& cuid);
  };
  void mergeIndexLocked(Index& loaded);

  const int m_cacheSize;
  CFolderManager* const m_folderMgr;  // never destroyed while the process runs
  FolderRecord m_folderInfo;          // guarded by m_lock
  const int m_id;
  const int m_accountId;
  const std::string m_storeDir;
  int m_fetchStatus = 0;                       // guarded by m_lock
  IncomeProtocol* m_runningProtocol = nullptr;  // guarded by m_lock; not owned
  // uid -> id and client id -> id need no order; the ids are walked in order by the listing.
  std::unordered_map<std::string, std::uint32_t> m_emails;
  std::map<std::uint32_t, MailPtr> m_vemails;
  std::unordered_map<std::string, std::uint32_t> m_cuid_index_ids;
  std::map<std::string, std::uint32_t> m_serverUids;
  DBManager* const m_db;

  std::mutex m_lock;       // the folder lock
  std::mutex m_saveLock;   // storing of received mail
  std::mutex m_storeLock;  // serialises storeFolderRecord
  std::mutex m_initMutex;
  std::condition_variable m_initDone;
  bool m_initFlag = false;  // guarded by m_initMutex; only ever goes from false to true
  bool m_startupRunning = false;  // guarded by m_initMutex
};
