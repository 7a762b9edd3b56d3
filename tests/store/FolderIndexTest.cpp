// Index load, look-ups, re-keying, flag sync and listing of one folder.
#include <cstdio>

#include "StoreTestSupport.h"
#include "runtime/FileUtil.h"

namespace {

using storetest::StoreTest;

// Looks up the folder row by account and name. The look-up's result code is not checked, so a name
// with no row gives back whatever the record holds afterwards.
FolderRecord storedFolder(DBManager& db, int accountId, const std::string& name) {
  FolderRecord folder;
  db.getFolderByName(accountId, name, folder);
  return folder;
}

// Writes counts into the stored row before start() so that a test can tell whether loading the
// index recomputes them. Here only the row changes; the mails stay as they are.
void setCounts(DBManager& db, int accountId, const std::string& name, int total, int unread) {
  FolderRecord folder = storedFolder(db, accountId, name);
  folder.totalcount = total;
  folder.unreadcount = unread;
  db.updateFolder(folder);
}

// Reduces mails to their ids so that a whole listing can be compared with expected ids in one
// assertion.
std::vector<int> ids(const std::vector<CFolder::MailPtr>& mails) {
  std::vector<int> out;
  for (const auto& mail : mails) out.push_back(mail->id());
  return out;
}

class FolderIndexTest : public StoreTest {
 protected:
  // The folder object of a started manager, its index loaded.
  CFolderManager::FolderPtr loaded(AccountManager& manager, int accountId, int folderId) {
    // folder() may give null. EXPECT_TRUE records that failure without returning early, and the
    // null check skips the wait. waitFolderInit() blocks until the index load has ended, so the
    // look-ups and counts that follow see a loaded index.
    CFolderManager::FolderPtr folder = manager.folderManagerOf(accountId)->folder(folderId);
    EXPECT_TRUE(folder);
    if (folder) folder->waitFolderInit();
    return folder;
  }
};

// One case of the purge test: the account's income server (2 is named Imap and 1 Pop3 in the
// instance names), the folder's name and flag, and whether the parsed mail is expected gone.
struct PurgeCase {
  int incomeServer;
  std::string folderName;
  int flag;
  bool purged;
};

class ParsedMailPurgeTest : public FolderIndexTest, public ::testing::WithParamInterface<PurgeCase> {};

// A mail stored with state 3 and a file must lose its object, its file and its row, with the
// folder counts lowered. Only the Pop3 folder with flag 32 keeps all three.
TEST_P(ParsedMailPurgeTest, ParsedMailWithoutFileGoesWhereTheServerCanResendIt) {
  const PurgeCase& c = GetParam();
  const int account = addAccount("user@example.com", c.incomeServer);
  const int folder = addFolder(account, c.folderName, c.flag);
  const std::string file = work() / "parsed.eml";
  testsupport::writeFile(file, "half");
  addMail(account, folder, "1", 4, 1);
  // The arguments after the uid are the state, the read mark, the date, the flag and the mail's
  // file.
  const int parsed = addMail(account, folder, "2", 3, 0, "2024-01-01 10:00:00", 0, file);
  addMail(account, folder, "3", 1, 0);
  // The counts 3 and 2 match the mails as stored: mail 1 is read, and mails 2 and 3 are unread.
  // Any change in the counts therefore comes from the purge alone.
  setCounts(db(), account, c.folderName, 3, 2);

  AccountManager& manager = start();
  CFolderManager::FolderPtr object = loaded(manager, account, folder);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->getMailById(parsed) == nullptr, c.purged);
  EXPECT_EQ(FileUtil::fileExists(file), !c.purged);
  MailRecord row;
  db().queryMailByID(parsed, row, false);
  EXPECT_EQ(row.id == 0, c.purged);
  const FolderRecord stored = storedFolder(db(), account, c.folderName);
  // When the mail is purged, unread mail 2 goes, so the total drops from 3 to 2 and the unread
  // count from 2 to 1.
  EXPECT_EQ(stored.totalcount, c.purged ? 2 : 3);
  EXPECT_EQ(stored.unreadcount, c.purged ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Folders, ParsedMailPurgeTest,
                         ::testing::Values(PurgeCase{2, "INBOX", 16, true}, PurgeCase{2, "Work", 0, true},
                                           PurgeCase{1, "inbox", 16, true}, PurgeCase{1, "sentbox", 32, false}),
                         [](const auto& info) {
                           // gtest instance names must be alphanumeric, so this gives, for
                           // example, "ImapINBOX" or "Pop3sentbox".
                           return (info.param.incomeServer == 2 ? "Imap" : "Pop3") + info.param.folderName;
                         });

TEST_F(FolderIndexTest, CountsAreCorrectedAndTombstonesIndexedButNeitherCountedNorListed) {
  const int account = addAccount("user@example.com", 2);
  const int folder = addFolder(account, "Work");
  std::vector<int> mails;
  // Mails 1 to 3 are stored read and mails 4 and 5 unread, so the correct counts are 5 and 2.
  for (int i = 0; i < 5; ++i) mails.push_back(addMail(account, folder, std::to_string(i + 1), 4, i < 3 ? 1 : 0));
  // A state-5 mail with flag 8, which the tests treat as a tombstone.
  const int tombstone = addMail(account, folder, "9", 5, 0, "2024-01-01 10:00:00", 8);
  // Writes the wrong counts 7 and 4. The load must bring both the row and the in-memory info back
  // to 5 and 2.
  setCounts(db(), account, "Work", 7, 4);

  AccountManager& manager = start();
  CFolderManager::FolderPtr object = loaded(manager, account, folder);
  const FolderRecord stored = storedFolder(db(), account, "Work");
  EXPECT_EQ(stored.totalcount, 5);
  EXPECT_EQ(stored.unreadcount, 2);
  EXPECT_EQ(object->folderInfo().totalcount, 5);
  ASSERT_TRUE(object->getMailById(tombstone));
  EXPECT_EQ(object->getMailById(tombstone)->state(), 5);
  // mailCount() includes the tombstone (5 + 1 = 6), while listMail() leaves it out.
  EXPECT_EQ(object->mailCount(), 6);
  const auto page = object->listMail(100, 0);
  EXPECT_EQ(page.size(), 5u);
  for (const auto& mail : page) EXPECT_NE(mail->id(), tombstone);

  // Removing a tombstone leaves the counts; removing an unread mail lowers both.
  object->removeMailObject(tombstone, object->getMailById(tombstone), "9", "9");
  EXPECT_EQ(object->folderInfo().totalcount, 5);
  // Mail 5 is unread, so the total goes from 5 to 4 and the unread count from 2 to 1. The new
  // total is written to the row as well.
  object->removeMailObject(mails[4], object->getMailById(mails[4]), "5", "5");
  EXPECT_EQ(object->folderInfo().totalcount, 4);
  EXPECT_EQ(object->folderInfo().unreadcount, 1);
  EXPECT_EQ(storedFolder(db(), account, "Work").totalcount, 4);
}

// Only the mail in the flag-16 folder has its record in memory after the load. The mail in the
// other folder has none.
TEST_F(FolderIndexTest, InboxRecordsLoadWithTheIndex) {
  const int account = addAccount("user@example.com", 2);
  const int inbox = addFolder(account, "INBOX", 16);
  const int work = addFolder(account, "Work", 0);
  const int inInbox = addMail(account, inbox, "1");
  const int inWork = addMail(account, work, "2");
  AccountManager& manager = start();
  EXPECT_TRUE(loaded(manager, account, inbox)->getMailById(inInbox)->hasRecord());
  EXPECT_FALSE(loaded(manager, account, work)->getMailById(inWork)->hasRecord());
}

// One page request: the maximum number of mails, the offset of the first one, and the mail numbers
// expected back.
struct PageCase {
  unsigned max;
  int start;
  std::vector<int> expected;  // mail numbers 1..50, newest first
};

// Counts down from `from` to `downTo`, both included, leaving out `skip`. The default of 0 leaves
// out nothing, because mail numbers start at 1. For example, range(50, 30, 45) gives 50..46 and
// then 44..30, which is 20 numbers.
std::vector<int> range(int from, int downTo, int skip = 0) {
  std::vector<int> out;
  for (int i = from; i >= downTo; --i) {
    if (i != skip) out.push_back(i);
  }
  return out;
}

class PagingTest : public FolderIndexTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PagingTest, PagesCountListedMails) {
  const int account = addAccount("user@example.com", 2);
  const int folder = addFolder(account, "Work");
  // Index n holds the id of mail n; index 0 stays unused.
  std::vector<int> byNumber(51);
  for (int n = 1; n <= 50; ++n) {
    char date[32];
    // The minute is the mail number, so a higher number is a newer mail.
    std::snprintf(date, sizeof date, "2024-01-01 10:%02d:00", n);
    // Mail 45 is a tombstone: kept until the next start, never listed.
    byNumber[n] = addMail(account, folder, std::to_string(n), n == 45 ? 5 : 4, 0, date, n == 45 ? 8 : 0);
  }
  AccountManager& manager = start();
  CFolderManager::FolderPtr object = loaded(manager, account, folder);
  std::vector<int> expected;
  // Turns the expected mail numbers into the ids the store gave them.
  for (int n : GetParam().expected) expected.push_back(byNumber[n]);
  EXPECT_EQ(ids(object->listMail(GetParam().max, GetParam().start)), expected);
}

