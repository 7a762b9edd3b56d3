#pragma once
// The in-memory handle of one stored message of one folder. The folder creates, indexes and drops
// it; everybody else reaches it through the folder. The database row is read on first use.
//
// Threads: the record is published as an immutable snapshot. Readers get a shared pointer that
// stays valid however the mail changes meanwhile; every change copies the record, edits the copy
// and publishes it under the mail's own mutex, so record fields never race. The folder may drop
// the cached record (it is read again on the next request) without harming a reader that holds it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/DBRecords.h"

namespace mailcore {
class Data;
class MessageHeader;
}  // namespace mailcore

class CFolder;
class DBManager;

// Mail states (the done column).
enum MailState : int {
  kMailNew = 0,
  kMailHeaderOnly = 1,
  kMailParsed = 3,
  kMailFileStored = 4,
  kMailDeleted = 5,
};

// Bits of a mail's flag word.
enum MailFlag : int {
  kMailFlagSeen = 0x1,
  kMailFlagFlagged = 0x4,
  kMailFlagDeleted = 0x8,
  kMailFlagSpam = 0x10000,
  kMailFlagFavourite = 0x20000,
};

class CMail {
 public:
  using Record = std::shared_ptr<const MailRecord>;

  // `folder` owns the mail; the mail keeps only a weak link, so a mail that outlives its folder
  // (held by a listing while the folder goes) answers without one.
  CMail(int id, std::weak_ptr<CFolder> folder);
  CMail(const CMail&) = delete;
  CMail& operator=(const CMail&) = delete;

  int id() const { return m_id; }
  int state() const { return m_state.load(); }
  // The folder that owns the mail; null once the folder is gone.
  std::shared_ptr<CFolder> owningFolder() const { return m_folder.lock(); }

  // The record, read on first use; never null. With the body, the body is read when the cached
  // record has none. A header-only IMAP mail asked for with its body queues one body download.
  Record getEmailInfo(bool withBody);
  // The attachment rows, read once on first use (listings never need them).
  std::vector<AttachRecord> attachments();
  // Appends the stored attachment rows of the mail.
  void loadAttachments(std::vector<AttachRecord>& list) const;

  // Edits the cached record (read first when needed) and publishes the result; nothing is stored.
  void modifyRecord(const std::function<void(MailRecord&)>& change);
  // Edits a copy of the record under the mail's mutex; when `change` reports a change, the folder's
  // unread count follows isread and `persist` stores the copy before it is published, so that a
  // record read again never holds an older row than memory did. True when something changed.
  using Persist = std::function<void(DBManager& db, const MailRecord& changed)>;
  bool changeRecord(const std::function<bool(MailRecord&)>& change, const Persist& persist);
  // Runs `use` on the current record while no change can run (a removal reads the counts with it).
  void withRecord(const std::function<void(const MailRecord&)>& use);
  // Takes a record read elsewhere (a bulk query) as the cached one, unless one is cached already.
  void adoptRecord(MailRecord record);
  void adoptRecord(Record record);
  bool hasRecord() const;
  // Forgets the cached record unless it holds an in-memory decryption; true when it was dropped.
  bool dropRecord();

  // The stored message, decrypted, as library data (autoreleased: the caller keeps a pool); null
  // when there is no file, no local-store key or nothing readable.
  mailcore::Data* getMailData();

  // Always 0. With persist, the done column follows.
  int setState(int state, bool persist);
  // op 0 sets, any other op clears the flag (1 seen, 4 flagged, 65536 spam; for spam an op other
  // than 0 and 1 replaces the whole word). An IMAP folder online also tells the server, sending
  // only the flag that changed.
  int storeFlag(int op, int flag);
  // Takes seen, flagged and size from the extra fields "Seen", "Flagged" and "Size" of a fetched
  // header; true when the mail changed (and was stored).
  bool updateFlagsFromHeader(mailcore::MessageHeader* header);
  int setTag(const std::string& name, int tagId);
  int setComment(const std::string& text);
  // Record uid and row; the database's result.
  int updateUid(const std::string& uid);
  void clearReceiptWanted();

 private:
  std::shared_ptr<CFolder> folder() const { return m_folder.lock(); }
  // Reads the row (or makes an empty record for an unsaved mail). Caller holds m_mutex.
  std::shared_ptr<MailRecord> readRecord(bool withBody) const;
  Record currentRecordLocked(bool withBody);
  void publish(std::shared_ptr<const MailRecord> record);
  void queueBodyFetch(const MailRecord& record) const;
  // Seen (1) or flagged (4), with isread or istop, in memory and row.
  int storeStateFlag(int bit, bool on);
  int storeSpam(int op);
  int tellServer(int op, int flag, const MailRecord& record) const;

  std::weak_ptr<CFolder> m_folder;
  Record m_mailInfo;  // guarded by m_mutex
  std::atomic<int> m_state{kMailNew};
  std::vector<AttachRecord> m_attachments;  // guarded by m_mutex
  const int m_id;
  bool m_attachLoaded = false;  // guarded by m_mutex
  mutable std::mutex m_mutex;
};
