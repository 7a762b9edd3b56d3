// The contact manager over main.db: result codes, listing, lists in one store and contacts from mail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContactTestSupport.h"
#include "calendar/ContactManager.h"
#include "database/DBManager.h"
#include "store/MailContacts.h"

namespace {

using contacttest::makeContact;

// Tests of the ContactManager singleton over the main.db that AddressBookTest::SetUp empties
// before each test.
class ContactManagerTest : public contacttest::AddressBookTest {
 protected:
  static ContactManager& manager() { return *ContactManager::getInstance(); }

  // name <email> of every stored contact, in row order.
  static std::vector<std::string> namesAndAddresses() {
    std::vector<std::string> out;
    for (const ContactRecord& c : stored()) out.push_back(c.display_name + " <" + c.email + ">");
    return out;
  }
};

// getInstance returns the same pointer on every call.
TEST_F(ContactManagerTest, OneInstance) { EXPECT_EQ(ContactManager::getInstance(), ContactManager::getInstance()); }

TEST_F(ContactManagerTest, SaveAndReadContactsAndGroups) {
  ContactRecord ann = makeContact("Ann", "ann@example.com");
  // saveContact returns 0 on success and writes the new positive id back into the record.
  EXPECT_EQ(manager().saveContact(ann), 0);
  EXPECT_GT(ann.id, 0);
  ContactRecord read;
  EXPECT_EQ(manager().getContactById(ann.id, read), 0);
  EXPECT_EQ(read.display_name, "Ann");

  ContactGroupRecord group;
  group.group_name = "Friends";
  EXPECT_EQ(manager().saveContactGroup(group), 0);
  // The id is above 1 because SetUp keeps group 1.
  EXPECT_GT(group.id, 1);
  ContactGroupRecord same;
  same.group_name = "friends";
  // ContactManager returns 1 when the name is already in use, compared without regard to letter
  // case. A duplicate is refused even when the group re-saved is the one holding the name.
  EXPECT_EQ(manager().saveContactGroup(same), 1);   // the name is taken, also in another letter case
  EXPECT_EQ(manager().saveContactGroup(group), 1);  // and by the group itself
  ContactGroupRecord readGroup;
  EXPECT_EQ(manager().getContactGroupById(group.id, readGroup), 0);
  EXPECT_EQ(readGroup.group_name, "Friends");
  std::vector<ContactGroupRecord> groups;
  EXPECT_EQ(manager().getContactGroupList(groups), 0);
  // The two groups are the kept group, listed first with Ann in it, and "Friends".
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].group_name, "所有联系人");
  ASSERT_EQ(groups[0].contacts.size(), 1u);
}

TEST_F(ContactManagerTest, ListingCleansDisplayNames) {
  struct Case {
    const char* stored;
    const char* listed;
  };
  // Listing strips quotes only at the ends of a name and keeps inner ones. For example,
  // "\"\"Word\"\"" lists as Word, and three quotes alone list as "".
  const std::vector<Case> cases = {
      {"\"\"Word\"\"", "Word"}, {"Mid\"dle", "Mid\"dle"}, {"\"\"\"", ""},     {"", ""},
      {"\"Quoted\"", "Quoted"}, {"Tail\"", "Tail"},       {"\"Head", "Head"},
  };
  for (const Case& c : cases) {
    ContactRecord contact = makeContact(c.stored, "");
    ASSERT_EQ(manager().saveContact(contact), 0);
  }
  std::vector<ContactRecord> listed;
  ASSERT_EQ(manager().getContactList(listed), 0);
  ASSERT_EQ(listed.size(), cases.size());
  // Contacts list in the order they were saved.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(listed[i].display_name, cases[i].listed) << cases[i].stored;
}

TEST_F(ContactManagerTest, AddressLocalPart) {
  // The local part is the text before the first '@', or the whole string when there is none.
  EXPECT_EQ(getAddressLocalPart("ann@example.com"), "ann");
  EXPECT_EQ(getAddressLocalPart("no-at-sign"), "no-at-sign");
  EXPECT_EQ(getAddressLocalPart("@example.com"), "");
  EXPECT_EQ(getAddressLocalPart("a@b@c"), "a");
}

