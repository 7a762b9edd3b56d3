#pragma once
// The folders of one account: it owns the account's folder objects, finds them by id, server name
// and flag, builds the default folder sets, names folders and makes their store directories. It
// also owns the account's session pool. One per account, never destroyed while the process runs.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "database/DBRecords.h"
#include "store/CFolder.h"
#include "store/FolderJournal.h"
#include "store/MailOps.h"
#include "store/MoveJournal.h"
#include "store/SessionPool.h"

class AbstractCallback;
class AccountManager;
class DBManager;

// Folder flag bits (the IMAP folder attributes as the mail-protocol library reports them).
enum FolderFlag : int {
  kFolderNoSelect = 4,
  kFolderInbox = 16,
  kFolderSent = 32,
  kFolderStarred = 64,
  kFolderTrash = 256,
  kFolderDrafts = 512,
  kFolderJunk = 1024,
  kFolderArchive = 4096,
};

class CFolderManager {
 public:
  using FolderPtr = std::shared_ptr<CFolder>;

  // Builds the manager of the account and loads or builds its folders. `accounts` is the manager
  // being built; nothing here asks for the account manager's instance.
  CFolderManager(AccountManager* accounts, int accountId);
  virtual ~CFolderManager();
  CFolderManager(const CFolderManager&) = delete;
  CFolderManager& operator=(const CFolderManager&) = delete;

  int initFolder(int accountId, const std::string& email, const std::string& kind);

  // -1 / "" when the account is gone.
  int getAccountId();
  std::string getAccountEmail();
  // "special" (no receiving protocol), "pop3", "imap", or "".
  std::string getAccountType();
  // Whether the account is the hidden local account (receive kind 0, isshow 0).
  bool isLocalAccount();
  // The identity whose local-store key encrypts this account's mail files: the account's address;
  // for the hidden local account the special account's, so its files use the built-in store key.
  std::string getStoreKeyIdentity();
  // The account's store root directory.
  std::string getStoreRoot();

  // Display name of a folder record (UTF-8); may set the record's flag from a well-known name.
  static std::string getPrettyName(FolderRecord& record);
  FolderPtr newFolderObject(const FolderRecord& record, const std::string& kind);
  int makeFolderObject(std::vector<FolderRecord>& records);
  void createMissingFolders(const std::vector<FolderRecord>& stored, const std::vector<FolderRecord>& wanted);
  int buildPop3Folder();

  FolderPtr folder(int id);
  FolderPtr folder(const std::string& folderName);
  FolderPtr folderFlag(int flag);
  // A snapshot of the folder list.
  std::vector<FolderPtr> folders();

  // Makes the folder's store directory: its path, or "" on failure.
  std::string createStoreFolder(const std::string& folderName, const std::string* parent);
  bool hasUidMailWithState(const std::string& uid, int state);
  std::vector<CFolder::MailPtr> listExchangedMail(const std::string& address);

  // The database half of the folder-list synchronisation: a manager without folder objects builds
  // them from main.db. 0 (also for other kinds), or makeFolderObject's result.
  int updateFolders(int refresh, AbstractCallback* callback);
  int fetchAllFolders(AbstractCallback* callback);
  std::vector<FolderRecord> listFolder();
  // A folder made locally (POP3 and the accounts without a receiving protocol): 0, -1 the insert
  // failed, -2 the row could not be read back, -3 no store directory, -4 kind not supported.
  int createFolder(const std::string& folderName, const std::string& prettyName, const std::string* parent, int flag,
                   bool onServer);
  // The row and store directory of such a folder, without its object; `row` is the stored row.
  int createFolderRow(const std::string& folderName, const std::string& prettyName, const std::string* parent,
                      int flag, FolderRecord& row);
  // An IMAP folder made on the server under the parent path; stored by the folder list that follows.
  // 0, -5 the server refused, kParentAmbiguous.
  int createServerSideFolder(const std::string& name, const std::string& prettyName, const std::string* parent);
  // createServerSideFolder: the parent path the front end sent is the cleaned name of several folders.
  static constexpr int kParentAmbiguous = -8;
  // The stored folder name the front end means by `sent` (a folder name without delimiters around
  // it): `sent` itself when a folder has that very name or none reads as it; else the one folder
  // whose name, sent with U+FFFD in place of its bytes that are no UTF-8, reads as `sent`. Nothing
  // when several do.
  std::optional<std::string> storedFolderName(const std::string& sent);
  // 0; -1 unknown folder or nothing stored; -2 kind not supported; -7 the change could not be
  // written down before the server's step; the server's code.
  int renameFolder(int folderId, const std::string& newName);
  // 0, -1 unknown folder, -7 as for renameFolder, the server's code or the database's result.
  int deleteFolder(int folderId, bool keepFiles);
  // The server's hierarchy delimiter as the folder list reported it ("/" before the first list).
  std::string delimiter();

