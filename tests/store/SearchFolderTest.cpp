// The folders of the built-in special account: views that select the mails of all other accounts by
// a fixed condition and borrow them from their own folders, and the temporary folder.
#include <cstdio>
#include <memory>

#include "StoreTestSupport.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "store/CSearchFolder.h"

namespace {

using storetest::RecordingCallback;
using storetest::StoreTest;

// Views are looked up by name through this account's folder manager; the other accounts' mails are
// what they select.
constexpr int kSpecial = 1;  // the built-in special account, made with main.db
// The bit that the "favorite" view's condition masks, as FixedTextsByExactName shows; other bits
// set beside it do not matter.
constexpr int kFavouriteBit = 131072;

// Brace lists fill the fields in this order: {uid, isread, istop, encrypted, issigned, flag,
// done}. So {"starred", 1, 1} is read and starred, and the defaults give a read, plain mail in
// state 4.
struct MailSpec {
  std::string uid;
  int isread = 1;
  int istop = 0;
  int encrypted = 0;
  int issigned = 0;
  int flag = 0;
  // State 4 is what views list. A row left at 3 ("pop-parsed") or at 5 ("tombstone") is kept out
  // of every view in the condition test.
  int done = 4;
};

// One IMAP account with an inbox, a Sent folder and an ordinary Work folder. Mails in Sent never
// show in a view.
class SearchFolderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    imap_ = addAccount("alice@example.com", 2);
    inbox_ = addFolder(imap_, "INBOX", 16, 1);
    sent_ = addFolder(imap_, "Sent", 32, 2);
    work_ = addFolder(imap_, "Work", 0, 3);
  }

  // Saves a row straight into main.db and remembers its uid under the new id, so uidsOf can turn
  // listings back into readable names.
  int add(int account, int folder, const MailSpec& spec, const std::string& date = "2024-01-01 10:00:00") {
    MailRecord mail;
    mail.account_id = account;
    mail.folder_id = folder;
    mail.subject = "mail " + spec.uid;
    mail.from = "Bob <bob@example.com>";
    mail.date = date;
    mail.uid = spec.uid;
    mail.cuid = spec.uid;
    mail.isread = spec.isread;
    mail.istop = spec.istop;
    mail.encrypted = spec.encrypted;
    mail.issigned = spec.issigned;
    mail.flag = spec.flag;
    mail.done = spec.done;
    const int id = db().saveMailInfo(mail);
    // The flagged mark is stored on its own, as the flag changes store it.
    if (spec.istop != 0) db().setMailFlag(id, true, spec.flag);
    uids_[id] = spec.uid;
    return id;
  }

  // Finds the folder by name in the special account. The temporary folder also comes through here,
  // which is why the cast to CSearchFolder must succeed for it. A miss gives null and a failure
  // naming the folder.
  std::shared_ptr<CSearchFolder> view(AccountManager& manager, const std::string& name) {
    auto folder = std::dynamic_pointer_cast<CSearchFolder>(manager.folderManagerOf(kSpecial)->folder(name));
    EXPECT_TRUE(folder) << name;
    return folder;
  }

  // Waits for the owning folder's start-up load first, so that its mail object exists. The tests
  // compare these pointers with the view's to prove the objects are borrowed, not copied.
  CFolder::MailPtr owned(AccountManager& manager, int account, int folder, int id) {
    CFolderManager::FolderPtr object = manager.folderManagerOf(account)->folder(folder);
    object->waitFolderInit();
    return object->getMailById(static_cast<unsigned>(id));
  }

  // A mail not saved through add has no entry, and std::map's operator[] then gives "" for it.
  std::vector<std::string> uidsOf(const std::vector<CFolder::MailPtr>& mails) {
    std::vector<std::string> out;
    for (const auto& mail : mails) out.push_back(uids_[mail->id()]);
    return out;
  }

  int imap_ = 0, inbox_ = 0, sent_ = 0, work_ = 0;
  std::map<int, std::string> uids_;
};

// loadResult is what update() returns. It is -1 for names with no fixed condition, and such views
// list nothing.
struct ConditionCase {
  std::string view;
  int loadResult;
  std::vector<std::string> listed;  // in ascending id order
};

// Failure messages name the case by its view only.
void PrintTo(const ConditionCase& c, std::ostream* out) { *out << c.view; }

class SearchConditionTest : public SearchFolderTest, public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(SearchConditionTest, AViewSelectsByItsNameAcrossAccountsButNotSentDeletedParsedOrTombstoned) {
  const ConditionCase& c = GetParam();
  const std::string parent;
  // Views beyond the default set are made from their rows like the others.
  for (const char* extra : {"favorite", "Unread", "anything"}) db().addFolder(kSpecial, extra, extra, &parent, 0, "");
  const int pop3 = addAccount("pop@example.com", 1);
  const int junk = addFolder(pop3, "junk", 1024);
  // Mails of this account stay out even though it still shows.
  const int gone = addAccount("gone@example.com", 2, AccountManager::kDeletedShow);
  const int goneInbox = addFolder(gone, "INBOX", 16);

