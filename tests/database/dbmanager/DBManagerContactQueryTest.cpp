// Contact, group, tag, system-setting, lock and IMAP-task queries.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "DBManagerTestSupport.h"

namespace {

using dbtest::scalarInt;
using dbtest::scalarText;

class ContactQueryTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    openCurrent();
  }
  DBManager& db() { return *db_; }

  // Group 1 is the group of all contacts, and it is the default.
  ContactRecord contact(const std::string& name, const std::string& email, int group = 1) {
    ContactRecord c;
    c.display_name = name;
    c.email = email;
    c.group_id = group;
    return c;
  }
  // Reads the group straight from the table, bypassing DBManager.
  int groupOf(int contactId) {
    return scalarInt(*raw(), "SELECT group_id FROM t_contact WHERE id = " + std::to_string(contactId) + ";");
  }
};

TEST_F(ContactQueryTest, ContactsMergeByAddressIgnoringCase) {
  ContactRecord bob = contact("Bob", "bob@example.com");
  EXPECT_EQ(db().saveContact(bob), 1);
  EXPECT_EQ(bob.id, 1);
  ContactRecord again = contact("Bobby", "BOB@Example.com");
  // Saving an address that exists, in any case, updates that contact's name and writes its id back
  // into the record.
  EXPECT_EQ(db().saveContact(again), 1);
  EXPECT_EQ(again.id, 1);
  EXPECT_EQ(scalarInt(*raw(), "SELECT count(*) FROM t_contact;"), 1);
  EXPECT_EQ(scalarText(*raw(), "SELECT display_name FROM t_contact;"), "Bobby");

  // A record that names another id still updates the contact with its address.
  ContactRecord c2 = contact("Carol", "carol@example.com");
  ContactRecord c3 = contact("Dan", "dan@example.com");
  db().saveContact(c2);
  db().saveContact(c3);
  ContactRecord stray = contact("Dan again", "dan@example.com");
  // The record names c2's id but carries Dan's address. The address wins: Dan's row is updated,
  // the record's id becomes c3's, and Carol is untouched.
  stray.id = c2.id;
  EXPECT_EQ(db().saveContact(stray), 1);
  EXPECT_EQ(stray.id, c3.id);
  ContactRecord reread;
  db().getContactById(c2.id, reread);
  EXPECT_EQ(reread.display_name, "Carol");
}

TEST_F(ContactQueryTest, ContactsWithoutAddressStaySeparate) {
  ContactRecord first = contact("Phone only", "");
  first.tel = "123";
  ContactRecord second = contact("Other phone", "");
  EXPECT_EQ(db().saveContact(first), 1);
  // An empty address never matches another contact, so both are inserted.
  EXPECT_EQ(db().saveContact(second), 1);
  EXPECT_NE(first.id, second.id);
  std::vector<ContactRecord> all;
  EXPECT_EQ(db().getContactList(all), 1);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].tel, "123");
}

TEST_F(ContactQueryTest, BatchInsertsWithoutMerging) {
  EXPECT_EQ(db().saveContactBatch({}), 0);
  // A batch inserts every record, even two with the same address. The address map keeps the first
  // row's id for that address.
  EXPECT_EQ(db().saveContactBatch({contact("A", "a@x"), contact("A2", "a@x"), contact("B", "b@x")}), 1);
  std::map<std::string, int> emails;
  EXPECT_EQ(db().getContactEmail(emails), 1);
  EXPECT_EQ(emails.size(), 2u);
  EXPECT_EQ(emails["a@x"], 1);  // the first row of a shared address
  EXPECT_EQ(db().deleteContact(1), 1);
  // Deleting a contact that is already gone answers 0.
  EXPECT_EQ(db().deleteContact(1), 0);
}

TEST_F(ContactQueryTest, GroupNamesAreUnique) {
  ContactGroupRecord friends;
  friends.group_name = "Friends";
  EXPECT_EQ(db().saveContactGroup(friends), 1);
  // Group ids start at 2, after the group of all.
  EXPECT_EQ(friends.id, 2);
  ContactGroupRecord clash;
  clash.group_name = "FRIENDS";
  // A name taken, ignoring case, is answered 2 and leaves the id at 0. Saving a group with its own
  // unchanged name counts as taken too.
  EXPECT_EQ(db().saveContactGroup(clash), 2);
  EXPECT_EQ(clash.id, 0);
  EXPECT_EQ(db().saveContactGroup(friends), 2);  // its own unchanged name
  friends.group_name = "Old friends";
  friends.pwd = "x";
  EXPECT_EQ(db().saveContactGroup(friends), 1);
  ContactGroupRecord reread;
  EXPECT_EQ(db().getContactGroupById(friends.id, reread), 1);
  EXPECT_EQ(reread.group_name, "Old friends");
  EXPECT_TRUE(reread.contacts.empty());
}

