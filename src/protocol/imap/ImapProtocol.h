#pragma once
// The IMAP receiving protocol of one account: session set-up and log-in, folder synchronisation
// (uids and flags, then headers of new messages in growing batches), message download and the
// server operations the store and the task queue ask for. One thread uses an object at a time.
//
// Folder names: the store keeps the UTF-8 form of a server path (as FetchFolders gives it); the
// modified UTF-7 form is made here, once, whenever a name goes to the server.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "database/DBRecords.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPSession.h"
#include "protocol/IncomeProtocol.h"
#include "protocol/IncomeShared.h"

class AccountManager;
class CFolder;
class ImapHeaderCallback;
class CFolderManager;

namespace mailcore {
class Array;
class IndexSet;
class HashMap;
}  // namespace mailcore

class ImapProtocol : public IncomeProtocol, protected income_shared::ReceiveSettings {
 public:
  // One message the listing found new: its sequence number and uid text.
  struct NewUid {
    std::uint32_t sequence = 0;
    std::string uid;
  };

  // Longest accepted settings (bytes); longer ones are refused, never cut.
  static constexpr std::size_t kMaxHost = income_shared::kMaxHost;
  static constexpr std::size_t kMaxText = income_shared::kMaxText;
  // Results of this protocol beside the library's codes.
  static constexpr int kSmCertUnusable = income_shared::kSmCertUnusable;
  static constexpr int kSettingTooLong = income_shared::kSettingTooLong;
  static constexpr int kStoreFailed = income_shared::kStoreFailed;
  // The account setting that keeps a folder's last UIDVALIDITY ("<prefix><folder id>").
  static constexpr const char* kUidValidityPrefix = "uidvalidity.";

  explicit ImapProtocol(const AccountRecord& account);
  ~ImapProtocol() override;

  int DetectiveHost(AccountRecord& account) override;
  int DetectiveHost2(AccountRecord& account) override;
  // Always logs in; offerCramSm9 only decides whether DIS-CRAM-SM9 may answer a challenge.
  int LoginTest(AccountRecord& account, bool offerCramSm9) override;
  std::string getLastResponse() override;
  int FetchMsgList(int folderId) override;
  void cancel(bool stop) override;
  int FetchMsg(int number, const std::string& uid) override;
  // Adds (op 0) or removes one flag; the message's other flags stay.
  int StoreFlag(const std::string& folderName, std::uint32_t uid, int op, int flag) override;
  void updateSession() override;

  int loadAccount();
  int initSession();
  // capabilities: the library's IMAPCapability values the server offers.
  int chooseAuthType(const std::vector<int>& capabilities);
  int sendErrorMessage(const unsigned* code);
  int GetInboxCount(int* count) override;
  int FetchFolders(std::vector<FolderRecord>& folders) override;

  int FetchUid(int folderId, std::vector<NewUid>& newUids, std::vector<std::string>& bodies);
  int FetchHeader(int folderId, const std::vector<NewUid>& newUids);
  void addBodyTasks(const std::vector<std::string>& bodies, CFolder& folder);
  // Batch lengths of a header fetch of n uids: 10, then 100, then 1000 each, the rest last.
  static std::vector<std::size_t> headerBatches(std::size_t n);

