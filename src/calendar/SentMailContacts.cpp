// The mail store hands the mail of an IMAP account's Sent folder to the contacts through its own
// interface; the contacts answer it here.
#include <memory>

#include "calendar/ContactManager.h"
#include "runtime/Logger.h"
#include "store/MailContacts.h"

namespace {

class SentMailContacts : public MailContactsSink {
 public:
  void addMailContacts(const MailRecord& mail) override {
    if (ContactManager::getInstance()->addMailContacts(mail) < 0) {
      LOG_WARN("contacts of sent mail %d not stored: the known addresses cannot be read", mail.id);
    }
  }
};

}  // namespace

void registerSentMailContacts() { registerMailContactsSink(std::make_shared<SentMailContacts>()); }
