#pragma once
// The addresses of mail found in an IMAP account's Sent folder become contacts. The contact store
// lies above the mail store, so it registers its receiver here at start-up; until it has, the
// hand-over does nothing.

#include <memory>

struct MailRecord;

class MailContactsSink {
 public:
  virtual ~MailContactsSink() = default;
  // Records the From, To and Cc addresses of the mail that are not yet contacts.
  virtual void addMailContacts(const MailRecord& mail) = 0;
};

// Replaces the receiver (null: none).
void registerMailContactsSink(std::shared_ptr<MailContactsSink> sink);
// The receiver now registered, or null.
std::shared_ptr<MailContactsSink> mailContactsSink();
