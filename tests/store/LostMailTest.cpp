// The lost-mail registry and the fetch failure counts of a folder.
#include "StoreTestSupport.h"
#include "mailcore/MCData.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCObject.h"
#include "store/MailDates.h"

namespace {

using storetest::StoreTest;

class LostMailTest : public StoreTest {
 protected:
  // Builds one account and an INBOX folder, and saves one record per uid with subject "subject
  // <uid>", a fixed sender, the date "2024-01-02 03:04:05" and message id "m<uid>@example.com". A
  // matching header can then agree with a record, or differ from it in a single field. An empty
  // list gives an empty folder.
  CFolderManager::FolderPtr folderWith(const std::vector<std::string>& uids) {
    const int account = addAccount("user@example.com", 2);
    const int folderId = addFolder(account, "INBOX", 16);
    for (const std::string& uid : uids) {
      MailRecord mail;
      mail.account_id = account;
      mail.folder_id = folderId;
      mail.uid = uid;
      mail.done = 4;
      mail.subject = "subject " + uid;
      mail.from = "Alice <alice@example.com>";
      mail.date = "2024-01-02 03:04:05";
      mail.message_id = "m" + uid + "@example.com";
      // The records are saved before start(), so the folder finds them when it initialises.
      db().saveMailInfo(mail);
    }
    CFolderManager::FolderPtr folder = start().folderManagerOf(account)->folder(folderId);
    // getMailHandle is only called after this returns, once the folder's mails are loaded.
    folder->waitFolderInit();
    return folder;
  }

  // Each field passed as empty is left out, so a test can drop any of Subject, From, Date or
  // Message-ID. To is always present, and the final CRLF ends the header block.
  static std::string header(const std::string& subject, const std::string& from, const std::string& date,
                            const std::string& messageId) {
    std::string text = "To: bob@example.com\r\n";
    if (!subject.empty()) text += "Subject: " + subject + "\r\n";
    if (!from.empty()) text += "From: " + from + "\r\n";
    if (!date.empty()) text += "Date: " + date + "\r\n";
    if (!messageId.empty()) text += "Message-ID: <" + messageId + ">\r\n";
    return text + "\r\n";
  }

  // The pool frees the mailcore objects that headerWithData and dataWithStdString autorelease. The
  // result is the uid of the matched lost mail, or "" when none matched.
  static std::string match(CFolder& folder, const std::string& headerText, const std::string& newUid) {
    mailcore::AutoreleasePool pool;
    return folder.matchLostMail(
        mailcore::MessageHeader::headerWithData(mailcore::Data::dataWithStdString(headerText)), newUid);
  }
};

// Only the first server list fills the registry, keyed by uid and holding the mail's id. Later
// lists still mark mails missing. Explicit register and unregister calls work on their own.
TEST_F(LostMailTest, TheFirstServerListRegistersTheMailsItLacksOnce) {
  CFolderManager::FolderPtr folder = folderWith({"5", "6", "7"});
  folder->setServerUids({{"6", 1}, {"7", 2}});
  EXPECT_EQ(folder->lostMails(), (std::map<std::string, std::uint32_t>{{"5", folder->getMailHandle("5")->id()}}));
  EXPECT_TRUE(folder->isMissingOnServer("5"));
  EXPECT_FALSE(folder->isMissingOnServer("6"));
  // "6" is now missing on the server, yet the registry still holds one entry. This second list
  // registered nothing.
  folder->setServerUids({{"7", 1}});
  EXPECT_EQ(folder->lostMails().size(), 1u);
  EXPECT_TRUE(folder->isMissingOnServer("6"));
  folder->unregisterLostMail("5");
  EXPECT_TRUE(folder->lostMails().empty());
  folder->registerLostMail(folder->getMailHandle("6"));
  EXPECT_EQ(folder->lostMails().count("6"), 1u);
}

// Each case changes exactly one of the four fields: the message id, the sender's name, the date by
// one second, or the subject. Only the case with all four equal matches. With TZ set to UTC, the
// stored "2024-01-02 03:04:05" equals the header's "03:04:05 +0000".
TEST_F(LostMailTest, OnlyAllFourTextsMatch) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string date = "Tue, 02 Jan 2024 03:04:05 +0000";
  struct Case {
    std::string header;
    std::string matched;
  };
  const Case cases[] = {
      {header("subject 5", "Alice <alice@example.com>", date, "m5@example.com"), "5"},
      {header("subject 5", "Alice <alice@example.com>", date, "other@example.com"), ""},
      {header("subject 5", "Alicia <alice@example.com>", date, "m5@example.com"), ""},
      {header("subject 5", "Alice <alice@example.com>", "Tue, 02 Jan 2024 03:04:06 +0000", "m5@example.com"), ""},
      {header("subject 6", "Alice <alice@example.com>", date, "m5@example.com"), ""},
  };
  for (const Case& c : cases) {
    // A fresh folder is built for each case because a successful match removes "5" from the
    // registry.
    CFolderManager::FolderPtr folder = folderWith({"5", "6"});
    folder->registerLostMail(folder->getMailHandle("5"));
    EXPECT_EQ(match(*folder, c.header, "105"), c.matched) << c.header;
    // A match removes the entry, and a miss keeps it: the expected count is 0 after a match and 1
    // after a miss.
    EXPECT_EQ(folder->lostMails().count("5"), c.matched.empty() ? 1u : 0u) << c.header;
  }
}

