#pragma once
// One attachment of a stored mail: its row and the mail that owns it. It reads the part's bytes
// back out of the stored, encrypted message and saves them for the front end.

#include <memory>
#include <string>

#include "database/DBRecords.h"

#include "mailcore/MCMessageParser.h"
#include "mailcore/MCObject.h"

namespace mailcore {
class Attachment;
}  // namespace mailcore

class AccountManager;
class CMail;

// The stored message of one mail, read (decrypted) and parsed on first use and then kept, so that any
// number of its attachments are taken out of one reading. One user at a time.
class StoredMessage {
 public:
  explicit StoredMessage(std::shared_ptr<CMail> mail) : m_mail(std::move(mail)) {}

  const std::shared_ptr<CMail>& mail() const { return m_mail; }
  // The parsed message, or null when it cannot be read (*result -2: the mail's decryption failed).
  // A failed reading is not tried again.
  mailcore::MessageParser* parser(int* result);

 private:
  std::shared_ptr<CMail> m_mail;
  bool m_read = false;
  int m_failure = 0;
  mailcore::Ref<mailcore::MessageParser> m_parser;
};

class CAttachment {
 public:
  CAttachment() = default;
  explicit CAttachment(AttachRecord record) : m_record(std::move(record)) {}
  virtual ~CAttachment() = default;

  const AttachRecord& record() const { return m_record; }
  // Takes the mail's ids and the index, then looks for the owner among the accounts (the
  // service's manager when none is given).
  int setOwnerIds(const MailRecord& mail, int index, AccountManager* accounts = nullptr);
  // 0 the account was found (the owner may still be missing); -1 an id is 0; -2 no such account.
  int findOwner();
  void setOwner(std::shared_ptr<CMail> owner) { m_owner = std::move(owner); }
  // Takes the part out of this already read message of the owner (which it names) instead of reading
  // the stored message again.
  void setMessage(std::shared_ptr<StoredMessage> message);

  // The part (autoreleased), or null. *result: -2 the mail's decryption failed, -3 the message has
  // no such list, 1 the index lies beyond the list (a document inside a TNEF container at 0).
  mailcore::Attachment* attachmentData(int* result);
  // The part's decoded bytes, or "".
  std::string getDataString(int* result);
  // Writes the part's bytes. A path ending in "/" is a directory: the file is the attachment's name
  // reduced to one plain component inside it, created without following links. 0, the write's
  // code, -1 no path, -2 no owner or no space, -3 no part, -4 unreadable container.
  int saveAs(const std::string& path);
  // The name and bytes of the document that attachmentData found inside `container` (its result
  // was 1): 0, or -4 when the container cannot be read or holds no such document.
  int containerDocument(mailcore::Attachment* container, std::string& name, std::string& bytes) const;

  // While one lives, saveAs on this thread leaves its files to the page cache: a list of many
  // attachments is flushed once with syncFolder instead of file by file.
  class DeferredSync {
   public:
    DeferredSync();
    ~DeferredSync();
    DeferredSync(const DeferredSync&) = delete;
    DeferredSync& operator=(const DeferredSync&) = delete;

   private:
    bool m_outer;
  };
  // Flushes what was written into the folder of `path` (the folder itself when it ends in "/") to
  // disk; false, logged, when that fails.
  static bool syncFolder(const std::string& path);

 private:
  // The owner's parsed message: the shared one when set, else read now (autoreleased).
  mailcore::MessageParser* messageParser(int* result);

  AttachRecord m_record;
  std::shared_ptr<CMail> m_owner;
  std::shared_ptr<StoredMessage> m_message;
  AccountManager* m_accounts = nullptr;  // where findOwner looks; null: the service's manager
  int m_document = 0;  // the 1-based document inside the container that attachmentData found
};