// The offset counts listed mails only. The first page skips 45 and still holds 20 mails (50..30),
// so offset 20 starts at 29, and offset 40 leaves the last 9 of the 49 listed mails. A maximum of
// 0 still yields one mail.
INSTANTIATE_TEST_SUITE_P(Pages, PagingTest,
                         ::testing::Values(PageCase{20, 0, range(50, 30, 45)},     // the tombstone inside page 1
                                           PageCase{20, 20, range(29, 10)},        // no mail repeated
                                           PageCase{20, 40, range(9, 1)},          // the last 9 of 49 listed
                                           PageCase{20, 49, {}},                   // past the end
                                           PageCase{0, 0, {50}},                   // at least one
                                           PageCase{4294967295u, 0, range(50, 1, 45)}),
                         [](const auto& info) {
                           // The largest unsigned maximum is named "All", and the others are named
                           // like "Max20Start0".
                           const unsigned max = info.param.max;
                           return (max == 4294967295u ? std::string("All") : "Max" + std::to_string(max)) + "Start" +
                                  std::to_string(info.param.start);
                         });

TEST_F(FolderIndexTest, ReKeyingByUidAndClientId) {
  const int account = addAccount("user@example.com", 2);
  const int folder = addFolder(account, "Work");
  const int lost = addMail(account, folder, "100");
  const int sent = addMail(account, folder, "S1734000000000000001");
  AccountManager& manager = start();
  CFolderManager::FolderPtr object = loaded(manager, account, folder);

  // Re-keying returns 1 when the old uid is indexed and 0 when it is not. After the first call,
  // uid "100" is gone, so the second call gives 0. The new uid also reaches the row.
  EXPECT_EQ(object->updateMailHandle("100", "200"), 1);
  EXPECT_EQ(object->getMailHandle("200")->id(), lost);
  EXPECT_EQ(object->getMailHandle("100"), nullptr);
  EXPECT_EQ(object->updateMailHandle("100", "300"), 0);
  MailRecord row;
  db().queryMailByID(lost, row, false);
  EXPECT_EQ(row.uid, "200");

  // The client-id mail is expected in state 1 before any re-keying.
  EXPECT_TRUE(object->hasCuidMailWithState("S1734000000000000001", 1));
  struct Case {
    std::string cuid, uid;
    int result;
  };
  // Expected results in order: uid "0" gives 0, the first "77" gives 1, the repeated "77" gives 2,
  // and an unknown client id gives 0. Afterwards the mail is found under "77", not under its
  // client id, and it is in state 4.
  for (const Case& c : {Case{"S1734000000000000001", "0", 0}, Case{"S1734000000000000001", "77", 1},
                        Case{"S1734000000000000001", "77", 2}, Case{"Sunknown", "78", 0}}) {
    EXPECT_EQ(object->updateCuidMailHandle(c.cuid, c.uid), c.result) << c.cuid << " -> " << c.uid;
  }
  EXPECT_EQ(object->getMailHandle("77")->id(), sent);
  EXPECT_EQ(object->getMailHandle("S1734000000000000001"), nullptr);
  EXPECT_TRUE(object->hasCuidMailWithState("S1734000000000000001", 4)) << "the client id stays indexed";
  db().queryMailByID(sent, row, false);
  EXPECT_EQ(row.uid, "77");
}

