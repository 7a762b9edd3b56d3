#pragma once
// The POP3 receiving protocol of one account: everything received goes into the folder "inbox".
// A receive lists the mailbox by UIDL, downloads the messages the store does not hold yet one at a
// time (newest first), stores each at once and tries the ones whose connection broke a second time.
// Mail leaves the server only when the store asks for it, by UIDL. One thread uses an object at a
// time; cancel() may come from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "database/DBRecords.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCPOPSession.h"
#include "mailcore/session/MCSessionTypes.h"
#include "protocol/IncomeProtocol.h"
#include "protocol/IncomeShared.h"

class AbstractCallback;
class AccountManager;
class CFolder;
class CFolderManager;
class CMail;

namespace mailcore {
class Data;
class IndexSet;
}  // namespace mailcore

// One message of the mailbox listing: its number in the listing's session and its UIDL.
struct Pop3MsgInfo {
  int index = 0;
  std::string uid;
};

// Reports the subject of the message being read, once, from the header lines as they arrive.
class POPProgressCallback : public mailcore::POPProgressCallback {
 public:
  explicit POPProgressCallback(AbstractCallback* receiver) : m_receiver(receiver) {}
  void bodyProgress(mailcore::POPSession* session, unsigned int current, unsigned int maximum) override;
  // Feeds one line as the session would (the hook's own work, for a line already read).
  void takeLine(const std::string& line);

 private:
  void reportSubject();

  AbstractCallback* m_receiver;  // not owned; may be null
  std::string m_subject;
  bool m_done = false;
  bool m_collecting = false;
};

class Pop3Protocol : public IncomeProtocol, protected income_shared::ReceiveSettings {
 public:
  explicit Pop3Protocol(const AccountRecord& account);
  ~Pop3Protocol() override;

  int DetectiveHost(AccountRecord& account) override;
  int DetectiveHost2(AccountRecord& account) override;
  int LoginTest(AccountRecord& account, bool offerCramSm9) override;
  std::string getLastResponse() override;
  int FetchMsgList(int folderId) override;
  void cancel(bool stop) override;
  int FetchMsg(int number, const std::string& uid) override;
  void updateSession() override;
  int deleteMessagesByUid(const std::vector<std::string>& uids) override { return deleteMessages(uids); }

  int loadAccount();
  int initSession();
  // capabilities: the POPCapability values the server offers. 1 picked (into the auth type), 0 none left.
  int chooseAuthType(const std::vector<int>& capabilities);
  int authType() const { return m_authType; }
  int sendErrorMessage(const unsigned* code);
  // STAT of the mailbox: 0, or the set-up's or the command's error.
  int GetInboxCount(unsigned* count, unsigned* size);
  // The same through the receiving interface: the message count only.
  int GetInboxCount(int* count) override;
  // The messages to download, highest number first.
  int getTaskList(std::vector<Pop3MsgInfo>& list);
  // *data: the message (autoreleased into the caller's pool), or null.
  int fetchBody(int number, mailcore::Data** data);
  int checkCancel();
  // Deletes the messages of these UIDLs: each is mapped to its number in the deleting session's own
  // listing, so a message another client removed meanwhile cannot make it delete the wrong one.
  int deleteMessages(const std::vector<std::string>& uids);
  // The enhanced authentication before a log-in: 0 lets it go on, otherwise the result to return.
  int authRequest();

  // The POP3 host of the service's own mail system ("" none): its sessions wait 60 s instead of 30.
  static void setOwnPop3Host(const std::string& host);
  static std::string ownPop3Host();

  // Receives the traffic of this protocol's sessions (must outlive them or be unset first).
  void setConnectionLogger(mailcore::ConnectionLogger* logger);
  // A receive lowers main.db's synchronous level above this many messages.
  static constexpr std::size_t kLargeReceive = 100;
  // A large receive stores its mails in groups of this many (or bytes), one main.db commit each.
  static constexpr std::size_t kStoreBatchMails = 16;
  static constexpr std::size_t kStoreBatchBytes = 4 * 1024 * 1024;

 private:
  void copySettings(const AccountRecord& account);
  const AccountRecord* liveAccount() const;
  bool accountGone() const;
  CFolderManager* folderManager() const;
  std::shared_ptr<CFolder> inbox() const;
  // A new unconnected session with the settings: 0 or a refusal (51, 52).
  int makeSession(mailcore::Ref<mailcore::POPSession>& made);
  // Server, login, connection and authentication settings, certificate checking on.
  void applySettings(mailcore::POPSession* session) const;
  void replaceSession(const mailcore::Ref<mailcore::POPSession>& session);
  void disconnect();
  int storeMessage(mailcore::Data* data, const std::string& uid);
  // A mail of this receive was not stored: the first such failure reaches the receive's callback.
  void reportStoreFailure(const std::string& failure);
  // The stored mail's event and the hand-over to the calendar.
  void announceStored(CFolder& folder, CMail& mail, mailcore::Data* data);
  // The download of FetchMsg: *data is null when a cancel came before or during it.
  int downloadMessage(int number, mailcore::Data** data);

  // Downloaded messages waiting to be stored together, bounded in count and bytes.
  class StoreBatch {
   public:
    struct Message {
      Pop3MsgInfo entry;
      mailcore::Ref<mailcore::Data> data;
    };
    void add(const Pop3MsgInfo& entry, mailcore::Data* data);
    bool full() const;

   private:
    friend class Pop3Protocol;
    std::vector<Message> m_messages;
    std::size_t m_bytes = 0;
  };
  // Downloads one message into the batch and stores the batch once it is full.
  int downloadInto(StoreBatch& batch, const Pop3MsgInfo& entry);
  // Stores the batch's messages (none after a cancel: the next receive gets them) and empties it.
  void storeBatch(StoreBatch& batch);
  // One login check of the login test, logged on failure.
  int checkLogin(AccountRecord& account, int authType, bool disconnectAfter);
  // The receive security for a host that answered on a clear port: STARTTLS when it offers STLS.
  int probedSecurity(const std::string& realHost, unsigned realPort, unsigned port, bool tls);
  // Writes a server that answered into the record (`real`: where the probe really connected).
  void recordFound(AccountRecord& account, const std::string& host, unsigned port, bool tls,
                   const std::pair<std::string, unsigned>& real);
  int runPass(const std::vector<Pop3MsgInfo>& entries, bool retry, std::vector<Pop3MsgInfo>* failed);

  std::atomic<bool> m_cancel{false};
  // The last download of the retry pass that the connection failed (lost or timed out): the
  // receive ends with an event that says so.
  bool m_cutShort = false;
  bool m_cutShortTimedOut = false;
  std::atomic<bool> m_storeFailed{false};  // a mail of the running receive was not stored
  AccountManager* m_accounts = nullptr;           // not owned
  mailcore::ConnectionLogger* m_logger = nullptr;  // not owned
  // The session is replaced on the protocol's thread and reached by cancel() from others.
  std::mutex m_sessionMutex;
  mailcore::Ref<mailcore::POPSession> m_session;
};

// Registers the POP3 protocol as the store's maker for receive kind 1 (at start-up).
void registerPop3Transport(const std::string& ownPop3Host = "");
