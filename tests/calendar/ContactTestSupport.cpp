/*
 * Shared set-up for the contact tests: one working folder per process, holding an empty DEBUG_DB
 * file and a data/ folder. SetUp changes into that folder, points the user path at data, runs the
 * database version check, and deletes every contact and every group except id 1, so each test
 * starts with an empty address book. stored and newGroup go straight to DBManager, whose list and
 * group calls here return 1 on success. makeContact and describe build records and print them for
 * comparisons.
 */
#include "ContactTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include "database/DBManager.h"
#include "runtime/UserPath.h"
#include "support/TestSupport.h"

namespace contacttest {

std::string fixture(const std::string& name) { return testsupport::sourceDir() + "/tests/calendar/vcards/" + name; }

const std::string& AddressBookTest::workDir() {
  // One folder for the process: main.db stays open in it for the process's life.
  static testsupport::TempDir* dir = [] {
    auto* made = new testsupport::TempDir();
    testsupport::writeFile(*made / "DEBUG_DB", "");
    ::mkdir((*made / "data").c_str(), 0700);
    return made;
  }();
  return dir->path();
}

void AddressBookTest::SetUp() {
  ASSERT_EQ(::chdir(workDir().c_str()), 0);
  // This follows the chdir, because "data" is a relative path.
  assign_user_path("data");
  DBManager& db = *DBManager::getInstance();
  db.VersionCheck();
  std::vector<ContactRecord> contacts;
  ASSERT_EQ(db.getContactList(contacts), 1);
  for (const ContactRecord& contact : contacts) db.deleteContact(contact.id);
  std::vector<ContactGroupRecord> groups;
  ASSERT_EQ(db.getContactGroupList(groups), 1);
  for (const ContactGroupRecord& group : groups) {
    // Group 1 is kept, so group ids made in tests start above it.
    if (group.id != 1) db.deleteContactGroup(group.id);
  }
}

std::vector<ContactRecord> AddressBookTest::stored() {
  std::vector<ContactRecord> contacts;
  DBManager::getInstance()->getContactList(contacts);
  return contacts;
}

int AddressBookTest::newGroup(const std::string& name) {
  ContactGroupRecord group;
  group.group_name = name;
  // DBManager's saveContactGroup returns 1 on success, unlike ContactManager's 0.
  EXPECT_EQ(DBManager::getInstance()->saveContactGroup(group), 1);
  return group.id;
}

ContactRecord makeContact(const std::string& name, const std::string& email, int group) {
  ContactRecord contact;
  contact.display_name = name;
  contact.email = email;
  contact.group_id = group;
  return contact;
}

std::string describe(const ContactRecord& c) {
  return "group=" + std::to_string(c.group_id) + " name=[" + c.display_name + "] email=[" + c.email + "] tel=[" +
         c.tel + "] remark=[" + c.remark + "] company=[" + c.company + "] depart=[" + c.depart + "] title=[" + c.title +
         "] website=[" + c.website + "] qq=[" + c.qq + "] wechat=[" + c.wechat + "]";
}

}  // namespace contacttest