TEST_F(LostMailTest, AMailGoneFromTheFolderLeavesTheRegistryDuringTheWalk) {
  CFolderManager::FolderPtr folder = folderWith({"5", "6"});
  CFolder::MailPtr five = folder->getMailHandle("5");
  folder->registerLostMail(five);
  folder->registerLostMail(folder->getMailHandle("6"));
  // The mail object is removed while its uid is still registered.
  folder->removeMailObject(static_cast<unsigned>(five->id()), five, "5", "");
  // A header with only Subject and To matches nothing. The walk still drops the entry whose mail
  // is gone and keeps "6".
  EXPECT_EQ(match(*folder, header("nothing", "", "", ""), "9"), "");
  EXPECT_EQ(folder->lostMails().count("5"), 0u);
  EXPECT_EQ(folder->lostMails().count("6"), 1u);
}

// Under one code, the first three failures return counts 1, 2 and 3. The fourth returns a time
// instead of a count, and the fetch stays paused until kFetchPauseSeconds after that time.
TEST_F(LostMailTest, FailureCountsBecomeATimeThatPausesTheFetch) {
  CFolderManager::FolderPtr folder = folderWith({});
  const std::int64_t before = std::time(nullptr);
  EXPECT_EQ(folder->countFetchFailure("9", 7), 1);
  EXPECT_EQ(folder->countFetchFailure("9", 7), 2);
  EXPECT_EQ(folder->countFetchFailure("9", 7), 3);
  EXPECT_FALSE(folder->isFetchPaused("9", before));
  // This is a time, not a count, so it is at least the clock value read before the calls.
  const int fourth = folder->countFetchFailure("9", 7);
  EXPECT_GE(fourth, before);
  EXPECT_GE(folder->countFetchFailure("9", 7), fourth);
  // A different code restarts the count at 1, but the pause that has already begun remains.
  EXPECT_EQ(folder->countFetchFailure("9", 3), 1);
  // Any time up to the pause's end counts as paused, even one earlier than the failure that
  // started it.
  EXPECT_TRUE(folder->isFetchPaused("9", before));
  EXPECT_TRUE(folder->isFetchPaused("9", fourth + CFolder::kFetchPauseSeconds - 1));
  EXPECT_FALSE(folder->isFetchPaused("9", fourth + CFolder::kFetchPauseSeconds + 1));
  // A uid with no failures is never paused.
  EXPECT_FALSE(folder->isFetchPaused("10", before));
  // A time under a code of 5 or less never pauses.
  for (int i = 0; i < 4; ++i) folder->countFetchFailure("11", 5);
  EXPECT_FALSE(folder->isFetchPaused("11", before));
  // Uid "9" holds two entries once failures under codes 7 and 3 have been counted.
  EXPECT_EQ(folder->fetchFailures("9").size(), 2u);
}

}  // namespace