TEST_F(FolderIndexTest, FlagSyncKeepsLocalBitsAndStoresSeenAndFlaggedOnly) {
  const int account = addAccount("user@example.com", 2);
  const int folder = addFolder(account, "Work");
  // The two high bits and 0x2 stand for local bits that a flag sync from the server must never
  // clear.
  const int localBits = 0x10000 | 0x20000;
  std::map<std::string, int> flags;
  std::vector<int> mails;
  for (int i = 1; i <= 25; ++i) {
    mails.push_back(addMail(account, folder, std::to_string(i), 4, 0, "2024-01-01 10:00:00", localBits | 0x2));
    flags[std::to_string(i)] = 1 | 4 | 0x8;  // seen, flagged and the server's own deleted bit
  }
  const int tombstone = addMail(account, folder, "99", 5, 0, "2024-01-01 10:00:00", 8);
  setCounts(db(), account, "Work", 25, 25);
  AccountManager& manager = start();
  CFolderManager::FolderPtr object = loaded(manager, account, folder);

  // Only mail "1" changes: "99" is a tombstone, "unknown" is not indexed, and "2" listed with 0
  // matches its stored server bits, since the local bits do not count.
  const std::vector<std::pair<std::string, int>> listed{{"99", 5}, {"unknown", 5}, {"1", 5}, {"2", 0}};
  EXPECT_EQ(object->changedServerFlags(listed), (std::map<std::string, int>{{"1", 5}}))
      << "a tombstone, an unknown uid and unchanged bits are no change";
  // After the update, the seen and flagged bits (1 and 4) are stored and bit 8 is dropped. Listing
  // 5 again is no change, while {"3", 1} is a change because its flagged bit went away.
  EXPECT_EQ(object->updateFlags(flags), 0);
  EXPECT_TRUE(object->changedServerFlags({{"1", 5}, {"2", 5}}).empty());
  EXPECT_EQ(object->changedServerFlags({{"3", 1}}), (std::map<std::string, int>{{"3", 1}})) << "flagged went";
  for (int id : mails) {
    MailRecord row;
    db().queryMailByID(id, row, false);
    EXPECT_EQ(row.isread, 1);
    EXPECT_EQ(row.istop, 1);
    EXPECT_EQ(row.flag, localBits | 0x2 | 1 | 4) << "spam, favourite and other local bits stay";
  }
  MailRecord dead;
  db().queryMailByID(tombstone, dead, false);
  // The tombstone's flag stays 8; the sync does not touch it.
  EXPECT_EQ(dead.flag, 8);
  // All 25 mails are now read, so the unread count drops from 25 to 0.
  EXPECT_EQ(storedFolder(db(), account, "Work").unreadcount, 0);

  // Unseen on the server again.
  EXPECT_EQ(object->updateFlags({{"3", 0}}), 0);
  // Clearing the server bits of mail 3 leaves its local bits, unflags it, marks it unread in
  // memory, and raises the unread count to 1.
  MailRecord row;
  db().queryMailByID(mails[2], row, false);
  EXPECT_EQ(row.flag, localBits | 0x2);
  EXPECT_EQ(row.istop, 0);
  EXPECT_EQ(object->getMailById(mails[2])->getEmailInfo(false)->isread, 0);
  EXPECT_EQ(object->folderInfo().unreadcount, 1);
}