TEST_F(ContactManagerTest, ContactListIsStoredAsOneAfterTheOther) {
  ContactRecord known = makeContact("Known", "known@example.com");
  ASSERT_EQ(manager().saveContact(known), 0);
  ContactRecord other = makeContact("Other", "other@example.com");
  ASSERT_EQ(manager().saveContact(other), 0);
  std::vector<ContactRecord> list = {
      makeContact("New 1", "new@example.com"),
      makeContact("Known again", "KNOWN@example.com", 5),
      makeContact("New 2", "New@Example.com"),
      makeContact("", ""),
      makeContact("", ""),
  };
  // A record naming an existing id updates it; its address then counts as stored.
  ContactRecord byId = makeContact("Other renamed", "renamed@example.com");
  byId.id = other.id;
  list.push_back(byId);
  list.push_back(makeContact("Renamed again", "renamed@example.com"));
  EXPECT_EQ(manager().saveContactList(list), 0);
  EXPECT_EQ(namesAndAddresses(),
            (std::vector<std::string>{"Known again <KNOWN@example.com>", "Renamed again <renamed@example.com>",
                                      "New 2 <New@Example.com>", " <>", " <>"}));
  EXPECT_EQ(stored()[0].group_id, 5);
  std::vector<ContactRecord> none;
  // An empty list is accepted and returns 0.
  EXPECT_EQ(manager().saveContactList(none), 0);
}

TEST_F(ContactManagerTest, MailRecipientsBecomeContacts) {
  ContactRecord known = makeContact("Known", "known@example.com", 3);
  ASSERT_EQ(manager().saveContact(known), 0);
  struct Case {
    const char* what;
    const char* to;
    const char* cc;
    const char* bcc;
    std::vector<std::string> added;  // in order, "name <address>"
  };
  // Recipients are added To, then Cc, then Bcc. A quoted name is taken without its quotes, and a
  // bare address takes its local part as the name. A repeated address keeps the first name seen.
  // Stored addresses are skipped, but only on an exact, case-sensitive match.
  const std::vector<Case> cases = {
      {"To, Cc and Bcc in order",
       "\"Ann A\" <ann@example.com>",
       "bob@example.com",
       "Cid <cid@example.com>",
       {"Ann A <ann@example.com>", "bob <bob@example.com>", "Cid <cid@example.com>"}},
      {"a repeated address keeps its first name",
       "Dan <dan@example.com>, Dan Two <dan@example.com>",
       "Daniel <dan@example.com>",
       "",
       {"Dan <dan@example.com>"}},
      {"letter case makes a new contact",
       "Known Upper <KNOWN@example.com>",
       "",
       "",
       {"Known Upper <KNOWN@example.com>"}},
      {"all known", "known@example.com", "Ann <ann@example.com>", "", {}},
      {"no recipients", "", "", "", {}},
      {"UTF-8 names", "张三 <zhang@example.cn>", "", "", {"张三 <zhang@example.cn>"}},
  };
  // All cases share one store, so each case's additions are appended to what the earlier cases
  // left.
  std::vector<std::string> expected = {"Known <known@example.com>"};
  for (const Case& c : cases) {
    MailRecord mail;
    mail.to = c.to;
    mail.cc = c.cc;
    mail.bcc = c.bcc;
    EXPECT_EQ(manager().addMailContacts(mail), 0) << c.what;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(namesAndAddresses(), expected) << c.what;
  }
  for (const ContactRecord& contact : stored()) {
    if (contact.id != known.id) {
      // New contacts from mail go to kAllContactsGroup, while the known contact keeps group 3.
      EXPECT_EQ(contact.group_id, ContactManager::kAllContactsGroup);
    }
  }
}

}  // namespace

namespace {

TEST_F(ContactManagerTest, TheStoreHandsSentMailToTheContactsOnceRegistered) {
  // Clearing the sink first makes the test independent of earlier registrations. The sink is
  // cleared again at the end so later tests start without one.
  registerMailContactsSink(nullptr);
  EXPECT_EQ(mailContactsSink(), nullptr);
  registerSentMailContacts();
  const std::shared_ptr<MailContactsSink> sink = mailContactsSink();
  ASSERT_NE(sink, nullptr);
  MailRecord mail;
  mail.to = "Neu <neu@example.com>";
  const std::size_t before = stored().size();
  // The registered sink must store mail recipients in the address book.
  sink->addMailContacts(mail);
  const std::vector<ContactRecord> after = stored();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().email, "neu@example.com");
  registerMailContactsSink(nullptr);
}

}  // namespace
