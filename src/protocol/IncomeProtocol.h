#pragma once
// The receiving protocol of one account (POP3 or IMAP), as the mail store sees it. The transport
// implements it; the store makes objects only through the factories of ProtocolFactories.h and
// deletes them through this interface.

#include <cstdint>
#include <string>
#include <vector>

#include "database/DBRecords.h"

class AbstractCallback;

class IncomeProtocol {
 public:
  // Disconnects the server session.
  virtual ~IncomeProtocol();

  // Probes the receiving server for the protocol's address and writes it into `account`.
  virtual int DetectiveHost(AccountRecord& account) = 0;
  // The account wizard's second probe; a protocol without one returns 1.
  virtual int DetectiveHost2(AccountRecord& account) = 0;
  // Logs in once on a fresh session: 0, 1 a connection failure, 5 a refused log-in,
  // income_shared::kNoPrivateKey when the server takes only the identity-based log-in and the
  // identity's key is not loaded, other codes.
  virtual int LoginTest(AccountRecord& account, bool offerCramSm9) = 0;
  // The server's last response of the protocol's last exchange; "" without a session.
  virtual std::string getLastResponse() = 0;
  // Receives one folder (0: the inbox) on the calling thread: 0 or a failure code.
  virtual int FetchMsgList(int folderId) = 0;
  // Asks a running receive to stop (false clears an earlier request).
  virtual void cancel(bool stop) = 0;
  // Downloads one message (IMAP by uid, POP3 by number) and stores it.
  virtual int FetchMsg(int number, const std::string& uid) = 0;
  // The receiver of the events of later calls; null stops the reporting. Not owned.
  virtual void setCallback(AbstractCallback* callback);

  // Server operations outside a receive, reached through the folder manager's session pool. A
  // protocol that has no such operation answers kNotSupported.
  static constexpr int kNotSupported = -1;

  // Adds (op 0) or removes (any other op) one flag (1 seen, 4 flagged) of one message; the other
  // flags of the message stay as the server has them. 0 or the library's code.
  virtual int StoreFlag(const std::string& folderName, std::uint32_t uid, int op, int flag);
  // The account's selectable server folders (folder_name is the server's path in UTF-8). 0 or a code.
  virtual int FetchFolders(std::vector<FolderRecord>& folders);
  // Reloads the account's settings into the existing server session.
  virtual void updateSession();
  // POP3: deletes the messages of these UIDLs on the server (a UIDL it no longer lists is skipped).
  // 0 or the library's code.
  virtual int deleteMessagesByUid(const std::vector<std::string>& uids);
  // The message count of the inbox, asked on a fresh session: 0 or the protocol's code.
  virtual int GetInboxCount(int* count);

  // Folder and message changes on the server. Folder names are the stored names (UTF-8 paths with
  // the server's delimiter); the protocol encodes them for the wire. 0 or the library's code.
  virtual int CreateFolder(const std::string& name);
  virtual int RenameFolder(const std::string& name, const std::string& newName);
  virtual int DeleteFolder(const std::string& name);
  // 1 the server knows the folder, 0 it answered that the folder does not exist, below 0 no answer.
  virtual int FolderExists(const std::string& name);
  virtual int ClearFolder(const std::string& name);
  virtual int DeleteEx(const std::string& folderName, const std::vector<std::uint32_t>& uids);
  // newUids receives the destination's uids in the order of `uids` where the server names them.
  virtual int MoveMsgs(const std::string& source, const std::string& destination,
                       const std::vector<std::uint32_t>& uids, std::vector<std::uint32_t>* newUids);
  virtual int CopyMsgs(const std::string& source, const std::string& destination,
                       const std::vector<std::uint32_t>& uids, std::vector<std::uint32_t>* newUids);

 protected:
  IncomeProtocol() = default;
  IncomeProtocol(const IncomeProtocol&) = delete;
  IncomeProtocol& operator=(const IncomeProtocol&) = delete;

  AbstractCallback* callback() const { return m_callback; }

 private:
  AbstractCallback* m_callback = nullptr;
};