TEST_F(ContactQueryTest, DeletingAGroupTakesItsContactsButNeverTheGroupOfAll) {
  ContactGroupRecord work;
  work.group_name = "Work";
  db().saveContactGroup(work);
  ContactRecord inWork = contact("W", "w@x", work.id);
  ContactRecord inAll = contact("A", "a@x");
  db().saveContact(inWork);
  db().saveContact(inAll);
  // Deleting a group also deletes its contacts. The group of all is refused with -1, and nothing
  // is removed.
  EXPECT_EQ(db().deleteContactGroup(work.id), 1);
  EXPECT_EQ(scalarInt(*raw(), "SELECT count(*) FROM t_contact;"), 1);
  EXPECT_EQ(db().deleteContactGroup(1), -1);
  EXPECT_EQ(scalarInt(*raw(), "SELECT count(*) FROM t_contact_group WHERE id = 1;"), 1);
  EXPECT_EQ(scalarInt(*raw(), "SELECT count(*) FROM t_contact;"), 1);
}

TEST_F(ContactQueryTest, RemoveContactMovesMembers) {
  for (int g = 2; g <= 5; ++g) {
    ContactGroupRecord group;
    group.group_name = "g" + std::to_string(g);
    db().saveContactGroup(group);
  }
  std::vector<int> ids;
  for (int i = 1; i <= 9; ++i) {
    // Contacts 1 to 7 start in group 5, and contacts 8 and 9 in group 3.
    ContactRecord c = contact("c" + std::to_string(i), "c" + std::to_string(i) + "@x", i <= 7 ? 5 : 3);
    db().saveContact(c);
    ids.push_back(c.id);
  }
  // The listed ids become group 5's only members. Its former members fall back to group 1.
  EXPECT_EQ(db().removeContact(5, {8, 9}, "many"), 0);
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(groupOf(i), 1) << i;
  EXPECT_EQ(groupOf(8), 5);
  EXPECT_EQ(groupOf(9), 5);
  // Contact 1 moves from group 1 to group 4. Group 5 keeps contacts 8 and 9.
  EXPECT_EQ(db().removeContact(4, {1}, "one"), 0);
  EXPECT_EQ(groupOf(1), 4);
  EXPECT_EQ(groupOf(8), 5);

  std::vector<ContactGroupRecord> groups;
  EXPECT_EQ(db().getContactGroupList(groups), 1);
  ASSERT_EQ(groups.size(), 5u);
  // The group of all holds contacts 2 to 7 (six contacts). Group 5, the fifth in the list, holds 8
  // and 9.
  EXPECT_EQ(groups[0].contacts.size(), 6u);
  EXPECT_EQ(groups[4].contacts.size(), 2u);
  EXPECT_EQ(groups[4].contacts[0].display_name, "c8");
}

TEST_F(ContactQueryTest, ContactSearchIsLiteral) {
  for (const auto& c : {contact("Ann_Lee", "ann@x"), contact("AnnXLee", "annx@x"), contact("张三", "zhang@x")}) {
    ContactRecord copy = c;
    db().saveContact(copy);
  }
  struct Case {
    const char* text;
    std::size_t count;
  };
  // The search is literal but ignores case. "n_L" finds only Ann_Lee, because the underscore is
  // not a wildcard, "%" finds nothing, and "ANN" finds both Ann names. Single non-ASCII characters
  // match too.
  for (const Case& c : {Case{"n_L", 1}, Case{"ANN", 2}, Case{"张", 1}, Case{"%", 0}, Case{"' OR 1=1 --", 0}}) {
    std::vector<ContactRecord> found;
    EXPECT_EQ(db().searchContact(c.text, found), 1);
    EXPECT_EQ(found.size(), c.count) << c.text;
  }
}

TEST_F(ContactQueryTest, TagsRoundTrip) {
  std::vector<TagRecord> tags{TagRecord(9, "stale", "")};
  // queryTags replaces the vector's contents: the stale tag is gone and the three built-in tags
  // come back.
  EXPECT_EQ(db().queryTags(tags), 1);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].name, "重要");
  EXPECT_EQ(db().addTag(TagRecord(0, "new", "rgba(0, 0, 0, 1)")), 4);
  TagRecord changed(4, "newer", "blue");
  changed.shortcut = "Ctrl+4";
  EXPECT_EQ(db().updateTag(changed), 1);
  EXPECT_EQ(db().deleteTag(2), 1);
  EXPECT_EQ(db().queryTags(tags), 1);
  ASSERT_EQ(tags.size(), 3u);
  // After tag 2 is deleted, the third entry is the new tag 4, so tags come back in id order.
  EXPECT_EQ(tags[2].shortcut, "Ctrl+4");
}

TEST_F(ContactQueryTest, SystemSettings) {
  EXPECT_EQ(db().isEnabledSpamFilter(), 0);
  EXPECT_EQ(db().getSpamFilterThreshold(), 0);
  EXPECT_EQ(db().setEnabledSpamFilter(1), 0);
  // The value is stored as given, not as a flag, and repeated sets update the one row under
  // "spam_filter".
  EXPECT_EQ(db().setEnabledSpamFilter(7), 0);
  EXPECT_EQ(db().isEnabledSpamFilter(), 7);
  EXPECT_EQ(scalarInt(*raw(), "SELECT count(*) FROM t_sys WHERE \"key\" = 'spam_filter';"), 1);
  raw()->execDML("INSERT INTO t_sys VALUES ('spam_filter_threshold', 'abc');");
  // A threshold that is not a number reads as 0.
  EXPECT_EQ(db().getSpamFilterThreshold(), 0);
}

