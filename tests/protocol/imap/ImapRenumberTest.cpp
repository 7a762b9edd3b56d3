// A server that numbers a folder anew (its uid list and indexes lost, a new UIDVALIDITY): the next
// receive stores nothing twice, the stored mails keep their bodies, flags and tags, and flag
// changes made afterwards reach the mails they were made on.
#include <ctime>

#include "ImapTestSupport.h"
#include "mailcore/MCMessageHeader.h"

namespace {

using imaptest::KeyedImapTest;
using storetest::eventually;

class ImapRenumberTest : public KeyedImapTest {
 protected:
  void receive(int id) { receiveFolder(id, "INBOX"); }

  std::uint32_t serverUidOf(const std::string& subject) {
    mailcore::AutoreleasePool pool;
    mailcore::ErrorCode error = mailcore::ErrorNone;
    mailcore::Array* messages = otherClient()->fetchMessagesByUID(
        MCSTR("INBOX"), mailcore::IMAPMessagesRequestKindHeaderSubject,
        mailcore::IndexSet::indexSetWithRange(mailcore::RangeMake(1, UINT64_MAX)), nullptr, &error);
    for (unsigned i = 0; messages != nullptr && i < messages->count(); ++i) {
      auto* message = messages->at<mailcore::IMAPMessage>(i);
      mailcore::String* found = message->header()->subject();
      if (found != nullptr && found->utf8() == subject) return message->uid();
    }
    ADD_FAILURE() << "no message \"" << subject << "\" on the server";
    return 0;
  }

  std::uint32_t uidValidity() {
    mailcore::AutoreleasePool pool;
    mailcore::ErrorCode error = mailcore::ErrorNone;
    mailcore::IMAPFolderStatus* status = otherClient()->folderStatus(MCSTR("INBOX"), &error);
    return status != nullptr ? status->uidValidity() : 0;
  }

  MailRecord rowOf(int id, const std::string& subject) {
    std::vector<MailRecord> rows;
    db().queryMailsByFolder(id, folder(id, "INBOX")->id(), rows);
    for (const MailRecord& row : rows) {
      if (row.subject == subject && row.done != kMailDeleted) return row;
    }
    ADD_FAILURE() << "no row \"" << subject << "\"";
    return MailRecord();
  }
};

TEST_F(ImapRenumberTest, TheNextReceiveDuplicatesNothingAndKeepsBodiesFlagsAndTags) {
  for (int n = 1; n <= 7; ++n) deliver("", "renumbered " + std::to_string(n));
  // The first two go before the first receive: the others are stored under uids 3 to 7, which the
  // renumbered folder gives to other messages.
  {
    mailcore::AutoreleasePool pool;
    mailcore::ErrorCode error = mailcore::ErrorNone;
    auto* other = otherClient();
    other->storeFlagsByUID(MCSTR("INBOX"), mailcore::IndexSet::indexSetWithRange(mailcore::RangeMake(1, 1)),
                           mailcore::IMAPStoreFlagsRequestKindAdd, mailcore::MessageFlagDeleted, &error);
    ASSERT_EQ(error, mailcore::ErrorNone);
    other->expunge(MCSTR("INBOX"), &error);
    ASSERT_EQ(error, mailcore::ErrorNone);
  }
  const std::time_t numbered = std::time(nullptr);
  const std::uint32_t oldValidity = uidValidity();
  const int id = enrolledAccount("1");
  receive(id);
  const auto inbox = folder(id, "INBOX");
  EXPECT_TRUE(eventually([&] { return protocol(id)->FetchMsg("INBOX", serverUidOf("renumbered 4")) == 0; }));
  ASSERT_TRUE(eventually([&] { return rowOf(id, "renumbered 4").done == kMailFileStored; }));
  const std::string body = rowOf(id, "renumbered 4").source_file;
  const auto tagged = inbox->getMailHandle(std::to_string(serverUidOf("renumbered 5")));
  ASSERT_TRUE(tagged);
  tagged->setTag("重要", 1);
  otherClientAddsFlags("INBOX", serverUidOf("renumbered 3"), mailcore::MessageFlagSeen);
  otherClientAddsFlags("INBOX", serverUidOf("renumbered 6"), mailcore::MessageFlagFlagged);
  receive(id);
  expectStoredAsOnServer(id, "INBOX", false);

  // A restart of the service in between: the folder's numbering is remembered across it.
  manager_ = &start();
  // A new UIDVALIDITY is the time of the new numbering: it must fall in a later second.
  ASSERT_TRUE(eventually([&] { return std::time(nullptr) > numbered + 1; }, std::chrono::seconds(5)));
  peer().restart([this] { peer().forgetUids(user()); });
  ASSERT_NE(uidValidity(), oldValidity);
  ASSERT_EQ(serverUidOf("renumbered 3"), 1u) << "the survivors are numbered from 1 again";
  deliver("", "after the renumbering");
  receive(id);
  expectStoredAsOnServer(id, "INBOX", false);
  EXPECT_EQ(rowOf(id, "renumbered 4").done, kMailFileStored);
  EXPECT_EQ(rowOf(id, "renumbered 4").source_file, body);
  EXPECT_TRUE(FileUtil::fileExists(body));
  EXPECT_EQ(rowOf(id, "renumbered 5").tag, "重要");
  EXPECT_EQ(rowOf(id, "renumbered 3").isread, 1);
  EXPECT_EQ(rowOf(id, "renumbered 6").istop, 1);
  EXPECT_EQ(rowOf(id, "after the renumbering").uid, std::to_string(serverUidOf("after the renumbering")));

  // Flags changed by another client now reach the mails they were changed on, here and after a restart.
  otherClientAddsFlags("INBOX", serverUidOf("renumbered 7"), mailcore::MessageFlagSeen);
  receive(id);
  expectStoredAsOnServer(id, "INBOX", false);
  EXPECT_EQ(rowOf(id, "renumbered 7").isread, 1);
  manager_ = &start();
  otherClientAddsFlags("INBOX", serverUidOf("renumbered 5"), mailcore::MessageFlagFlagged);
  receive(id);
  expectStoredAsOnServer(id, "INBOX", false);
  EXPECT_EQ(rowOf(id, "renumbered 5").istop, 1);
  EXPECT_EQ(rowOf(id, "renumbered 5").tag, "重要");
}

}  // namespace