  int FetchMsg(const std::string& folderName, std::uint32_t uid);
  // The bodies of several mails of one folder, each mail's result as FetchMsg gives it, in the
  // order of `uids`: one UID FETCH per run of at most kGroupMails mails and kGroupBytes of their
  // known sizes, the bodies of each run stored once its command has answered, while the next run's
  // command is under way. A uid the server no longer has, or whose store fails, fails alone.
  std::vector<int> FetchMsgs(const std::string& folderName, const std::vector<std::uint32_t>& uids);
  // A run is stored as one group: its file sync and its commit are paid once for all of its mails.
  // Up to three runs are held at a time: one committed, one written, the next fetched and parsed.
  static constexpr std::size_t kGroupMails = 50;
  static constexpr std::uint64_t kGroupBytes = 8ULL << 20;
  // The most queued body downloads of one folder handed to one FetchMsgs.
  static constexpr std::size_t kQueueGroupMails = 4 * kGroupMails;
  // How FetchMsgs splits mails of these sizes into commands: the number of mails of each.
  static std::vector<std::size_t> groupRuns(const std::vector<std::uint64_t>& sizes);
  // lookFirst: the append may have reached the server before (a task of an earlier run, or a retry
  // whose answer was lost); a message with the mail's X-P-CUID already there counts as appended.
  int Append(int folderId, int mailId, bool lookFirst = false);
  int CopyMsg(const std::string& source, const std::string& destination, std::uint32_t uid, std::int64_t* newUid);
  int CopyMsgs(const std::string& source, const std::string& destination, const std::vector<std::uint32_t>& uids,
               std::vector<std::uint32_t>* newUids) override;
  int MoveMsg(const std::string& source, const std::string& destination, std::uint32_t uid, std::int64_t* newUid);
  int MoveMsgs(const std::string& source, const std::string& destination, const std::vector<std::uint32_t>& uids,
               std::vector<std::uint32_t>* newUids) override;
  // Brings the message's seen, flagged and draft bits to `flags` (+FLAGS / -FLAGS of those bits
  // only, so \Answered, $Forwarded and keywords stay); the deleted bit is only ever added.
  int StoreFlag(const std::string& folderName, std::uint32_t uid, int flags);
  int StoreFlagEx(const std::string& folderName, const std::vector<std::uint32_t>& uids, int flags);
  int RemoveFlag(const std::string& folderName, std::uint32_t uid, int flags);
  int Expunge(const std::string& folderName);
  int Delete(const std::string& folderName, std::uint32_t uid);
  int DeleteEx(const std::string& folderName, const std::vector<std::uint32_t>& uids) override;
  int CreateFolder(const std::string& name) override;
  int RenameFolder(const std::string& name, const std::string& newName) override;
  int DeleteFolder(const std::string& name) override;
  int ClearFolder(const std::string& name) override;
  int FolderExists(const std::string& name) override;

  int accountId() const { return m_accountId; }
  // The live session (null before the first use); tests attach loggers to it.
  mailcore::IMAPSession* session() const { return m_session.get(); }
  // Receives the traffic of this protocol's sessions (must outlive them or be unset first).
  void setConnectionLogger(mailcore::ConnectionLogger* logger);
  // The failure window of the header sync's skip of failing uids, and its clock (seconds).
  static constexpr long kFailureWindowSeconds = 1800;
  using Clock = long (*)();
  static void setClockForTesting(Clock clock);
  static long now();

