#include "calendar/ContactManager.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "database/CppSQLite3.h"
#include "database/DBManager.h"
#include "mailcore/MCAddress.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCCharset.h"
#include "mailcore/MCString.h"
#include "runtime/Logger.h"

namespace {

constexpr int kStoreNameTaken = 2;

// main.db compares addresses in the NOCASE collation, which folds ASCII letters only.
std::string foldAddress(const std::string& address) { return mailcore::charset::asciiLower(address); }

// Stores contacts with the outcome of one saveContact after the other, but without a database
// look-up per address: the known addresses are read once, and runs of new contacts go in as one
// batch. Merging by address stays with the database wherever an address is already stored.
class ContactListStore {
 public:
  explicit ContactListStore(DBManager& db) : db_(db) {}

  int store(std::vector<ContactRecord>& contacts) {
    std::map<std::string, int> stored;
    if (db_.getContactEmail(stored) < 0) return -1;
    for (const auto& entry : stored) known_.insert(foldAddress(entry.first));
    for (ContactRecord& contact : contacts) {
      const std::string key = foldAddress(contact.email);
      if (contact.id != 0 || (!contact.email.empty() && known_.count(key) != 0)) {
        if (!flush() || db_.saveContact(contact) < 0) return -1;
        if (!contact.email.empty()) known_.insert(key);
      } else {
        addPending(contact, key);
      }
    }
    return flush() ? 0 : -1;
  }

 private:
  // A later contact of a pending address replaces the earlier one, as an update of it would.
  void addPending(const ContactRecord& contact, const std::string& key) {
    if (!contact.email.empty()) {
      const auto found = pendingByAddress_.find(key);
      if (found != pendingByAddress_.end()) {
        pending_[found->second] = contact;
        return;
      }
      pendingByAddress_.emplace(key, pending_.size());
    }
    pending_.push_back(contact);
  }

  bool flush() {
    if (pending_.empty()) return true;
    if (db_.saveContactBatch(pending_) < 0) return false;
    for (const auto& entry : pendingByAddress_) known_.insert(entry.first);
    pending_.clear();
    pendingByAddress_.clear();
    return true;
  }

  DBManager& db_;
  std::unordered_set<std::string> known_;
  std::vector<ContactRecord> pending_;
  std::unordered_map<std::string, std::size_t> pendingByAddress_;
};

// Recipients as contacts: every address of the three texts that is neither stored nor already
// taken, in order.
class MailRecipients {
 public:
  explicit MailRecipients(std::map<std::string, int> known) : known_(std::move(known)) {}

  void add(const std::string& text) {
    if (text.empty()) return;
    mailcore::Array* addresses =
        mailcore::Address::addressesWithNonEncodedRFC822String(mailcore::String::stringWithStdString(text));
    for (unsigned int i = 0; i < addresses->count(); ++i) {
      const auto* address = addresses->at<mailcore::Address>(i);
      if (address == nullptr || address->mailbox() == nullptr) continue;
      const std::string mailbox = mailcore::charset::toUTF8(address->mailbox()->utf8(), "");
      if (mailbox.empty() || known_.count(mailbox) != 0 || taken_.count(mailbox) != 0) continue;
      ContactRecord contact;
      contact.group_id = ContactManager::kAllContactsGroup;
      contact.email = mailbox;
      const mailcore::String* name = address->displayName();
      contact.display_name = name != nullptr && !name->utf8().empty()
                                 ? mailcore::charset::toUTF8(name->utf8(), "")
                                 : getAddressLocalPart(mailbox);
      taken_.insert(mailbox);
      batch_.push_back(std::move(contact));
    }
  }

  const std::vector<ContactRecord>& batch() const { return batch_; }

 private:
  std::map<std::string, int> known_;
  std::unordered_set<std::string> taken_;
  std::vector<ContactRecord> batch_;
};

}  // namespace

std::string getAddressLocalPart(const std::string& address) { return address.substr(0, address.find('@')); }

std::string cleanDisplayName(const std::string& name) {
  std::string cleaned = name;
  if (!cleaned.empty() && cleaned.front() == '"') cleaned.erase(0, cleaned.find_first_not_of('"'));
  while (!cleaned.empty() && cleaned.back() == '"') cleaned.pop_back();
  return cleaned;
}

ContactManager* ContactManager::getInstance() {
  static std::mutex creation;
  static std::atomic<ContactManager*> instance{nullptr};
  ContactManager* current = instance.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  std::lock_guard<std::mutex> lock(creation);
  current = instance.load(std::memory_order_relaxed);
  if (current == nullptr) {
    current = new ContactManager();  // lives until the process ends
    instance.store(current, std::memory_order_release);
  }
  return current;
}

int ContactManager::saveContact(ContactRecord& contact) {
  const int result = DBManager::getInstance()->saveContact(contact);
  if (result == kStoreNameTaken) return 1;
  return result == -1 ? -1 : 0;
}

int ContactManager::saveContactList(std::vector<ContactRecord>& contacts) {
  DBManager& db = *DBManager::getInstance();
  try {
    // All or nothing: a list is one file of an import, and a half-stored file cannot be retried.
    DBManager::Transaction transaction(db);
    if (ContactListStore(db).store(contacts) != 0) {
      LOG_ERROR("saveContactList: storing %zu contacts failed, nothing stored", contacts.size());
      return -1;
    }
    transaction.commit();
    return 0;
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("saveContactList: transaction failed, errcode : %d  msg: %s", e.errorCode(), e.errorMessage());
    return -1;
  }
}

int ContactManager::getContactById(int id, ContactRecord& contact) {
  return DBManager::getInstance()->getContactById(id, contact) < 0 ? -1 : 0;
}

int ContactManager::getContactList(std::vector<ContactRecord>& contacts) {
  if (DBManager::getInstance()->getContactList(contacts) < 0) return -1;
  for (ContactRecord& contact : contacts) contact.display_name = cleanDisplayName(contact.display_name);
  return 0;
}

int ContactManager::saveContactGroup(ContactGroupRecord& group) {
  const int result = DBManager::getInstance()->saveContactGroup(group);
  if (result == kStoreNameTaken) return 1;
  return result == -1 ? -1 : 0;
}

int ContactManager::getContactGroupById(int id, ContactGroupRecord& group) {
  return DBManager::getInstance()->getContactGroupById(id, group) < 0 ? -1 : 0;
}

int ContactManager::getContactGroupList(std::vector<ContactGroupRecord>& groups) {
  return DBManager::getInstance()->getContactGroupList(groups) < 0 ? -1 : 0;
}

int ContactManager::addMailContacts(const MailRecord& mail) {
  DBManager& db = *DBManager::getInstance();
  std::map<std::string, int> known;
  if (db.getContactEmail(known) < 0) return -1;
  mailcore::AutoreleasePool pool;
  MailRecipients recipients(std::move(known));
  recipients.add(mail.to);
  recipients.add(mail.cc);
  recipients.add(mail.bcc);
  if (!recipients.batch().empty()) db.saveContactBatch(recipients.batch());
  return 0;
}
