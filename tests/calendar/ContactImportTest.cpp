// vCard files into the address book and contacts out of it, against main.db.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ContactTestSupport.h"
#include "calendar/ContactManager.h"
#include "calendar/ContactVCard.h"
#include "database/CppSQLite3.h"
#include "runtime/StrUtil.h"
#include "support/TestSupport.h"

namespace {

using contacttest::describe;
using contacttest::fixture;

// A fixture for importing and exporting vCards through the store that AddressBookTest empties
// before each test. files_ holds the files a test makes itself.
class ContactImportTest : public contacttest::AddressBookTest {
 protected:
  // The error text of importing the file, or "" when it was read.
  static std::string importError(int group, const std::string& path) {
    // A failed import throws VCardImportError, and its text is returned. A success must also
    // return 0, yet "" is still returned when that check fails.
    try {
      EXPECT_EQ(importContactsFromVCard(group, path), 0);
      return "";
    } catch (const VCardImportError& error) {
      return error.what();
    }
  }

  // One describe() line per stored contact in listing order, so a vector comparison shows exactly
  // which field differs.
  static std::vector<std::string> describeStored() {
    std::vector<std::string> lines;
    for (const ContactRecord& contact : stored()) lines.push_back(describe(contact));
    return lines;
  }

  // Builds an expected record from the fields a card fills, leaving qq and wechat as makeContact
  // leaves them.
  static ContactRecord contact(int group, const char* name, const char* email, const char* tel, const char* remark,
                               const char* company = "", const char* depart = "", const char* title = "",
                               const char* website = "") {
    ContactRecord c = contacttest::makeContact(name, email, group);
    c.tel = tel;
    c.remark = remark;
    c.company = company;
    c.depart = depart;
    c.title = title;
    c.website = website;
    return c;
  }

