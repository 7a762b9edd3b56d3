// The mail object: lazy record, body downloads, stored files, flags.
#include <cstring>

#include "StoreTestSupport.h"
#include "mailcore/MCData.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCString.h"
#include "protocol/IMAPTaskManager.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "security/SecurityTool.h"

namespace {

using storetest::StoredFlag;
using storetest::StoreTest;

// The whole message is the plaintext of the encrypted files below, and the read-back is compared
// with it byte for byte.
constexpr const char* kObjectMessage =
    "From: Alice <alice@example.com>\r\nTo: bob@example.com\r\nSubject: stored\r\n\r\nbody of the stored mail\r\n";

// Records the tasks queued for an IMAP account.
class RecordingTaskManager : public IMAPTaskManager {
 public:
  // The vector is not owned: it is the fixture's tasks_, which outlives every manager the factory
  // makes.
  explicit RecordingTaskManager(std::vector<ImapTaskRecord>* tasks) : tasks_(tasks) {}
  // The record is copied out of the task, so the test can inspect it after the store drops the
  // task.
  void addTask(std::unique_ptr<ImapTaskRecord> task) override { tasks_->push_back(*task); }
  void stopWork() override {}

 private:
  std::vector<ImapTaskRecord>* tasks_;
};


class MailObjectTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Registered before start() so that every task manager the store creates records into tasks_.
    // TearDown resets it with an empty factory before the base teardown.
    protocol_factories::registerTaskManager([this](AccountManager*, int) -> std::unique_ptr<IMAPTaskManager> {
      return std::make_unique<RecordingTaskManager>(&tasks_);
    });
  }
  void TearDown() override {
    protocol_factories::registerTaskManager({});
    StoreTest::TearDown();
  }

  CFolderManager::FolderPtr folderOf(AccountManager& manager, int accountId, int folderId) {
    CFolderManager::FolderPtr folder = manager.folderManagerOf(accountId)->folder(folderId);
    // Waits until the folder has loaded its mails, so that lookups by id or uid find them.
    folder->waitFolderInit();
    return folder;
  }

  std::vector<ImapTaskRecord> tasks_;
};

TEST_F(MailObjectTest, UnsavedMailHasAnEmptyRecordAndQueuesNothing) {
  const int account = addAccount("user@example.com", 2);
  const int folder = addFolder(account, "INBOX", 16);
  AccountManager& manager = start();
  CFolderManager::FolderPtr inbox = folderOf(manager, account, folder);
  // An unknown uid gives a temporary object with id 0 that is not put in the folder's index.
  CFolder::MailPtr fresh = inbox->getMailObject("123");
  EXPECT_EQ(fresh->id(), 0);
  const CMail::Record record = fresh->getEmailInfo(true);
  EXPECT_EQ(record->id, 0);
  EXPECT_EQ(record->account_id, account);
  EXPECT_EQ(record->folder_id, folder);
  EXPECT_TRUE(record->subject.empty());
  EXPECT_TRUE(tasks_.empty());
  EXPECT_EQ(inbox->getMail("123"), nullptr) << "the temporary object is not indexed";
}

TEST_F(MailObjectTest, HeaderOnlyImapMailQueuesOneBodyFetchPerCallForServerUidsOnly) {
  const int account = addAccount("user@example.com", 2);
  const int folder = addFolder(account, "INBOX", 16);
  const int listed = addMail(account, folder, "42", 1);
  const int temporary = addMail(account, folder, "S1734000000000000001", 1);
  AccountManager& manager = start();
  CFolderManager::FolderPtr inbox = folderOf(manager, account, folder);
  // Only uid "42" is on the server's list. The temporary "S…" uid is not, so it must never produce
  // a server task.
  inbox->setServerUids({{"42", 1}});

  const CMail::Record record = inbox->getMailById(listed)->getEmailInfo(true);
  EXPECT_TRUE(record->body.empty());
  ASSERT_EQ(tasks_.size(), 1u);
  // The queued body fetch has type 0 and priority 60, and carries the uid as the number 42.
  EXPECT_EQ(tasks_[0].task_type, 0);
  EXPECT_EQ(tasks_[0].priority, 60);
  EXPECT_EQ(tasks_[0].uid, 42);
  EXPECT_EQ(tasks_[0].folder_id, folder);
  EXPECT_EQ(tasks_[0].account_id, account);
  // A second request with the body queues a second fetch, so requests are not merged.
  inbox->getMailById(listed)->getEmailInfo(true);
  EXPECT_EQ(tasks_.size(), 2u);
  inbox->getMailById(listed)->getEmailInfo(false);
  EXPECT_EQ(tasks_.size(), 2u) << "only a request with the body fetches";
  inbox->getMailById(temporary)->getEmailInfo(true);
  EXPECT_EQ(tasks_.size(), 2u) << "a temporary uid never reaches the server";
}