  add(imap_, inbox_, {"unread", 0});
  add(imap_, inbox_, {"read"});
  add(imap_, work_, {"starred", 1, 1});
  add(imap_, work_, {"encrypted", 1, 0, 1});
  add(imap_, inbox_, {"signed", 1, 0, 0, 1});
  // The favourite bit plus another bit: the masked condition still matches it.
  add(imap_, work_, {"favourite", 1, 0, 0, 0, kFavouriteBit | 1});
  add(pop3, junk, {"pop-unread", 0});
  // Each of the last four mails is unread, starred, encrypted, signed and favourite. It would
  // match every view if its state, folder or account did not exclude it.
  add(pop3, junk, {"pop-parsed", 0, 1, 1, 1, kFavouriteBit, 3});
  add(imap_, inbox_, {"tombstone", 0, 1, 1, 1, kFavouriteBit, 5});
  add(imap_, sent_, {"in-sent", 0, 1, 1, 1, kFavouriteBit});
  add(gone, goneInbox, {"deleted-account", 0, 1, 1, 1, kFavouriteBit});

  AccountManager& manager = start();
  auto folder = view(manager, c.view);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->isView());
  EXPECT_EQ(folder->update(nullptr), c.loadResult);
  const auto listed = folder->listMail(100, 0);
  EXPECT_EQ(uidsOf(listed), c.listed);
  // The count is the number the view selected, not the stored row's count.
  EXPECT_EQ(folder->folderInfo().totalcount, static_cast<int>(c.listed.size()));
  EXPECT_EQ(folder->listMail().size(), c.listed.size());
}

// Test names must be unique, and "Unread" would clash with "unread", so it gets a name of its own.
INSTANTIATE_TEST_SUITE_P(
    Views, SearchConditionTest,
    ::testing::Values(ConditionCase{"unread", 0, {"unread", "pop-unread"}}, ConditionCase{"starred", 0, {"starred"}},
                      ConditionCase{"security", 0, {"encrypted", "signed"}},
                      ConditionCase{"favorite", 0, {"favourite"}}, ConditionCase{"Unread", -1, {}},
                      ConditionCase{"anything", -1, {}}),
    [](const auto& info) { return info.param.view == "Unread" ? std::string("UnreadCapitalised") : info.param.view; });

TEST(SearchConditionTextTest, FixedTextsByExactName) {
  EXPECT_STREQ(CSearchFolder::getSearchCondition("favorite"), "flag & 131072 = 131072");
  EXPECT_STREQ(CSearchFolder::getSearchCondition("starred"), "istop > 0");
  EXPECT_STREQ(CSearchFolder::getSearchCondition("unread"), "isread = 0");
  EXPECT_STREQ(CSearchFolder::getSearchCondition("security"), "(encrypted != 0 or signed != 0)");
  // Names match exactly: case, a trailing space, the condition text itself and the temporary
  // folder's name all give no condition.
  for (const char* none : {"~local_store_temp", "~local_store_", "unread ", "STARRED", "", "isread = 0"}) {
    EXPECT_EQ(CSearchFolder::getSearchCondition(none), nullptr) << none;
  }
}

TEST_F(SearchFolderTest, PagingIsIgnoredAndTheViewListsInAscendingIdOrder) {
  std::vector<int> ids;
  // Dates descending with the ids, so that an ordinary folder's order would differ.
  for (int i = 0; i < 100; ++i) {
    char date[32];
    // For example, i = 0 gets 01:39 and i = 99 gets 00:00, so later ids have earlier dates.
    std::snprintf(date, sizeof date, "2024-01-01 %02d:%02d:00", (99 - i) / 60, (99 - i) % 60);
    ids.push_back(add(imap_, i % 2 == 0 ? inbox_ : work_, {"m" + std::to_string(i), 0}, date));
  }
  AccountManager& manager = start();
  auto unread = view(manager, "unread");
  // The page size and offset given here are ignored, so all 100 mails come back.
  const auto page = unread->listMail(20, 40);
  ASSERT_EQ(page.size(), 100u);
  std::vector<int> listed;
  for (const auto& mail : page) listed.push_back(mail->id());
  EXPECT_EQ(listed, ids);
  EXPECT_EQ(unread->folderInfo().totalcount, 100);
  // In memory only: the stored row keeps its count.
  FolderRecord row;
  db().getFolderByName(kSpecial, "unread", row);
  EXPECT_EQ(row.totalcount, 0);
  // The records came with the listing in one query.
  for (const auto& mail : page) EXPECT_TRUE(mail->hasRecord());
}