TEST_F(ContactQueryTest, ScreenLock) {
  EXPECT_FALSE(db().hasScreenLock());
  // validScreenLock answers 0 for a match and 1 otherwise. Without a lock, even the empty text
  // does not match.
  EXPECT_EQ(db().validScreenLock(""), 1);
  EXPECT_EQ(db().validScreenLock("abc"), 1);
  EXPECT_EQ(db().setScreenLock("Q2lwaGVy"), 0);
  EXPECT_TRUE(db().hasScreenLock());
  EXPECT_EQ(db().validScreenLock("Q2lwaGVy"), 0);
  EXPECT_EQ(db().validScreenLock("q2lwaGVy"), 1);
  EXPECT_EQ(db().validScreenLock("' OR '1'='1"), 1);
  // Setting an empty lock keeps the row but makes hasScreenLock false, and only the empty text
  // matches it.
  EXPECT_EQ(db().setScreenLock(""), 0);
  EXPECT_FALSE(db().hasScreenLock());
  EXPECT_EQ(db().validScreenLock(""), 0);
  EXPECT_EQ(scalarInt(*raw(), "SELECT count(*) FROM t_sys WHERE \"key\" = 'screen_lock';"), 1);
}

TEST_F(ContactQueryTest, FolderAndGroupLocksMatchByteForByte) {
  db().addFolder(2, "INBOX", "INBOX", nullptr, 16, "");
  struct Case {
    const char* stored;  // null: never set
    const char* given;
    int expected;
  };
  // A NULL lock never matches, not even the empty text. A stored lock matches only the identical
  // bytes: no case folding, no prefix and no trimming.
  const Case cases[] = {{nullptr, "", 1},     {nullptr, "x", 1},  {"", "", 0},      {"", "x", 1},
                        {"AbC=", "AbC=", 0}, {"AbC=", "abc=", 1}, {"AbC=", "AbC", 1}, {"AbC=", "AbC= ", 1}};
  for (const Case& c : cases) {
    // Both lock columns are reset before each case, so one case's lock cannot carry into the next.
    raw()->execDML("UPDATE t_folder SET pwd = NULL; UPDATE t_contact_group SET pwd = NULL;");
    if (c.stored != nullptr) {
      EXPECT_EQ(db().setFolderLock(1, c.stored), 0);
      EXPECT_EQ(db().setABookGroupLock(1, c.stored), 0);
    }
    EXPECT_EQ(db().validFolderLock(1, c.given), c.expected) << (c.stored ? c.stored : "NULL") << " / " << c.given;
    EXPECT_EQ(db().validABookGroupLock(1, c.given), c.expected) << (c.stored ? c.stored : "NULL") << " / " << c.given;
  }
  // A folder that does not exist never matches.
  EXPECT_EQ(db().validFolderLock(99, ""), 1);
}

TEST_F(ContactQueryTest, ImapTasksComeBackByPriorityAndSurviveAReopen) {
  const int priorities[] = {20, 50, 20};
  std::vector<int> ids;
  for (int p : priorities) {
    ImapTaskRecord task;
    task.priority = p;
    task.task_type = 3;
    task.account_id = 2;
    task.folder_id = 1;
    task.email_id = 10 + p;
    task.uid = 4000000;
    EXPECT_EQ(db().addImapTask(task), 1);
    EXPECT_GT(task.id, 0);
    ids.push_back(task.id);
  }
  // Reopening shows that the tasks were stored in the file, not kept in memory.
  open();  // a new start
  std::list<ImapTaskRecord*> tasks;
  EXPECT_EQ(db().getAllImapTask(2, tasks), 0);
  const std::vector<ImapTaskRecord*> loaded(tasks.begin(), tasks.end());
  ASSERT_EQ(loaded.size(), 3u);
  // Tasks come back by priority, highest first, and by id within equal priority. The 50 comes
  // first, then the two 20s in insertion order.
  EXPECT_EQ(loaded[0]->priority, 50);
  EXPECT_EQ(loaded[1]->id, ids[0]);
  EXPECT_EQ(loaded[2]->id, ids[2]);
  EXPECT_EQ(loaded[0]->uid, 4000000);
  EXPECT_EQ(loaded[0]->task_type, 3);
  for (ImapTaskRecord* t : tasks) delete t;
  // Deleting id 0, which no task has, still answers 0.
  EXPECT_EQ(db().deleteImapTask(0), 0);
  EXPECT_EQ(db().deleteImapTask(ids[1]), 0);
  // The list still holds three freed pointers here. A size of 2 shows that getAllImapTask empties
  // the list before filling it.
  EXPECT_EQ(db().getAllImapTask(2, tasks), 0);
  EXPECT_EQ(tasks.size(), 2u);
  for (ImapTaskRecord* t : tasks) delete t;
  EXPECT_EQ(db().getAllImapTask(3, tasks), 0);
  EXPECT_TRUE(tasks.empty());
}

}  // namespace