  testsupport::TempDir files_;
};

TEST_F(ContactImportTest, FixturesGiveTheContactsOfTheirTable) {
  struct Case {
    const char* file;
    std::vector<ContactRecord> (*expected)(int group);
  };
  // Each case builds its expected contacts in the group created for its file, so the comparison
  // also checks that each file's cards land in that file's group.
  const std::vector<Case> cases = {
      {"phone21.vcf",
       [](int g) {
         return std::vector<ContactRecord>{
             contact(g, "欧阳小明", "ouyang@example.com", "13800138000",
                     "第一行\r\n第二行，很长很长的备注，手机会把它折成好几行"),
             contact(g, "王芳", "", "13700137000", "", "北京示例科技有限公司", "研发部", "工程师"),
             contact(g, "John Smith", "john.smith@example.com", "+1-202-555-0143", "", "", "", "",
                     "http://example.com/john")};
       }},
      {"oldphone_gbk.vcf",
       [](int g) {
         return std::vector<ContactRecord>{contact(g, "张三", "", "13912345678", "老同学", "某某公司", "销售部")};
       }},
      {"desktop30.vcf",
       [](int g) {
         return std::vector<ContactRecord>{
             contact(g, "Jane Doe", "jane.doe@example.org", "+1 555 0100",
                     "First line\nSecond line, with a comma; and C:\\temp", "Acme, Inc.", "Sales", "",
                     "https://example.org/jane"),
             contact(g, "Bob Lower", "bob@example.org", "", "Call at 10:30", "", "", "NightPorter")};
       }},
      // A phone's cards without FN take their name from N; "\:" reads as ":".
      {"phone30_no_fn.vcf",
       [](int g) {
         return std::vector<ContactRecord>{
             contact(g, "John Doe", "john.doe@example.com", "+1 555 0123", "", "", "", "", "https://example.com/john"),
             contact(g, "张伟", "", "13800001111", ""), contact(g, "Madonna", "", "", "Meeting at 10:30, room 4"),
             contact(g, "Dick Roe", "", "", "", "", "", "", "http://www.example.org/~richard/")};
       }},
      {"modern40.vcf",
       [](int g) {
         return std::vector<ContactRecord>{contact(g, "李娜", "li.na@example.cn", "+86-139-0000-1111",
                                                   "Likes tea, not coffee", "", "", "", "https://example.cn/~lina")};
       }},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // A fresh group per file, named after it.
    const int group = newGroup(c.file);
    EXPECT_EQ(importError(group, fixture(c.file)), "") << c.file;
    for (const ContactRecord& record : c.expected(group)) expected.push_back(describe(record));
  }
  // The check runs once, after all imports, so stored order must follow file order and card order
  // within each file.
  EXPECT_EQ(describeStored(), expected);
}

TEST_F(ContactImportTest, BadFilesAreRefusedWithTheirTextAndStoreNothing) {
  // A FIFO and a folder whose names end in .vcf must be refused as not regular files.
  ASSERT_EQ(::mkfifo((files_ / "pipe.vcf").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((files_ / "folder.vcf").c_str(), 0700), 0);
  const int huge = ::open((files_ / "huge.vcf").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(huge, 0);
  // The file is exactly one byte over kMaxVCardImportBytes, the smallest size that must be
  // refused.
  ASSERT_EQ(::ftruncate(huge, static_cast<off_t>(kMaxVCardImportBytes) + 1), 0);  // sparse: nothing is written
  ::close(huge);
  struct Case {
    std::string path;
    std::string text;
  };
  // Empty, binary, UTF-16, unclosed and missing files all get this one message, which carries the
  // path. notes.txt is refused by its name alone, with a message that has no path.
  const auto empty = [](const std::string& path) { return "导入的VCard文件:" + path + ",属性为空\n"; };
  const std::vector<Case> cases = {
      {fixture("empty.vcf"), empty(fixture("empty.vcf"))},
      {fixture("binary.vcf"), empty(fixture("binary.vcf"))},
      {fixture("utf16.vcf"), empty(fixture("utf16.vcf"))},
      {fixture("unclosed.vcf"), empty(fixture("unclosed.vcf"))},
      {files_ / "missing.vcf", empty(files_ / "missing.vcf")},
      {fixture("notes.txt"), "导入的文件,不是VCard文件!"},
      {files_ / "pipe.vcf", "导入的VCard文件:" + (files_ / "pipe.vcf") + ",不是普通文件\n"},
      {files_ / "folder.vcf", "导入的VCard文件:" + (files_ / "folder.vcf") + ",不是普通文件\n"},
      {files_ / "huge.vcf", "导入的VCard文件:" + (files_ / "huge.vcf") + ",文件超过128MB\n"},
  };
  // Every case imports into group 1, and the store must still be empty after all of them.
  for (const Case& c : cases) EXPECT_EQ(importError(1, c.path), c.text) << c.path;
  EXPECT_TRUE(stored().empty());
}

// The text of notes.txt is refused under its own name but is read as a card once it is copied to
// these names. An upper-case extension passes, and so does a ".vcf" that is not at the end of the
// name.
TEST_F(ContactImportTest, ExtensionTestIgnoresLetterCaseAndPosition) {
  const std::string text = testsupport::readFile(fixture("notes.txt"));
  for (const char* name : {"PHONE.VCF", "cards.vcf.txt"}) {
    testsupport::writeFile(files_ / name, text);
    EXPECT_EQ(importError(1, files_ / name), "") << name;
  }
  // Two imports of the same text leave one contact, so the second import merged into the first.
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(ContactImportTest, AddressesMergeAndContactsWithoutOneStaySeparate) {
  ContactRecord known = contacttest::makeContact("Old", "Known@Example.com");
  ASSERT_EQ(ContactManager::getInstance()->saveContact(known), 0);
  const int group = newGroup("imported");
  testsupport::writeFile(files_ / "merge.vcf",
                         "BEGIN:VCARD\r\nFN:First\r\nEMAIL:dup@example.com\r\nEND:VCARD\r\n"
                         "BEGIN:VCARD\r\nFN:No address 1\r\nEND:VCARD\r\n"
                         "BEGIN:VCARD\r\nFN:Second\r\nEMAIL:DUP@example.com\r\nEND:VCARD\r\n"
                         "BEGIN:VCARD\r\nFN:No address 2\r\nEND:VCARD\r\n"
                         "BEGIN:VCARD\r\nFN:New Name\r\nEMAIL:known@example.com\r\nEND:VCARD\r\n");
  EXPECT_EQ(importError(group, files_ / "merge.vcf"), "");
  const std::vector<ContactRecord> contacts = stored();
  ASSERT_EQ(contacts.size(), 4u);
  // The existing row stays first, so a merge updates a row in place rather than adding a new one.
  EXPECT_EQ(contacts[0].id, known.id);
  EXPECT_EQ(contacts[0].display_name, "New Name");
  EXPECT_EQ(contacts[0].group_id, group);
  EXPECT_EQ(contacts[1].display_name, "Second");
  EXPECT_EQ(contacts[1].email, "DUP@example.com");
  EXPECT_EQ(contacts[2].display_name, "No address 1");
  EXPECT_EQ(contacts[3].display_name, "No address 2");
  // The same file again changes nothing but adds the contacts without an address once more.
  EXPECT_EQ(importError(group, files_ / "merge.vcf"), "");
  // A second import of the same file matches the three addressed cards and adds only the two
  // without an address: 4 + 2 = 6.
  EXPECT_EQ(stored().size(), 6u);
}

TEST_F(ContactImportTest, AFailedStoreLeavesNothingOfTheFile) {
  {
    // A separate connection to the same main.db, found relative to the working folder that SetUp
    // chose, installs a trigger that aborts the insert of the third card.
    CppSQLite3DB raw(60000);
    raw.open("data/main.db");
    raw.execDML(
        "CREATE TRIGGER refuse AFTER INSERT ON t_contact WHEN NEW.display_name = 'Poison' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    raw.close();
  }
  testsupport::writeFile(files_ / "poison.vcf",
                         "BEGIN:VCARD\r\nFN:Fine 1\r\nEMAIL:f1@example.com\r\nEND:VCARD\r\n"
                         "BEGIN:VCARD\r\nFN:Fine 2\r\nEND:VCARD\r\n"
                         "BEGIN:VCARD\r\nFN:Poison\r\nEND:VCARD\r\n");
  // The failure on the third card must also undo the first two, so a file is stored whole or not
  // at all.
  EXPECT_EQ(importError(1, files_ / "poison.vcf"), "保存联系人失败");
  EXPECT_TRUE(stored().empty());
  CppSQLite3DB raw(60000);
  raw.open("data/main.db");
  // Once the trigger is dropped, the same file imports all three cards.
  raw.execDML("DROP TRIGGER refuse;");
  raw.close();
  EXPECT_EQ(importError(1, files_ / "poison.vcf"), "");
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(ContactImportTest, ExportWritesTheStoredContactAndReportsAFileItCannotWrite) {
  ContactRecord contact = contacttest::makeContact("欧阳 小明", "xm@example.cn");
  contact.remark = "第一行\n第二行: 10:30";
  contact.company = "A;B";
  contact.depart = "部";
  ASSERT_EQ(ContactManager::getInstance()->saveContact(contact), 0);
  const std::string path = files_ / "out.vcf";
  EXPECT_EQ(exportContactsToVCard(contact.id, StrUtil::utf8ToWide(path)), 0);
  // stat only shows that the export created the file.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);

  const int group = newGroup("round trip");
  // Before the re-import the store holds just the one contact, so any merge can only touch it.
  ASSERT_EQ(contacttest::AddressBookTest::stored().size(), 1u);
  ::unlink(path.c_str());
  ContactRecord other = contact;
  // The file is removed first, so the import reads this export's output only.
  ASSERT_EQ(exportContactsToVCard(contact.id, StrUtil::utf8ToWide(path)), 0);
  // Importing it elsewhere merges by address: the one contact moves, unchanged.
  EXPECT_EQ(importError(group, path), "");
  const std::vector<ContactRecord> contacts = stored();
  ASSERT_EQ(contacts.size(), 1u);
  // The import moved the contact into the new group, and every other field must survive the round
  // trip, including the line break, the colons and the semicolon.
  other.group_id = group;
  EXPECT_EQ(describe(contacts[0]), describe(other));

  // A path inside a folder that does not exist cannot be written, and the export returns -1.
  EXPECT_EQ(exportContactsToVCard(contact.id, StrUtil::utf8ToWide(files_ / "no/such/folder/x.vcf")), -1);
  // A contact that does not exist gives a card of empty values.
  EXPECT_EQ(exportContactsToVCard(999999, StrUtil::utf8ToWide(files_ / "none.vcf")), 0);
  // The exact card for a missing id: VERSION 2.1, the fields in this order with empty values, and
  // CRLF line ends.
  EXPECT_EQ(testsupport::readFile(files_ / "none.vcf"),
            "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:\r\nEMAIL;PREF;INTERNET:\r\nTEL;CELL;VOICE:\r\nNOTE:\r\nORG:\r\n"
            "TITLE:\r\nX-QQ:\r\nX-WECHAT:\r\nURL:\r\nEND:VCARD\r\n");
}

}  // namespace
