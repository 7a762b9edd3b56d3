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

#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/DBRecords.h"
#include "store/CMail.h"
#include "store/MailOps.h"
#include "store/MoveJournal.h"

namespace mailcore {
class Data;
class MessageHeader;
class MessageParser;
}  // namespace mailcore

class AbstractCallback;
class CFolderManager;
class DBManager;
class IncomeProtocol;
class CSpamFilter;
class ReceiveRelay;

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
  // A view lists mails that other folders own and holds none itself: nothing may be stored into it,
  // removed from it, moved or emptied through it.
  virtual bool isView() const { return false; }

  // ---- storing received mail ----
  // A whole received message (raw RFC 822 bytes). With async the file is encrypted on a pool worker
  // and the mail reaches state 4 there; the row is then committed in state 3 first, so a store cut
  // short is fetched again. Without async the file is whole on disk before the row says 4 and the
  // caller hears of success only then. Null on failure: a new mail leaves no row, a header-only
  // mail stays header-only.
  MailPtr saveMailData(mailcore::Data* message, bool async, const std::string& uid);
  // As saveMailData(parsed->data(), false, uid) for a message parsed once for several stores (a
  // send's kept draft and its Sent copy). A non-empty `encryptedFile`, a file of the same account
  // holding this very message (the kept draft's), becomes the new mail's file by a link instead of
  // a second encryption.
  MailPtr saveParsedMail(mailcore::MessageParser* parsed, const std::string& uid,
                         const std::string& encryptedFile = std::string());
  // A downloaded message stored whole before anyone hears of it: its file written and synced, then
  // its row in state 4. Null when nothing was stored: a header-only mail stays header-only (so the
  // next receive fetches it again), a new one leaves nothing. A failed write or commit is put in
  // `failure` (the call, the path and the reason) and noted in the folder's storeFailure(); a
  // refusal (a mail deleted meanwhile, a view) leaves `failure` empty.
  MailPtr storeReceivedMail(mailcore::Data* message, const std::string& uid, std::string* failure = nullptr);
  // Whole received messages {parsed message, uid} stored as storeReceivedMail would, durable once
  // for the group instead of once per mail (a sync and a commit per mail dominate a large receive):
  // the files of the mails new to the folder or still without their body are written, then one
  // sync makes them durable, then one main.db transaction records their rows in state 4. A mail
  // whose file cannot be written fails alone; a failed sync or commit fails those of the group (new
  // files removed again, a header-only mail stays header-only). A uid given twice or a mail that
  // has its body already is stored one by one. The result holds the stored mail or null per
  // message, in order; with `failures` given, it holds the failure text per message ("" where none,
  // as for storeReceivedMail's refusals).
  std::vector<MailPtr> storeReceivedMails(const std::vector<std::pair<mailcore::MessageParser*, std::string>>& messages,
                                          std::vector<std::string>* failures = nullptr);
  // One message of a batch store: its place in the caller's list, the mail, what was parsed, and
  // the file it had before (a header-only mail's; empty for a new one).
  struct PendingStore {
    std::size_t index;
    MailPtr mail;
    CMail::Prepared prepared;
    bool isNew = true;
    std::string previousPath;
    mailcore::MessageParser* parser = nullptr;  // the received message
    std::string uid;
  };
  // A received group between its two steps: its files written and synced, its rows not committed.
  struct ReceivedGroup {
    std::vector<std::pair<mailcore::MessageParser*, std::string>> messages;
    std::vector<PendingStore> batch;
    std::vector<std::size_t> oneByOne;
    std::vector<std::string> failed;
    std::vector<MailPtr> stored;
    // Per message: another store gave the mail its body between the two steps; that store tells
    // of it, and this group's file for it is gone.
    std::vector<bool> storedByOther;
    bool refused = false;
  };
  // storeReceivedMails in its two steps, so that one group's files are written while the rows of
  // the group before are committed. writeReceivedGroup takes the group's mails, writes their files
  // and syncs them, without the store lock; commitReceivedGroup, under it, leaves out a mail that
  // another store gave its body meanwhile (its file removed again, storedByOther set), stores the
  // body of a new uid whose header-only row another store made meanwhile into that row, and commits
  // the rows. The caller commits the groups of one folder in the order it wrote them.
  std::unique_ptr<ReceivedGroup> writeReceivedGroup(
      const std::vector<std::pair<mailcore::MessageParser*, std::string>>& messages);
  std::vector<MailPtr> commitReceivedGroup(ReceivedGroup& group, std::vector<std::string>* failures = nullptr);
  // The same for raw messages {bytes, uid}.
  std::vector<MailPtr> saveNewMailBatch(const std::vector<std::pair<mailcore::Data*, std::string>>& messages,
                                        std::vector<std::string>* failures = nullptr);
  // The folder's note of failed stores: the words of the last failure, kept while a mail whose store
  // failed (its body's file, or its header's row) still lacks its file ("" when none does); a
  // receive reports it. A header-only mail that never failed does not count. A failed mail that has
  // its row is marked by an empty file in the store directory, so that the note is known again when
  // the folder loads after a restart; a mail stored whole, deleted or no longer listed by the server
  // leaves the note.
  struct FailedStores {
    std::string reason;       // "" when no mail whose store failed lacks its file
    std::string retryUid;     // a failed mail kept header-only, to be stored again ("" when none)
    bool withoutRow = false;  // a failed mail has no row: its header was not stored
  };
  FailedStores failedStores();
  std::string storeFailure() { return failedStores().reason; }
  // A received header as a header-only mail (state 1); a mail the folder knows by that uid is
  // answered as it is (null when deleted here). Null on failure.
  MailPtr saveMailData(mailcore::MessageHeader* header, const std::string& uid);
  // A group of received headers: the new mails' rows are committed in one transaction (one write
  // of each touched page instead of one per mail), then the mails join the folder; a known uid is
  // answered as saveMailData does. The stored mails in the order given, null where one failed;
  // `failure`, when given, gets the database's words for the last failure ("" when none).
  std::vector<MailPtr> saveHeaders(const std::vector<std::pair<mailcore::MessageHeader*, std::string>>& headers,
                                   std::string* failure = nullptr);
  // A copy of a record under `uid` with `state` as its done value; id 0 makes a new row, another id
  // updates that row. Null on failure.
  virtual MailPtr saveMailData(const MailRecord& record, const std::string& uid, int state);
  // Every field, the in-memory ones included.
  static void copyMailRecord(const MailRecord& from, MailRecord& to);

  // After a full message is stored: the folder's spam handling, and for the Sent folder of an IMAP
  // account the hand-over of its addresses to the contacts (see MailContacts.h).
  void onMailStored(const MailPtr& mail);
  // The spam verdict or lesson of the folder's kind; true when the mail was marked spam.
  bool spamFilter(const MailPtr& mail);
  // The filter the folders consult (null: the process-wide one); tests give their own.
  static void useSpamFilter(CSpamFilter* filter);
  // In the Sent folder: the account's last sent mail found again empties "LastSentXcuid" (and a
  // test mail switches "SYNC_SENT" off). True when it was found.
  bool checkSentMailXcuid(const MailPtr& mail);

  // ---- lost mail and fetch failures ----
  // Local mails waiting to be joined to a server copy, uid -> id.
  int registerLostMail(const MailPtr& mail);
  int unregisterLostMail(const std::string& uid);
  bool isMissingOnServer(const std::string& uid);
  void buildLostMailList();
  // The local uid of a registered mail with the header's subject, sender, date and message id, which
  // leaves the registry; "" when none matches.
  std::string matchLostMail(mailcore::MessageHeader* header, const std::string& newUid);
  std::map<std::string, std::uint32_t> lostMails();
  // Counts one failed download of the uid under the code: 1, 2, 3, then the time of the latest
  // failure (seconds since 1970, low 32 bits). Returns the value now stored.
  int countFetchFailure(const std::string& uid, int errorCode);
  // A copy of the uid's failure values by code.
  std::map<int, int> fetchFailures(const std::string& uid);
  // True while a failure under a code above 5 was counted as a time less than 1800 s before `now`
  // (or after it): the receiver leaves the uid out of its header fetch until then.
  bool isFetchPaused(const std::string& uid, std::int64_t now);
  static constexpr int kFetchPauseSeconds = 1800;

  // ---- removing, emptying, importing, exporting, uploading ----
  // A view (isView) refuses the ones that store or remove mail: -1, or 0 where 0 means nothing stored.
  // Row, attachment rows and file go: 0, -1 the database refused, -2 no such mail.
  int deleteMailWithData(unsigned emailId, bool removeObject);
  // The same for many mails of this folder: the rows go in one transaction, then the files and
  // objects, and the folder's counts are stored once. How many rows went, or -1 when none did.
  int deleteMailsWithData(const std::vector<unsigned>& emailIds);
  // The row stays as a tombstone (state 5, deleted bit) so the server's copy is recognised: 0 (also
  // for an unknown mail), -1 the database refused.
  int deleteMail(unsigned emailId);
  // Tombstones the listed mails, then deletes them on the server in one call. 0 (-1 for a view).
  int deleteMailEx(std::vector<MailOp>& list);
  // 0 (-1 for a view).
  int clearFolder(bool keepFile);
  // The id of the stored mail, 0 storing failed, -1 empty file, -4 not wrappable, -5 not readable.
  int importEmail(const char* path, int upload);
  // 0 written, -1 no such mail, 1 no stored file, -2 disk full, -11 no store key, -36 old-format file
  // unreadable, -1000 not written, other failures of the decryption as they came.
  int exportEmail(unsigned emailId, const char* dstDir);
  // Queues the upload (0; 1 for an offline folder).
  int appendMail(unsigned emailId, bool isDraft);
  // The message with its client id field set to `cuid` (replaced inside the header block, or added).
  static std::string withClientId(const std::string& message, const std::string& cuid);
  // A uid the server gave (1..2^32-1, digits only); temporary uids of local copies are not.
  static bool serverUidNumber(const std::string& uid, std::uint32_t& out);
  // The stored message in clear: 0, -11 no store key, -36 unreadable, other decryption failures.
  int readPlainMessage(const MailRecord& record, std::string& out);

  // Empties a temporary folder of the special account (rows and store directory).
  void initLocalStoreFolder();
  // Returns once the index is loaded.
  void waitFolderInit();
  // Returns once the thread the folder started with (index load or emptying) has ended.
  void waitStartupWork();
  bool isInitDone();
  // The number of indexed mails, deleted ones included.
  int mailCount();

  // countAsNew: the mail joins the folder's total count, and its unread count while `unread`.
  int addMailObject(unsigned id, MailPtr mail, bool countAsNew, const std::string& uid, const std::string& cuid,
                    bool unread = true);
  void removeMailObject(unsigned id, const MailPtr& mail, const std::string& uid, const std::string& cuid);
  // Notes the client id of a mail removed here whose server copy must go too (`serverUid`: the copy's
  // deletion already queued, 0 when its uid was not known yet). An upload answered without a uid
  // leaves that copy for the folder's next receive to meet: it is then not stored again but deleted.
  // Called before the mail leaves the indexes, so that a receive never sees neither.
  void noteRemovedClientId(const std::string& cuid, std::uint32_t serverUid);
  // removeMailObject without storing the counts: true when the object left the indexes.
  bool dropMailObject(unsigned id, const MailPtr& mail, const std::string& uid, const std::string& cuid);
  MailPtr getMailHandle(const std::string& uid);
  // The indexed mail of the uid, or a new unsaved mail (id 0) that is not indexed.
  MailPtr getMailObject(const std::string& uid);
  // The record of the indexed mail of the uid, or null.
  CMail::Record getMail(const std::string& uid);

  int updateMailHandle(const std::string& oldUid, const std::string& newUid);
  int updateCuidMailHandle(const std::string& cuid, const std::string& newUid);
  bool hasCuidMailWithState(const std::string& cuid, int state);
  bool hasUidMailWithState(const std::string& uid, int state);
  // The state of the mail of each uid, -1 where the folder has none, all under one lock: a listing
  // asks this for every uid of the folder.
  std::vector<int> statesOfUids(const std::vector<std::string>& uids);

  // Server flag sync: of the listed (uid, server flag word) pairs, those whose seen or flagged bit
  // differs from the mail's. The stored bits of the folder come in one query, not one per mail.
  std::map<std::string, int> changedServerFlags(const std::vector<std::pair<std::string, int>>& serverFlags);
  // Stores the seen and flagged bits of the listed uids in batches of 10 rows; the mails' other
  // bits (spam, favourite, deleted) stay. Always 0.
  int updateFlags(const std::map<std::string, int>& flagMap);
  static constexpr std::size_t kFlagBatch = 10;

  // The server's uids of the folder (text -> sequence number), replaced by each receive; the first
  // call of a folder object registers the local mails the server does not list as lost.
  void setServerUids(const std::map<std::string, std::uint32_t>& uids);
  // A server move out of this folder that a kill interrupted: the next listing decides it (a uid
  // the server no longer lists was moved, and its mail here goes) and strikes its entry out.
  void awaitListing(const PendingMove& move);
  // The id of the mail stored under the uid, 0 for none.
  std::uint32_t mailIdOfUid(const std::string& uid);
  // The uid as a server uid: all digits, 1..2^32-1 and listed by the server; else 0, so that
  // temporary uids never reach the server.
  std::uint32_t serverUid(const std::string& uid);

  int getFetchStatus();
  // Status 0 also forgets the running protocol.
  void setFetchStatus(int status, IncomeProtocol* protocol);
  // How long a second receive sleeps between two looks at the status of the one it took over.
  static constexpr int kTakeOverPollMs = 5000;
  // Asks a running receive of this folder to stop.
  void cancelFetch();

  static bool compareMailBySendDate(const MailPtr& a, const MailPtr& b);

  // Copies of the folder record, its id, store directory and owning manager.
  FolderRecord folderInfo();
  // Edits the folder's record (name, display name, offline) and stores it: the database's result.
  int changeFolderInfo(const std::function<void(FolderRecord&)>& change);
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
  // Sets the listed count of the folder record in memory only (a view's count is not stored).
  void setListedCount(int count);
  // Reads the records of the listed mails that have none in one query.
  static void loadMissingRecords(DBManager& db, const std::vector<MailPtr>& mails);
  // Logs and refuses an operation that would store or remove mail in a view: true when refused.
  bool refusedForView(const char* operation) const;

 private:
  // The store of a whole message; a non-empty `encryptedFile` (synchronous stores only) is linked
  // as the mail's file instead of encrypting the message again.
  MailPtr storeMessage(mailcore::MessageParser* parser, bool async, const std::string& uid,
                       const std::string& encryptedFile, std::string* failure = nullptr);
  // Notes the failed store of the uid's mail (see failedStores), marking it on disk when it has a row.
  void noteStoreFailure(const std::string& uid, const std::string& failure);
  // The uid's mail was stored whole: it leaves the note.
  void noteStored(const std::string& uid);
  // The note as the markers among the store directory's entries `names` give it, when the folder loads.
  void restoreStoreFailures(const std::vector<std::string>& names);
  std::string unstoredMarker(std::uint32_t id) const;
  void removeUnstoredMarker(std::uint32_t id) const;
  void markTombstone(const MailPtr& mail);
  void queueTask(std::unique_ptr<ImapTaskRecord> task);
  // True when the received copy `uid` carries the client id of a mail removed here: it is not to be
  // stored, and its deletion on the server is queued unless it already is.
  bool dropCopyOfRemovedMail(const std::string& cuid, const std::string& uid);
  // What a header store answers for a mail the folder knows: the mail unchanged, null when deleted.
  MailPtr knownMailOfHeader(const MailPtr& mail, const std::string& uid);
  void dropAllMailObjects();
  // Stores the folder record as it is now; serialised so that an older copy never overwrites a
  // newer one.
  void storeFolderRecord();
  MailPtr findByUidLocked(const std::string& uid) const;
  void finishServerMove(const PendingMove& move, const std::map<std::string, std::uint32_t>& listed);
  void finishLargeMove(const PendingMove& move, const PendingMove::Item& item,
                       const std::map<std::string, std::uint32_t>& listed);

  // The indexes as the load builds them, merged into the folder's under one lock.
  struct Index {
    std::vector<std::pair<std::uint32_t, MailPtr>> byId;
    std::unordered_map<std::string, std::uint32_t> byUid;
    std::unordered_map<std::string, std::uint32_t> byCuid;
    void add(std::uint32_t id, MailPtr mail, const std::string& uid, const std::string& cuid);
  };
  void mergeIndexLocked(Index& loaded);

  // Parses the message, reserves its file's name (unless it has one) and writes the file unsynced;
  // false with `failure` set when that failed.
  bool writeGroupFile(PendingStore& pending, std::string* failure);
  // Parses the messages of the batch and writes their files unsynced, several at once; a mail whose
  // file cannot be written leaves the batch with its failure (and its new file removed).
  void writeBatchFiles(std::vector<PendingStore>& batch, std::vector<std::string>& failed);
  // Takes out of the group's batch each mail another store gave its body since its file was
  // written; a new uid that got a header-only row meanwhile is stored into that row instead.
  void leaveOutTakenMeanwhile(ReceivedGroup& group);
  // Makes the files of the batch durable with one sync; on failure the batch is dropped and each of
  // its messages gets the failure.
  void syncBatchFiles(std::vector<PendingStore>& batch, std::vector<std::string>& failed);
  // The rows of the batch in one transaction: all committed (true) or none, with `failure` given
  // the database's words.
  bool commitRows(std::vector<PendingStore>& batch, std::string* failure = nullptr);
  // The rows of the batch committed together, or else one mail at a time; what stays in `batch` is
  // what was committed, each other mail has its failure and its new file removed.
  void commitBatch(std::vector<PendingStore>& batch, std::vector<std::string>& failed);
  // The committed mails take their stored rows (the attachment rows read for all at once).
  void adoptCommitted(std::vector<PendingStore>& batch);
  // Removes a file written for a store that did not happen, unless it is the mail's own old file.
  static void dropWrittenFile(const PendingStore& pending);
  // The file of a stored mail, written on a pool worker (see finishAsyncStore).
  void queueFileWrite(const MailPtr& mail, mailcore::Data* message, const std::string& path, bool isNew,
                      int previousState);
  // What follows a stored whole message outside the store lock: body text, key activation.
  void afterMailStored(const MailPtr& mail, const CMail::Prepared& prepared);
  // A store of a whole message whose file is written on a pool worker ends there: state 4, or the
  // mail goes back to what it was (a new one leaves no row).
  void finishAsyncStore(const MailPtr& mail, std::shared_ptr<const std::string> bytes, std::string path, bool wasNew,
                        int previousState);
  // Takes a mail whose store failed out of the folder with its rows and file.
  void dropFailedMail(const MailPtr& mail, const std::string& path);
  void takeOverReceive(AbstractCallback* callback);
  void saveSpamLearning();
  // Removes files of the store directory that no row names, left by a store cut short: temporary
  // files and mail files older than the folder object.
  void removeStrayFiles(const std::vector<std::string>& namedFiles, const std::vector<std::string>& names);
  // The entries of the store directory; empty when it cannot be read.
  std::vector<std::string> storeDirEntries() const;
  static constexpr std::size_t kMailNameDigits = 20;

  // When the folder object was made: a file of its store directory older than this cannot belong to
  // a store of this process.
  struct timespec m_createdAt {};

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
  // Client ids of mails removed here -> the server uid whose deletion is queued (0: none yet), the
  // newest few only (see noteRemovedClientId). Guarded by m_lock.
  std::map<std::string, std::uint32_t> m_removedClientIds;
  std::vector<std::string> m_removedClientIdOrder;  // guarded by m_lock
  std::map<std::string, std::uint32_t> m_serverUids;
  std::map<std::string, std::uint32_t> m_lostMails;         // guarded by m_lock
  std::map<std::string, std::map<int, int>> m_fetchFailures;  // guarded by m_lock
  std::string m_storeFailure;                                 // guarded by m_lock
  // The uids of the failed stores in the note -> the mail's id (0: it had no row). Guarded by m_lock.
  std::map<std::string, std::uint32_t> m_failedStores;
  bool m_lostListBuilt = false;                              // guarded by m_lock
  std::vector<PendingMove> m_awaitingListing;                 // guarded by m_lock
  // The reporting object of the running receive; the protocol reports through it, a take-over
  // points it at the new callback. Guarded by m_lock.
  std::shared_ptr<ReceiveRelay> m_relay;
  std::condition_variable m_fetchChanged;  // the fetch status changed (with m_lock)
  DBManager* const m_db;

  std::mutex m_lock;       // the folder lock
  std::mutex m_saveLock;   // storing of received mail
  std::mutex m_storeLock;  // serialises storeFolderRecord
  std::mutex m_initMutex;
  std::condition_variable m_initDone;
  bool m_initFlag = false;  // guarded by m_initMutex; only ever goes from false to true
  bool m_startupRunning = false;  // guarded by m_initMutex
};