// Mail files in the hidden local account's folder "tmp" (the built-in store key).
class MailFileTest : public MailObjectTest {
 protected:
  void SetUp() override {
    MailObjectTest::SetUp();
    // start() is called here, so each MailFileTest works on a running manager and its hidden local
    // account.
    manager_ = &start();
    const FolderRecord tmp = manager_->getSysTmpFolder();
    ASSERT_GT(tmp.id, 0);
    folder_ = folderOf(*manager_, tmp.account_id, tmp.id);
    dir_ = tmp.store_path;
  }

  // Stores a row for the file and indexes it as the storing of received mail would.
  CFolder::MailPtr storeMail(const std::string& file) {
    // The row is created with done 4 and the given file as its source. setState(4, false) and
    // addMailObject then make the object match the row and put it in the index under "S1".
    const int id = addMail(folder_->accountId(), folder_->id(), "S1", 4, 1, "2024-01-01 10:00:00", 1, file);
    auto mail = std::make_shared<CMail>(id, folder_);
    mail->setState(4, false);
    folder_->addMailObject(id, mail, true, "S1", "S1");
    return mail;
  }

  std::string bodyOf(CMail& mail) {
    // The pool owns the Data that getMailData returns, so the text is copied into a std::string
    // before the pool ends.
    mailcore::AutoreleasePool pool;
    mailcore::Data* data = mail.getMailData();
    return data != nullptr ? data->str() : std::string("<null>");
  }

  AccountManager* manager_ = nullptr;
  CFolderManager::FolderPtr folder_;
  std::string dir_;
};

TEST_F(MailFileTest, Sm4FileStoredInTheTemporaryFolderListsAndReadsBack) {
  const std::string file = FileUtil::joinPath(dir_, "00000000010000000001.eml");
  // Returns 1 on success, encrypting with the store key named by the folder manager's identity.
  ASSERT_EQ(SecurityTool::SM4CryptEncryptToFile(kObjectMessage, std::strlen(kObjectMessage),
                                                manager_->folderManagerOf(folder_->accountId())->getStoreKeyIdentity(),
                                                file),
            1);
  // The plaintext must not appear in the file, which shows the file is encrypted on disk.
  EXPECT_EQ(testsupport::readFile(file).find("body of the stored mail"), std::string::npos) << "encrypted on disk";
  CFolder::MailPtr mail = storeMail(file);
  const auto page = folder_->listMail(20, 0);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0], mail);
  EXPECT_EQ(bodyOf(*page[0]), kObjectMessage);
}

TEST_F(MailFileTest, OldDesFileIsReadWithTheOldReader) {
  const std::string file = FileUtil::joinPath(dir_, "00000000010000000002.eml");
  // A DES-encrypted file: the reader falls back to des3, as the log line checked below shows.
  testsupport::writeFile(file, CryptUtil::desEncryptString(kObjectMessage));
  CFolder::MailPtr mail = storeMail(file);
  EXPECT_EQ(bodyOf(*mail), kObjectMessage);
  EXPECT_NE(log().find("use des3 decrypt"), std::string::npos);
}

