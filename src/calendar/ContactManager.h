#pragma once
// The address book's front door: contacts and contact groups of main.db with the result codes the
// address-book RPCs and the vCard exchange expect, display names cleaned for listing, and new
// contacts made from the recipients of sent mail.

#include <string>
#include <vector>

#include "database/DBRecords.h"

class ContactManager {
 public:
  // The group every database holds from its creation; contacts made from mail go there.
  static constexpr int kAllContactsGroup = 1;

  // The process-wide instance, made on first use; never destroyed.
  static ContactManager* getInstance();

  ContactManager(const ContactManager&) = delete;
  ContactManager& operator=(const ContactManager&) = delete;

  // 0 stored (the new id is written back), 1 a contact with that address exists, -1 database error.
  int saveContact(ContactRecord& contact);
  // Stores the list as saveContact would, one after the other, in one transaction: 0 when all are
  // stored, -1 (and nothing stored) when any fails.
  int saveContactList(std::vector<ContactRecord>& contacts);
  int getContactById(int id, ContactRecord& contact);
  // Every contact, display names without their enclosing double quotes.
  int getContactList(std::vector<ContactRecord>& contacts);
  // 0 stored, 1 a group of that name exists (nothing stored), -1 database error.
  int saveContactGroup(ContactGroupRecord& group);
  int getContactGroupById(int id, ContactGroupRecord& group);
  int getContactGroupList(std::vector<ContactGroupRecord>& groups);
  // Every To, Cc and Bcc recipient of a sent mail that is not a contact yet becomes one in the group
  // of all contacts. -1 when the known addresses cannot be read, else 0.
  int addMailContacts(const MailRecord& mail);

 private:
  ContactManager() = default;
};

// Lets the mail store hand the mail of an IMAP account's Sent folder to addMailContacts; made once
// at start-up, before any mail is received.
void registerSentMailContacts();

// The part of an address before its first "@" (the whole text without one).
std::string getAddressLocalPart(const std::string& address);

// A display name without the double quotes at its start and at its end.
std::string cleanDisplayName(const std::string& name);