// changedServerFlags compares a listed flag with the in-memory record when one exists, and
// otherwise with the stored row.
TEST_F(FolderIndexTest, FlagSyncComparesARecordInMemoryAndElseTheRow) {
  const int account = addAccount("user@example.com", 2);
  const int folder = addFolder(account, "Work");
  std::vector<int> mails;
  for (int i = 1; i <= 4; ++i) mails.push_back(addMail(account, folder, std::to_string(i)));
  AccountManager& manager = start();
  CFolderManager::FolderPtr object = loaded(manager, account, folder);
  // Mails 1 and 2 have their records in memory, 3 and 4 not; every one is unread and unflagged.
  for (int id : {mails[0], mails[1]}) ASSERT_EQ(object->getMailById(id)->getEmailInfo(false)->isread, 0);
  for (int id : {mails[2], mails[3]}) ASSERT_FALSE(object->getMailById(id)->hasRecord());
  // Rows changed behind the folder's back: for a loaded mail the record is its latest state, for
  // another the row is.
  ASSERT_EQ(db().setMailRead(mails[0], true, 1), 1) << "one row changed";
  ASSERT_EQ(db().setMailRead(mails[2], true, 1), 1) << "one row changed";

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> listed;
    std::map<std::string, int> changed;
  };
  // For example, in "seen on the server", mail 1 is compared with its unread record and changes.
  // Mail 3 is compared with its read row and does not. In "flagged", mail 3's 5 adds flagged to a
  // read row, so it changes.
  const std::vector<Case> cases{
      {"every mail as stored here", {{"1", 0}, {"2", 0}, {"3", 1}, {"4", 0}}, {}},
      {"seen on the server", {{"1", 1}, {"2", 1}, {"3", 1}, {"4", 1}}, {{"1", 1}, {"2", 1}, {"4", 1}}},
      {"flagged on the server", {{"1", 4}, {"2", 0}, {"3", 5}, {"4", 4}}, {{"1", 4}, {"3", 5}, {"4", 4}}},
      {"loaded mails only", {{"1", 0}, {"2", 1}}, {{"2", 1}}},
      {"rows only", {{"3", 0}, {"4", 0}}, {{"3", 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(object->changedServerFlags(c.listed), c.changed) << c.what;
}

TEST_F(FolderIndexTest, ServerUidsAreDigitsInRangeAndListedByTheServer) {
  const int account = addAccount("user@example.com", 2);
  const int folder = addFolder(account, "Work");
  AccountManager& manager = start();
  CFolderManager::FolderPtr object = loaded(manager, account, folder);
  // The second value of each pair is not what serverUid() returns. For example, "4294967295" is
  // paired with 2 and yet reads back as 4294967295.
  object->setServerUids({{"1", 1}, {"4294967295", 2}, {"4294967296", 3}, {"S1734000000000000001", 4}, {"0", 5}});
  struct Case {
    std::string uid;
    std::uint32_t expected;
  };
  // A uid yields its own number only when it was set above and is all digits within 32 bits.
  // Overflow, letters, signs, spaces, the empty string and "2" (which was never set) give 0, and
  // so does "0".
  for (const Case& c : {Case{"1", 1}, Case{"4294967295", 4294967295u}, Case{"4294967296", 0},
                        Case{"S1734000000000000001", 0}, Case{"0", 0}, Case{"2", 0}, Case{"", 0}, Case{"-1", 0},
                        Case{" 1", 0}, Case{"1a", 0}}) {
    EXPECT_EQ(object->serverUid(c.uid), c.expected) << "'" << c.uid << "'";
  }
}

// An index load that throws still ends the wait of every listing.
class ThrowingFolder : public CFolder {
 public:
  // The constructor is private, so a folder is created only here, owned by a shared_ptr before
  // start() is called on it.
  static std::shared_ptr<ThrowingFolder> make(CFolderManager* manager, const FolderRecord& record) {
    std::shared_ptr<ThrowingFolder> folder(new ThrowingFolder(manager, record));
    folder->start();
    return folder;
  }
  // Every index load fails, which lets the test check what waiting callers see.
  int initFolder() override { throw std::runtime_error("index unreadable"); }

 private:
  ThrowingFolder(CFolderManager* manager, const FolderRecord& record) : CFolder(manager, 100, record, "") {}
};

// Even though initFolder() threw, listMail() returns at once with nothing, and the folder reports
// its init as done.
TEST_F(FolderIndexTest, ALoadThatThrowsStillEndsTheWait) {
  const int account = addAccount("user@example.com", 2);
  const int folder = addFolder(account, "Work");
  addMail(account, folder, "1");
  AccountManager& manager = start();
  auto throwing = ThrowingFolder::make(manager.folderManagerOf(account), storedFolder(db(), account, "Work"));
  EXPECT_TRUE(throwing->listMail(20, 0).empty());
  EXPECT_TRUE(throwing->isInitDone());
}

}  // namespace

namespace {

using storetest::protocolLog;

class FolderManagerTest : public StoreTest {};

// The manager starts with no folder objects. A folder added to the database afterwards is built on
// its first look-up, and the protocol creation counter stays the same.
TEST_F(FolderManagerTest, ImapManagerWithoutFolderObjectsBuildsThemFromTheDatabase) {
  const int account = addAccount("user@example.com", 2);
  AccountManager& manager = start();
  CFolderManager* folders = manager.folderManagerOf(account);
  EXPECT_TRUE(folders->folders().empty());
  const int inbox = addFolder(account, "INBOX", 16, 1);
  // Takes the counter before the look-up, so only creations made during the look-up would show.
  const int made = protocolLog().made.load();
  ASSERT_TRUE(folders->folder(inbox));
  EXPECT_EQ(folders->folders().size(), 1u);
  EXPECT_EQ(protocolLog().made.load(), made) << "the server is not asked";
}

// No folder carries these flags (all five have flag 0 and sort 1 to 5). The look-up therefore
// falls back to a fixed folder per flag: 32 gives the second, 512 the fourth and 1024 the fifth.
TEST_F(FolderManagerTest, FlagLookUpFallsBackByPosition) {
  const int account = addAccount("user@example.com", 2);
  std::vector<int> ids;
  for (int i = 1; i <= 5; ++i) ids.push_back(addFolder(account, "F" + std::to_string(i), 0, i));
  AccountManager& manager = start();
  CFolderManager* folders = manager.folderManagerOf(account);
  struct Case {
    int flag;
    int expected;
  };
  for (const Case& c : {Case{32, ids[1]}, Case{512, ids[3]}, Case{1024, ids[4]}}) {
    EXPECT_EQ(folders->folderFlag(c.flag)->id(), c.expected) << c.flag;
  }
}

// getPrettyName() can change the record's flag. 17 becomes 16, and the names "sent" and "Deleted"
// get flags 32 and 256. Notes and virus names get a display name but keep flag 0, and an unknown
// name passes through unchanged.
TEST(PrettyNameTest, FlagsAndWellKnownNames) {
  struct Case {
    int flag;
    std::string name, expected;
    int flagAfter;
  };
  for (const Case& c : {Case{16, "whatever", "收件箱", 16}, Case{17, "Inbox", "收件箱", 16},
                        Case{0, "sent", "已发送", 32}, Case{0, "Deleted", "已删除", 256},
                        Case{0, "notes", "笔记", 0}, Case{0, "Virus", "病毒邮件", 0},
                        Case{0, "Projekte", "Projekte", 0}}) {
    FolderRecord record;
    record.flag = c.flag;
    record.pretty_name = c.name;
    EXPECT_EQ(CFolderManager::getPrettyName(record), c.expected) << c.name;
    EXPECT_EQ(record.flag, c.flagAfter) << c.name;
  }
}

}  // namespace

TEST_F(FolderIndexTest, DeletingWithDataTakesRowsFilesAndObjectsOneByOneOrInOneTransaction) {
  const int account = addAccount("user@example.com", 2);
  const int folder = addFolder(account, "Work");
  std::vector<int> mails;
  std::vector<std::string> files;
  for (int i = 1; i <= 4; ++i) {
    files.push_back(work() / ("mail" + std::to_string(i) + ".eml"));
    testsupport::writeFile(files.back(), "bytes");
    mails.push_back(addMail(account, folder, std::to_string(i), 4, 0, "2024-01-01 10:00:00", 0, files.back()));
  }
  // All four mails are unread, so the counts start at 4 and 4.
  setCounts(db(), account, "Work", 4, 4);
  AccountManager& manager = start();
  CFolderManager::FolderPtr object = loaded(manager, account, folder);

  // A single delete returns 0. The batch returns the number it deleted (2 here, skipping 99999),
  // and a batch in which nothing is found returns -1.
  EXPECT_EQ(object->deleteMailWithData(static_cast<unsigned>(mails[0]), true), 0);
  const std::vector<unsigned> batch{static_cast<unsigned>(mails[1]), static_cast<unsigned>(mails[2]), 99999u};
  EXPECT_EQ(object->deleteMailsWithData(batch), 2) << "an unknown id is skipped";
  EXPECT_EQ(object->deleteMailsWithData({99999u}), -1);

  for (int i = 0; i < 4; ++i) {
    MailRecord row;
    db().queryMailByID(mails[i], row, false);
    // Only mail 4 keeps its row, its file and its object, so both counts fall to 1.
    EXPECT_EQ(row.id != 0, i == 3) << "row " << i;
    EXPECT_EQ(FileUtil::fileExists(files[i]), i == 3) << "file " << i;
    EXPECT_EQ(object->getMailById(static_cast<unsigned>(mails[i])) != nullptr, i == 3) << "object " << i;
  }
  EXPECT_EQ(storedFolder(db(), account, "Work").totalcount, 1);
  EXPECT_EQ(storedFolder(db(), account, "Work").unreadcount, 1);
}