// An account that never logged in has no store key: the read gives null and never falls back to
// the des3 reader.
TEST_F(MailObjectTest, AccountWithoutStoreKeyReadsNothingAndTriesNoOldFormat) {
  const int account = addAccount("nokey@example.com", 1);
  AccountManager& manager = start();
  CFolderManager::FolderPtr inbox = manager.folderManagerOf(account)->folder("inbox");
  inbox->waitFolderInit();
  const std::string file = FileUtil::joinPath(inbox->getStorePath(), "00000000010000000003.eml");
  testsupport::writeFile(file, CryptUtil::desEncryptString(kObjectMessage));
  const int id = addMail(account, inbox->id(), "1", 4, 1, "2024-01-01 10:00:00", 1, file);
  auto mail = std::make_shared<CMail>(id, inbox);
  mailcore::AutoreleasePool pool;
  EXPECT_EQ(mail->getMailData(), nullptr);
  EXPECT_EQ(log().find("use des3 decrypt"), std::string::npos);
}

// op and flag go to storeFlag. The start values seed the row. unreadAfter is the change in the
// folder's unread count. server lists the flag stores the protocol log must record.
struct FlagCase {
  const char* name;
  int op, flag;
  int startFlag, startRead, startTop;
  bool offline;
  std::string uid;
  int flagAfter, readAfter, topAfter, unreadAfter;
  std::vector<StoredFlag> server;
};

class StoreFlagTest : public MailObjectTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(StoreFlagTest, LocalStateCountsAndServer) {
  const FlagCase& c = GetParam();
  const int account = addAccount("user@example.com", 2);
  const int folder = addFolder(account, "Work");
  if (c.offline) {
    FolderRecord record;
    db().getFolderByName(account, "Work", record);
    record.isoffline = 1;
    db().updateFolder(record);
  }
  MailRecord row;
  row.account_id = account;
  row.folder_id = folder;
  row.uid = c.uid;
  row.done = 4;
  row.flag = c.startFlag;
  row.isread = c.startRead;
  row.istop = c.startTop;
  const int id = db().saveMailInfo(row);
  // saveMailInfo does not store istop, so it is set here together with the start flag.
  db().setMailFlag(id, c.startTop != 0, c.startFlag);  // istop is not part of the insert
  AccountManager& manager = start();
  CFolderManager::FolderPtr work = folderOf(manager, account, folder);
  // Only uid "7" is listed, so "8" and the temporary uid never reach the server.
  work->setServerUids({{"7", 1}});
  const int unreadBefore = work->folderInfo().unreadcount;

  EXPECT_EQ(work->getMailById(id)->storeFlag(c.op, c.flag), 0);
  MailRecord stored;
  db().queryMailByID(id, stored, false);
  EXPECT_EQ(stored.flag, c.flagAfter);
  EXPECT_EQ(stored.isread, c.readAfter);
  EXPECT_EQ(stored.istop, c.topAfter);
  const CMail::Record memory = work->getMailById(id)->getEmailInfo(false);
  EXPECT_EQ(memory->flag, c.flagAfter);
  EXPECT_EQ(work->folderInfo().unreadcount - unreadBefore, c.unreadAfter);
  std::lock_guard<std::mutex> lock(storetest::protocolLog().mutex);
  EXPECT_EQ(storetest::protocolLog().storedFlags, c.server);
}

// Local-only bits above the server flags: 1 is seen and drives isread, 4 is flagged and drives
// istop.
const int kSpam = 0x10000;
const int kFav = 0x20000;

