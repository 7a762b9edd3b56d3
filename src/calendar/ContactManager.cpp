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
  ContactListStore(DBManager& db, std::vector<ContactRecord>& contacts) : db_(db), contacts_(contacts) {}

  int store() {
    std::map<std::string, int> stored;
    if (db_.getContactEmail(stored) < 0) return -1;
    for (const auto& entry : stored) known_.insert(foldAddress(entry.first));
    for (std::size_t index = 0; index < contacts_.size(); ++index) {
      ContactRecord& contact = contacts_[index];
      std::string key = foldAddress(contact.email);
      if (contact.id != 0 || (!contact.email.empty() && known_.count(key) != 0)) {
        if (!flush() || db_.saveContact(contact) < 0) return -1;
        if (!contact.email.empty()) known_.insert(std::move(key));
      } else {
        addPending(index, std::move(key));
      }
    }
    return flush() ? 0 : -1;
  }

 private:
  // A later contact of a pending address takes the earlier one's place, as an update of it would.
  void addPending(std::size_t index, std::string key) {
    if (!contacts_[index].email.empty()) {
      const auto found = pendingByAddress_.find(key);
      if (found != pendingByAddress_.end()) {
        pending_[found->second] = index;
        return;
      }
      pendingByAddress_.emplace(std::move(key), pending_.size());
    }
    pending_.push_back(index);
  }

  bool flush() {
    if (pending_.empty()) return true;
    int result = 0;
    if (pending_.size() == contacts_.size() && std::is_sorted(pending_.begin(), pending_.end())) {
      result = db_.saveContactBatch(contacts_);  // the whole list is new: no copy of it
    } else {
      std::vector<ContactRecord> batch;
      batch.reserve(pending_.size());
      for (std::size_t index : pending_) batch.push_back(contacts_[index]);
      result = db_.saveContactBatch(batch);
    }
    if (result < 0) return false;
    for (auto& entry : pendingByAddress_) known_.insert(entry.first);
    pending_.clear();
    pendingByAddress_.clear();
    return true;
  }

  DBManager& db_;
  std::vector<ContactRecord>& contacts_;
  std::unordered_set<std::string> known_;
  std::vector<std::size_t> pending_;                               // indexes into contacts_, in batch order
  std::unordered_map<std::string, std::size_t> pendingByAddress_;  // folded address -> place in pending_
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
      contact.display_name = name != nullptr && !name->utf8().empty() ? mailcore::charset::toUTF8(name->utf8(), "")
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
    if (ContactListStore(db, contacts).store() != 0) {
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
