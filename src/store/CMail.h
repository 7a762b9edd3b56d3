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

#include "runtime/FileUtil.h"
#include "database/DBRecords.h"

namespace mailcore {
class Data;
class MessageHeader;
class MessageParser;
}  // namespace mailcore

class CFolder;
class DBManager;
class EngineBuffer;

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

  int id() const { return m_id.load(); }
  // The folder that owns the mail; null once it has gone.
  std::shared_ptr<CFolder> owningFolder() const { return m_folder.lock(); }
  int state() const { return m_state.load(); }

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

  // 0, or -1 for a deleted mail, which keeps its state. With persist, the done column follows.
  int setState(int state, bool persist);
  // op 0 sets, any other op clears the flag (1 seen, 4 flagged, 65536 spam; for spam an op other
  // than 0 and 1 replaces the whole word). An IMAP folder online also tells the server, sending
  // only the flag that changed.
  int storeFlag(int op, int flag);
  // Takes seen, flagged and size from the extra fields "Seen", "Flagged" and "Size" of a fetched
  // header; true when the mail changed (and was stored).
  bool updateFlagsFromHeader(mailcore::MessageHeader* header);
  // ---- header mapping (a received header into a record) ----
  // Fills the record from the header: addresses, dates, the program's and the security headers, and
  // the flags the receiver attached ("Seen", "Flagged", "Size"); done 1, decryption view dropped.
  // A verification code of the key server ("X-IBC-VeriCode") goes to `veriCode` for the caller to
  // hand over once the mail is stored. Always 0.
  int MessageHeader2EmailInfo(mailcore::MessageHeader* header, MailRecord& record, std::string* veriCode = nullptr);
  // Fills an empty from, to or date from the raw message text.
  static void parsePatch(mailcore::MessageParser* parser, MailRecord& record);
  // The read receipt of this mail from the receiving account (display name, address); autoreleased.
  mailcore::Data* createReceiptMail(const std::string& name, const std::string& address);

  // ---- storing a received message ----
  // Everything a store writes, prepared before anything is written.
  struct Prepared {
    MailRecord record;
    std::vector<AttachRecord> attachments;
    std::string veriCode;     // to hand to the key server once stored
    bool needsBodyText = false;  // the renderings gave no text: converted later from the body
  };
  // Maps the header, takes the renderings, size, attachment count, uid and file name into `out`
  // (which starts as a copy of the current record). Always 0.
  int parseMailData(mailcore::MessageParser* parser, Prepared& out, bool withExtInfo, const std::string& uid);
  // The plain body text for searching; an empty result asks for the HTML conversion later. Always 0.
  int setEmailExtInfo(mailcore::MessageParser* parser, Prepared& out);
  // The attachment rows of the parsed message (TNEF containers opened when readable; their
  // documents are numbered from the size of the attachment list on, container by container, so
  // every number finds its document again). Always 0.
  // The record's hasattach follows the list.
  int updateAttachmentData(mailcore::MessageParser* parser, MailRecord& record, std::vector<AttachRecord>& list);
  // What the store of a known mail's download answers when the mail was deleted while it was stored.
  static constexpr int kDeletedMeanwhile = 1;
  // Row, attachment rows and state in one transaction; the record and state are published only once
  // it committed. 0, kDeletedMeanwhile (nothing published), or -1 when nothing was stored.
  int saveMailToDb(Prepared& prepared, std::string* failure = nullptr);
  // The two halves of it, for a caller that stores several mails in one transaction of its own and
  // publishes them once that committed (no lock of the mail is taken while main.db is held):
  // the rows (the record gets its id; 0, kDeletedMeanwhile when a known mail's row is a removal
  // marker and nothing was written, or -1 when they were rolled back), then the publishing. Inside
  // a caller's transaction a new mail's id is good only once that transaction committed.
  // `failure`, when given, gets the database's words for a roll-back.
  // `clearAttachments` false: the caller removed the mail's old attachment rows already (or it has
  // none, being new).
  static int writeMailRows(DBManager& db, Prepared& prepared, std::string* failure = nullptr,
                           bool clearAttachments = true);
  // Publishes the stored record as the mail's own and takes its done value as the state; the marks,
  // comment and tag the mail got while it was stored are kept. A mail deleted meanwhile publishes
  // nothing: its row is made the removal marker again, its new file goes, and the answer is false.
  bool adoptStoredRows(DBManager& db, const MailRecord& record);
  // The same with the attachment rows the caller read back for it.
  bool adoptStoredRows(DBManager& db, const MailRecord& record, std::vector<AttachRecord> stored);
  // Row alone (header-only and copied mails). 0, or -1.
  int saveMailToDb(MailRecord& record);
  // Its two halves, for a group written in one transaction: the row and the star with no lock of
  // the mail taken while main.db is held (the record gets its id), then the publishing.
  static int writeRecordRow(DBManager& db, MailRecord& record);
  void publishRecord(const MailRecord& record);
  // The message file at `path`, encrypted under the account's local-store key, replaced whole and
  // its folder synced (Deferred: neither, for a group synced once by its caller). 0 or the bridge's
  // failure code (never 1); on failure `failure`, when given, names the call, the path and the
  // reason (such as "No space left on device").
  int saveMailToFile(const std::string& path, const void* bytes, std::size_t length,
                     std::string* failure = nullptr,
                     FileUtil::Durability durability = FileUtil::Durability::Synced);
  // The message file at `path` as a second link to `existing`, a file of the same account that holds
  // these very bytes encrypted, with its folder synced: a send's Sent copy then costs no second
  // encryption. Where no link can be made the file is written as saveMailToFile does.
  int linkMailFile(const std::string& existing, const std::string& path, const void* bytes, std::size_t length);
  // Queues the conversion of the HTML body into the stored body text.
  void queueBodyText(const MailRecord& record);
  // Sets the id of a mail that was just given its row.
  void setStoredId(int id);

  // ---- in-memory decryption ----
  // The stored file decrypted, then decrypted and verified by the engine into `out`: 1, the engine's
  // code, -1 when the file is readable by no method, or the local-store decryption's result.
  int decryMail(EngineBuffer& out);
  // The clear view in the record: 1 when in place or not needed, else the failure code.
  int decryMail();
  void resetDecryptState();
  std::string getSigners();
  std::string getDecryptAccounts();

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
  // Queues the mail's marks for the server, which could not take them now.
  void queueFlagTask(CFolder& owner, std::uint32_t uid) const;

  std::weak_ptr<CFolder> m_folder;
  Record m_mailInfo;  // guarded by m_mutex
  std::atomic<int> m_state{kMailNew};
  std::vector<AttachRecord> m_attachments;  // guarded by m_mutex
  std::atomic<int> m_id;
  bool m_attachLoaded = false;  // guarded by m_mutex
  mutable std::mutex m_mutex;
};