TEST_F(SearchFolderTest, MailsAreBorrowedFromTheirFoldersAndResolvedAfreshAtEachListing) {
  const int first = add(imap_, inbox_, {"first", 0});
  const int second = add(imap_, work_, {"second", 0});
  const int third = add(imap_, work_, {"third", 0});
  AccountManager& manager = start();
  auto unread = view(manager, "unread");
  ASSERT_EQ(unread->listMail(10, 0).size(), 3u);

  // The view's objects are the folders' own.
  EXPECT_EQ(unread->getMailById(first), owned(manager, imap_, inbox_, first));
  EXPECT_EQ(unread->listMail().at(second), owned(manager, imap_, work_, second));
  EXPECT_EQ(unread->getMailOfAccountFolder(second, imap_, work_), owned(manager, imap_, work_, second));
  // The wrong folder, an unknown account and an unknown id each give null rather than another
  // folder's mail.
  EXPECT_EQ(unread->getMailOfAccountFolder(second, imap_, inbox_), nullptr);
  EXPECT_EQ(unread->getMailOfAccountFolder(second, 4711, work_), nullptr);
  EXPECT_EQ(unread->getMailById(4711), nullptr);
  EXPECT_EQ(unread->getMailById(first)->owningFolder()->id(), inbox_);

  // Removed by its folder: listed no more, the view goes on.
  CFolderManager::FolderPtr work = manager.folderManagerOf(imap_)->folder(work_);
  // The mail is deleted with its data in the Work folder itself. The view then stops listing it
  // without being updated.
  ASSERT_EQ(work->deleteMailWithData(second, true), 0);
  EXPECT_EQ(uidsOf(unread->listMail(10, 0)), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(unread->getMailById(second), nullptr);
  EXPECT_EQ(unread->folderInfo().totalcount, 2);
  // A tombstone (deleted here, waiting for the server) is not listed either.
  ASSERT_EQ(work->deleteMail(third), 0);
  EXPECT_EQ(uidsOf(unread->listMail(10, 0)), (std::vector<std::string>{"first"}));

  // A mail read stays in the view, and a new unread mail stays out, until the view's next update.
  ASSERT_EQ(unread->getMailById(first)->storeFlag(0, 1), 0);
  const int later = add(imap_, work_, {"later", 0});
  // Reloads Work from the database, so that the folder holds an object for the row that add wrote
  // behind its back.
  work->initFolder();
  ASSERT_TRUE(work->getMailById(later));
  EXPECT_EQ(uidsOf(unread->listMail(10, 0)), (std::vector<std::string>{"first"}));
  EXPECT_EQ(unread->update(nullptr), 0);
  EXPECT_EQ(uidsOf(unread->listMail(10, 0)), (std::vector<std::string>{"later"}));

  // A view that goes leaves the folders' mails alone.
  std::weak_ptr<CMail> borrowed = unread->getMailById(later);
  unread.reset();
  EXPECT_FALSE(borrowed.expired());
  EXPECT_EQ(work->getMailById(later)->id(), later);
}

TEST_F(SearchFolderTest, AnUpdateSendsExactlyOneRefreshEventWithTheViewsId) {
  add(imap_, inbox_, {"a", 1, 1});
  AccountManager& manager = start();
  auto starred = view(manager, "starred");
  RecordingCallback direct;
  EXPECT_EQ(starred->update(&direct), 0);
  ASSERT_EQ(direct.events.size(), 1u);
  EXPECT_EQ(direct.events[0].type, kProgressRefresh);
  EXPECT_EQ(direct.events[0].current, starred->id());

  // A receive of the view as the front end asks for it, its count as the view last listed it.
  starred->listMail(20, 0);
  FolderRecord request = starred->folderInfo();
  RecordingCallback received;
  EXPECT_EQ(manager.FetchMsgList(request, &received), 0);
  ASSERT_EQ(received.events.size(), 1u);
  EXPECT_EQ(received.events[0].type, kProgressRefresh);
  EXPECT_EQ(received.events[0].current, starred->id());
}

TEST_F(SearchFolderTest, AMailReceivedFlaggedKeepsItsStarInTheRowAndEntersTheStarredView) {
  AccountManager& manager = start();
  CFolderManager::FolderPtr work = manager.folderManagerOf(imap_)->folder(work_);
  work->waitFolderInit();
  int flagged = 0;
  {
    mailcore::AutoreleasePool pool;
    for (const char* uid : {"7", "8"}) {
      // Each header is released when the enclosing pool ends, after saveMailData has used it.
      auto* header = new mailcore::MessageHeader();
      header->autorelease();
      header->setSubject(MCSTR("from the server"));
      // Only uid 7 carries the Flagged header. The row saved from it must come out with istop 1.
      if (std::string(uid) == "7") header->setExtraHeader(MCSTR("Flagged"), MCSTR("1"));
      const CFolder::MailPtr made = work->saveMailData(header, uid);
      ASSERT_TRUE(made);
      if (std::string(uid) == "7") flagged = made->id();
    }
  }
  MailRecord row;
  db().queryMailByID(flagged, row, false);
  EXPECT_EQ(row.istop, 1);
  auto starred = view(manager, "starred");
  ASSERT_EQ(starred->update(nullptr), 0);
  const auto listed = starred->listMail(10, 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->id(), flagged);
}

TEST_F(SearchFolderTest, TheTemporaryFolderIsAnOrdinaryFolder) {
  AccountManager& manager = start();
  auto temp = view(manager, "~local_store_temp");
  ASSERT_TRUE(temp);
  temp->waitStartupWork();
  EXPECT_FALSE(temp->isView());
  EXPECT_NE(temp->getStorePath(), "no store path");
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i) {
    MailRecord record;
    record.subject = "temp " + std::to_string(i);
    // The characters of "132" make the days 1, 3 and 2 for ids[0], ids[1] and ids[2].
    record.date = std::string("2024-01-0") + "132"[i] + " 10:00:00";
    const CFolder::MailPtr made = temp->saveMailData(record, "t" + std::to_string(i), 4);
    ASSERT_TRUE(made);
    ids.push_back(made->id());
  }
  // Paged from the highest id down, each page newest first, as an ordinary folder lists.
  const auto page = temp->listMail(2, 0);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]->id(), ids[1]);
  EXPECT_EQ(page[1]->id(), ids[2]);
  const auto rest = temp->listMail(2, 2);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]->id(), ids[0]);
  EXPECT_EQ(temp->getMailById(ids[2])->id(), ids[2]);
  RecordingCallback events;
  // Updating the temporary folder also succeeds, as an ordinary folder's update does.
  EXPECT_EQ(temp->update(&events), 0);
  // None of the unread views shows what the temporary folder keeps until the view's update.
  EXPECT_EQ(view(manager, "unread")->listMail(10, 0).size(), 0u);
}