 private:
  friend class ImapHeaderCallback;
  void copySettings(const AccountRecord& account);
  // The login test's log-in with DIS-CRAM-SM9 (the library's choice); 0 or the session's error.
  int loginChoosingCramSm9(AccountRecord& account);
  const AccountRecord* liveAccount() const;
  bool accountGone() const;
  CFolderManager* folderManager() const;
  std::shared_ptr<CFolder> findFolder(int folderId) const;
  std::shared_ptr<CFolder> findFolder(const std::string& name) const;
  // A new unconnected session with the protocol's settings: 0, 51 or 52.
  int makeSession(mailcore::IMAPSession*& made, bool forTest);
  int checkSmCert(const std::string& certPath, const std::string& keyPath, const std::string& keyPassword,
                  mailcore::IMAPSession* session);
  int setupFolderOperation();
  // Runs one folder request after a set-up whose failure the user hears of; failures are logged
  // with the operation's name.
  int folderOperation(const char* what, const std::function<void(mailcore::ErrorCode*)>& request);
  int transferMsgs(const std::string& source, const std::string& destination, const std::vector<std::uint32_t>& uids,
                   std::vector<std::uint32_t>* newUids, bool move);
  int transferMsg(const std::string& source, const std::string& destination, std::uint32_t uid, std::int64_t* newUid,
                  bool move);
  int storeBits(const std::string& folderName, mailcore::IndexSet* uids, int flags);
  // After an APPEND that gave the uid `created`: the mail takes it, or, when it left the folder
  // meanwhile, the server's copy is deleted.
  int adoptAppended(CFolder& folder, int mailId, std::uint32_t created);
  int expungeUids(const std::string& folderName, mailcore::IndexSet* uids);
  int fetchHeaderBatch(const std::string& serverName, const std::vector<NewUid>& batch, mailcore::Array* extra,
                       ImapHeaderCallback& callback, int number, bool last);
  void checkUidValidity(CFolder& folder);
  // The folder's mails whose marks wait in the account's task queue (their ids).
  std::unordered_set<int> queuedFlagMails(CFolder& folder);
  void detachServerUids(CFolder& folder, const std::string& oldValidity);
  void pushMailEvent(const char* type, const MailRecord& record, bool full);
  int failFetchedBody(const std::string& folderName, std::uint32_t uid, int error);
  // What one UID FETCH of bodies answered: the bodies (held until the fetch goes), or the failure.
  struct BodyFetch {
    BodyFetch() = default;
    BodyFetch(BodyFetch&& other) noexcept;
    BodyFetch& operator=(BodyFetch&& other) noexcept;
    BodyFetch(const BodyFetch&) = delete;
    BodyFetch& operator=(const BodyFetch&) = delete;
    ~BodyFetch();
    mailcore::HashMap* bodies = nullptr;  // retained
    // The answered bodies parsed, in the order of the uids asked (null where the answer lacks one):
    // parsed where they were fetched, beside the store of the run before.
    std::vector<mailcore::Ref<mailcore::MessageParser>> parsed;
    int error = 0;
    bool noSession = false;  // no connection could be had: `error` is the set-up's result
  };
  // One UID FETCH of `uids` (tried again once on a new connection). Touches the session only: it
  // runs beside the store of the run before.
  BodyFetch fetchBodyRun(const std::string& folderName, const std::vector<std::uint32_t>& uids);
  // The bodies of `uids` in the answer parsed, in that order (null where the answer lacks one).
  static std::vector<mailcore::Ref<mailcore::MessageParser>> parseBodies(mailcore::HashMap* bodies,
                                                                         const std::vector<std::uint32_t>& uids);
  // One run of a download between its two steps.
  struct RunStore;
  // The answered bodies of one run (a mail that has its body by now left alone) written and synced
  // as one group (CFolder::writeReceivedGroup).
  void writeBodyRun(const std::string& folderName, const std::vector<std::uint32_t>& uids, RunStore& run);
  // The written group's rows committed, each mail told; a uid the answer lacks fails
  // alone (failFetchedBody), and a failed command fails the run. Results in `run.results`. Every
  // mail of the run ends with one "MsgDone" or "MsgError", unless its body was there already (or
  // another store gave it its body meanwhile, and told): a run broken off by an exception included.
  void finishBodyRun(const std::string& folderName, const std::vector<std::uint32_t>& uids, RunStore& run);
  void commitBodyRun(const std::string& folderName, const std::vector<std::uint32_t>& uids, RunStore& run);
  // Tells each mail of the run not told yet: "MsgDone" for one the run stored, else "MsgError" for
  // one that lacks its body.
  void tellUntold(const std::string& folderName, const std::vector<std::uint32_t>& uids, RunStore& run);
  // "MsgError" for the folder's mail of that uid (none when the folder does not know it).
  void tellBodyFailed(CFolder* folder, std::uint32_t uid);
  // A receive that failed after it had begun ends with an event that says why, unless the user was
  // told already (a refused log-in).
  void reportReceiveFailure(int result);
  // What a receive of the folder reports as a failed store, from the folder's note: a failed store
  // whose mail still lacks its file, after one such mail was stored again now (taken out of `bodies`
  // when it got its file; once one does, only a header still not stored is told). "" when nothing
  // failed.
  std::string storeFailureOfReceive(CFolder& folder, std::vector<std::string>& bodies);

  AccountManager* m_accounts = nullptr;  // not owned
  bool m_errorReported = false;  // an error event went out since the receive began
  mailcore::ConnectionLogger* m_logger = nullptr;  // not owned
  mailcore::Ref<mailcore::IMAPSession> m_session;
};

int toMailcoreConnectionType(int incomeSsl);
int toMailcoreAuthType(int incomeAuth);
mailcore::IMAPIdentity* makeClientIdentity();
// The server's (modified UTF-7) form of a folder name kept in UTF-8, and back.
std::string imapServerName(const std::string& utf8Name);
std::string imapDisplayName(const std::string& serverName);