// op 0 sets the bit, 1 and 3 clear it, and 2 replaces the whole flag word. In a server entry the
// third field is 0 for a set and 1 for a removal. Example: ReadSendsOnlySeen turns kFav|4 into
// kFav|5, sets isread, lowers unread by 1 and sends {Work, 7, 0, 1}. An already-read mail is still
// sent, while flag 8 changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Flags, StoreFlagTest,
    ::testing::Values(
        FlagCase{"ReadSendsOnlySeen", 0, 1, kFav | 4, 0, 1, false, "7", kFav | 5, 1, 1, -1, {{"Work", 7, 0, 1}}},
        FlagCase{"UnreadSendsRemoval", 1, 1, kSpam | 5, 1, 1, false, "7", kSpam | 4, 0, 1, 1, {{"Work", 7, 1, 1}}},
        FlagCase{"AlreadyReadStillTellsServer", 0, 1, 1, 1, 0, false, "7", 1, 1, 0, 0, {{"Work", 7, 0, 1}}},
        FlagCase{"StarSendsOnlyFlagged", 0, 4, 1, 1, 0, false, "7", 5, 1, 1, 0, {{"Work", 7, 0, 4}}},
        FlagCase{"UnstarSendsRemoval", 3, 4, 5, 1, 1, false, "7", 1, 1, 0, 0, {{"Work", 7, 1, 4}}},
        FlagCase{"SpamSetStaysLocal", 0, kSpam, 5, 1, 1, false, "7", kSpam | 5, 1, 1, 0, {}},
        FlagCase{"SpamClearStaysLocal", 1, kSpam, kSpam | 1, 1, 0, false, "7", 1, 1, 0, 0, {}},
        FlagCase{"SpamReplacesWholeWord", 2, kSpam, 5, 1, 1, false, "7", kSpam, 1, 1, 0, {}},
        FlagCase{"OfflineFolderStaysLocal", 0, 1, 0, 0, 0, true, "7", 1, 1, 0, -1, {}},
        FlagCase{"TemporaryUidStaysLocal", 0, 1, 0, 0, 0, false, "S1734000000000000001", 1, 1, 0, -1, {}},
        FlagCase{"UnlistedUidStaysLocal", 0, 4, 0, 0, 0, false, "8", 4, 0, 1, 0, {}},
        FlagCase{"OtherFlagChangesNothing", 0, 8, 0, 0, 0, false, "7", 0, 0, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MailObjectTest, FlagsFromAFetchedHeader) {
  const int account = addAccount("user@example.com", 2);
  const int folder = addFolder(account, "Work");
  // The row starts with flag kSpam|5, meaning seen and flagged, and it counts as read.
  const int id = addMail(account, folder, "7", 4, 1, "2024-01-01 10:00:00", kSpam | 5);
  AccountManager& manager = start();
  CFolderManager::FolderPtr work = folderOf(manager, account, folder);
  CFolder::MailPtr mail = work->getMailById(id);
  const int unreadBefore = work->folderInfo().unreadcount;

  mailcore::AutoreleasePool pool;
  auto* header = new mailcore::MessageHeader();
  header->autorelease();
  // The header carries neither Seen nor Flagged, so both are taken as cleared. Flag drops to kSpam
  // and unread rises by one. The size "abc" is not a number and is ignored.
  header->setExtraHeader(MCSTR("Size"), MCSTR("abc"));
  EXPECT_TRUE(mail->updateFlagsFromHeader(header));  // neither seen nor flagged any more
  MailRecord stored;
  db().queryMailByID(id, stored, false);
  EXPECT_EQ(stored.flag, kSpam);
  EXPECT_EQ(stored.isread, 0);
  EXPECT_EQ(stored.istop, 0);
  EXPECT_EQ(work->folderInfo().unreadcount, unreadBefore + 1);

  header->setExtraHeader(MCSTR("Size"), MCSTR("0"));
  // Nothing is left to change, so the call returns false.
  EXPECT_FALSE(mail->updateFlagsFromHeader(header)) << "size 0 or text leaves the size";

  header->setExtraHeader(MCSTR("Seen"), MCSTR("1"));
  header->setExtraHeader(MCSTR("Size"), MCSTR("1234"));
  // Seen sets bit 1 and isread again, and the size 1234 is stored.
  EXPECT_TRUE(mail->updateFlagsFromHeader(header));
  db().queryMailByID(id, stored, false);
  EXPECT_EQ(stored.flag, kSpam | 1);
  EXPECT_EQ(stored.isread, 1);
  EXPECT_EQ(stored.size, 1234);
  EXPECT_EQ(work->folderInfo().unreadcount, unreadBefore);
}

}  // namespace