TEST_F(SearchFolderTest, AViewRefusesToStoreOrRemoveMailAndNothingIsLost) {
  const int mail = add(imap_, inbox_, {"keep", 0});
  const std::string eml = work() / "in.eml";
  testsupport::writeFile(eml, "Subject: imported\r\n\r\nbody\r\n");
  AccountManager& manager = start();
  auto unread = view(manager, "unread");
  auto temp = view(manager, "~local_store_temp");
  temp->waitStartupWork();
  ASSERT_EQ(unread->listMail(10, 0).size(), 1u);
  CFolderManager* special = manager.folderManagerOf(kSpecial);

  // Each refusal returns -1. The exceptions are import, which returns 0 yet stores no row in the
  // view (checked at 451), and saveMailData, which returns null.
  EXPECT_EQ(unread->clearFolder(false), -1);
  EXPECT_EQ(unread->deleteMail(mail), -1);
  EXPECT_EQ(unread->deleteMailWithData(mail, true), -1);
  std::vector<MailOp> list(1);
  list[0].mailId = mail;
  EXPECT_EQ(unread->deleteMailEx(list), -1);
  EXPECT_EQ(unread->importEmail(eml.c_str(), 0), 0);
  EXPECT_EQ(unread->saveMailData(MailRecord{}, "x", 4), nullptr);
  // Moves out of the view or into it, and copies into it, are all refused by the special account's
  // folder manager.
  EXPECT_EQ(special->moveMailResult(mail, unread->id(), temp->id()), -1);
  EXPECT_EQ(special->moveMailResult(mail, temp->id(), unread->id()), -1);
  EXPECT_EQ(special->copyMail(mail, temp->id(), unread->id()), -1);
  // Emptying the view through the account manager is refused as well.
  FolderOp empty;
  empty.operation = FolderOp::kEmpty;
  empty.folderId = unread->id();
  EXPECT_EQ(manager.folderOperation(kSpecial, empty), -1);

  MailRecord row;
  // Nothing was lost. The row keeps state 4, the inbox's object keeps state 4, the view still
  // lists the mail, and no row was ever stored under the view's own folder id.
  db().queryMailByID(mail, row, false);
  EXPECT_EQ(row.done, 4);
  EXPECT_EQ(owned(manager, imap_, inbox_, mail)->state(), 4);
  EXPECT_EQ(unread->listMail(10, 0).size(), 1u);
  std::vector<MailRecord> stored;
  db().queryMailIndexByFolder(kSpecial, unread->id(), stored);
  EXPECT_TRUE(stored.empty());
}

}  // namespace