  // ---- moving, copying and deleting mail across folders ----
  // The local copy, the mail itself for the same folder, or null (see moveMailResult).
  CFolder::MailPtr moveMail(int mailId, int srcFolderId, int dstFolderId);
  CFolder::MailPtr moveMail2(int mailId, int srcFolderId, int dstFolderId);
  // One mail moved: 0 done (also into the same folder); -1 missing folder or mail, or a search view;
  // -4 no local copy could be made (the source stays); the server's code. `made` receives the local
  // copy when one was made: a move done by the server alone brings the mail with the next receive.
  int moveMailResult(int mailId, int srcFolderId, int dstFolderId, CFolder::MailPtr* made = nullptr);
  void moveMailex(std::vector<MailOp>& list, bool copy);
  int copyMail(int mailId, int srcFolderId, int dstFolderId);
  void deleteMailEx(std::vector<MailOp>& list);
  int deleteMail(int mailId, int folderId);
  // Removes a deleted account's folders, mail files and rows; the folders come from main.db.
  int deleteAllFolderData();

  SessionPool& sessionPool() { return *m_sessionPool; }
  void refreshSessions() { m_sessionPool->refreshSessions(); }
  AccountManager* accountManager() const { return m_accountMgr; }
  MoveJournal& moveJournal() { return m_moves; }
  DBManager* db() const { return m_db; }

 private:
  const AccountRecord* account();
  // Whether folder objects of this kind load their index themselves.
  bool loadsIndex(const std::string& kind, const FolderRecord& record);
  void appendFolder(FolderPtr folder);
  void removeFilesOneByOne(const std::string& root);
  // createServerSideFolder once the parent's stored name is known ("" for the top level).
  int createServerSideFolderUnder(const std::string& parentPath, const std::string& prettyName,
                                  const std::string& separator);
  // The server half of updateFolders: the stored records left over vanished, the server's records
  // without a stored one are new. Runs under m_updateMutex.
  int mergeServerFolders(std::vector<FolderRecord>& stored, std::vector<FolderRecord>& server,
                         AbstractCallback* callback);
  // Stores a folder the server reported and makes its object; the record gets its id.
  int createServerFolder(FolderRecord& record);
  FolderPtr folderObjectLocked(int id);
  // The folder object of that id as held now (nullptr when none), without loading the list as
  // folder(id) does; takes m_lock.
  FolderPtr heldFolder(int id);
  // The server half and the stored half of an IMAP folder's rename. Runs under m_updateMutex.
  int renameServerFolder(CFolder& target, const std::string& newName);
  // The stored half: the folder and the folders below it take the new server name, keeping their
  // ids, rows and files. 0, or -1 when the folder's row could not be changed.
  int renameStoredFolder(CFolder& target, const std::string& newFullName, const std::string& newName);
  // The folder changes a kill stopped between the server's step and the stored one, finished where
  // the server's list shows the change made; `stored` follows. Runs under m_updateMutex, before the
  // records are matched by name.
  void finishFolderChanges(std::vector<FolderRecord>& stored, const std::vector<FolderRecord>& server,
                           AbstractCallback* callback);
  // Whether the server made the change: 1 yes, 0 no, -1 the server could not tell (asked again by
  // the next list).
  int serverMadeFolderChange(const PendingFolderChange& change, const std::unordered_set<std::string>& listed);
  bool finishFolderChange(const PendingFolderChange& change, AbstractCallback* callback);
  void reportFolderLine(AbstractCallback* callback, const std::string& line);
  // A folder missing from the list: true when it was deleted locally and its "delete|" line is due.
  bool removeVanishedFolder(const FolderRecord& gone);
  // Removes a folder here with its mails, rows and (unless kept) its store directory; the
  // database's result.
  int removeLocalFolder(const FolderPtr& target, bool keepFiles);
  bool storeDirInUse(const std::string& dir);
  // Commits one folder-list refresh to the pool unless one is waiting already.
  void queueRefresh();
  // A durable local copy of `mail` in `destination` (its own file, state 4), finished; null when the
  // mail's body cannot be read or storing failed.
  CFolder::MailPtr localCopy(const CFolder::MailPtr& mail, CFolder& destination, const std::string& uid);
  // Removes the sources of mails moved by local copies: here only, and on the server as well where
  // the server holds them.
  void removeMovedSource(CFolder& source, const std::vector<int>& mailIds);
  FolderPtr removeFolderObject(int id);
  static void sendFolderLine(AbstractCallback* callback, const std::string& line);
  // The "add|" line that tells the front end of a folder new from the server.
  std::string folderAddedLine(const FolderRecord& record) const;
  // The moves a kill interrupted: server moves wait for their source folder's next listing, local
  // ones are finished on a pool thread once the folders are loaded.
  void resumePendingMoves();
  void finishLocalMoves(const std::vector<PendingMove>& moves);

  AccountManager* const m_accountMgr;  // not owned
  std::vector<std::string> m_pendingLines;
  const int m_accountId;
  DBManager* const m_db;
  std::vector<FolderPtr> m_folders;  // guarded by m_lock
  std::unique_ptr<SessionPool> m_sessionPool;
  MoveJournal m_moves;
  FolderJournal m_folderChanges;
  std::vector<PendingFolderChange> m_unfinishedFolderChanges;  // left by a kill; guarded by m_updateMutex
  std::mutex m_lock;
  std::mutex m_updateMutex;  // serialises updateFolders
  std::atomic<bool> m_refreshQueued{false};
};
