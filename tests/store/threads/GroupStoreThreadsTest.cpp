// Received groups stored while the folder is listed and its mails are marked: the mails of a group
// are parsed, encrypted and written on several threads, then committed together.
#include <atomic>
#include <dirent.h>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ReceiveTestSupport.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCString.h"

namespace {

using receivetest::ReceiveTest;

constexpr char kEmail[] = "group@example.test";

std::string messageOf(int uid) {
  std::string body;
  for (int line = 0; line < 200; ++line) body += "line " + std::to_string(line) + " of mail " + std::to_string(uid) + "\r\n";
  return "From: Sender <sender@example.test>\r\nTo: group@example.test\r\nSubject: group " + std::to_string(uid) +
         "\r\nMessage-ID: <" + std::to_string(uid) + "@group.test>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>" +
         body + "</p>\r\n--b\r\nContent-Type: text/plain; name=\"a.txt\"\r\nContent-Disposition: attachment; "
         "filename=\"a.txt\"\r\n\r\n" + body + "--b--\r\n";
}

class GroupStoreThreadsTest : public ReceiveTest {
 protected:
  CFolderManager::FolderPtr startInbox() {
    const int account = enrolAccount(kEmail, 2);
    addFolder(account, "INBOX", kFolderInbox, 0, work() / "store/INBOX");
    AccountManager& manager = startLoggedIn(kEmail);
    CFolderManager::FolderPtr inbox = manager.folderManagerOf(account)->folder("INBOX");
    if (inbox) inbox->waitFolderInit();
    return inbox;
  }

  // The parsed messages of the uids, kept by the pool of the caller.
  static std::vector<std::pair<mailcore::MessageParser*, std::string>> parsed(int first, int last, const std::string& tag) {
    std::vector<std::pair<mailcore::MessageParser*, std::string>> messages;
    for (int uid = first; uid <= last; ++uid) {
      mailcore::Data* data = mailcore::Data::dataWithStdString(tag + messageOf(uid));
      messages.emplace_back(mailcore::MessageParser::messageParserWithData(data), std::to_string(uid));
    }
    return messages;
  }

  static void knowOddUids(CFolder& inbox, int last) {
    for (int uid = 1; uid <= last; uid += 2) {
      MailRecord header;
      header.subject = "header of " + std::to_string(uid);
      ASSERT_TRUE(inbox.saveMailData(header, std::to_string(uid), kMailHeaderOnly));
    }
  }

  static void expectStoredWhole(CFolder& inbox, int last) {
    for (int uid = 1; uid <= last; ++uid) {
      const CFolder::MailPtr mail = inbox.getMailHandle(std::to_string(uid));
      ASSERT_TRUE(mail) << uid;
      EXPECT_EQ(mail->state(), kMailFileStored) << uid;
      EXPECT_EQ(fileMessage(*mail), messageOf(uid)) << uid;
    }
  }

  static std::size_t filesIn(const std::string& folder) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir)) count += entry->d_type == DT_REG ? 1 : 0;
      ::closedir(dir);
    }
    return count;
  }
};

// A group's files are written while the rows of the group before are committed on another thread,
// as a download stores its runs.
TEST_F(GroupStoreThreadsTest, AGroupIsWrittenWhileTheGroupBeforeIsCommitted) {
  CFolderManager::FolderPtr inbox = startInbox();
  ASSERT_TRUE(inbox);
  constexpr int kGroups = 4;
  constexpr int kPerGroup = 20;
  knowOddUids(*inbox, kGroups * kPerGroup);
  mailcore::AutoreleasePool pool;
  std::future<int> committing;
  int stored = 0;
  for (int group = 0; group < kGroups; ++group) {
    std::shared_ptr<CFolder::ReceivedGroup> written =
        inbox->writeReceivedGroup(parsed(group * kPerGroup + 1, (group + 1) * kPerGroup, ""));
    if (committing.valid()) stored += committing.get();
    committing = std::async(std::launch::async, [inbox, written] {
      mailcore::AutoreleasePool threadPool;
      int count = 0;
      for (const CFolder::MailPtr& mail : inbox->commitReceivedGroup(*written)) count += mail ? 1 : 0;
      return count;
    });
  }
  stored += committing.get();
  EXPECT_EQ(stored, kGroups * kPerGroup);
  expectStoredWhole(*inbox, kGroups * kPerGroup);
}

// What another store made of a uid between a group's two steps, for new and known uids alike. A
// mail another store gave its body (a single download) keeps that store's file, and that store
// tells of it; a header-only row made meanwhile (a receive's header of a new mail) receives the
// group's body and keeps its mail id; with nothing meanwhile the group's body is stored. Each uid is
// one mail, stored whole, and every file in the folder is one mail's.
TEST_F(GroupStoreThreadsTest, WhatAnotherStoreMadeOfAUidBetweenAGroupsStepsIsKeptOnceAndWhole) {
  enum class Meanwhile { kNothing, kBody, kHeaderRow };
  struct Case {
    int uid;
    bool known;
    Meanwhile meanwhile;
  } const cases[] = {{1, true, Meanwhile::kBody},      {2, false, Meanwhile::kBody},
                     {3, true, Meanwhile::kHeaderRow}, {4, false, Meanwhile::kHeaderRow},
                     {5, true, Meanwhile::kNothing},   {6, false, Meanwhile::kNothing}};
  constexpr std::size_t kMails = sizeof cases / sizeof cases[0];
  CFolderManager::FolderPtr inbox = startInbox();
  ASSERT_TRUE(inbox);
  std::map<int, int> idBefore;
  for (const Case& c : cases) {
    if (!c.known) continue;
    MailRecord header;
    header.subject = "known";
    const CFolder::MailPtr known = inbox->saveMailData(header, std::to_string(c.uid), kMailHeaderOnly);
    ASSERT_TRUE(known) << c.uid;
    idBefore[c.uid] = known->id();
  }
  mailcore::AutoreleasePool pool;
  const std::unique_ptr<CFolder::ReceivedGroup> written = inbox->writeReceivedGroup(parsed(1, kMails, ""));
  for (const Case& c : cases) {
    const std::string uid = std::to_string(c.uid);
    if (c.meanwhile == Meanwhile::kBody) {
      const std::string other = "X-Other: single\r\n" + messageOf(c.uid);
      ASSERT_TRUE(inbox->storeReceivedMail(mailcore::Data::dataWithStdString(other), uid)) << uid;
    } else if (c.meanwhile == Meanwhile::kHeaderRow) {
      mailcore::MessageParser* header = mailcore::MessageParser::messageParserWithData(
          mailcore::Data::dataWithStdString(messageOf(c.uid)));
      const std::vector<CFolder::MailPtr> rows = inbox->saveHeaders({{header->header(), uid}});
      ASSERT_TRUE(rows.front()) << uid;
      ASSERT_LT(rows.front()->state(), kMailParsed) << uid;
      idBefore[c.uid] = rows.front()->id();
    }
  }
  const std::vector<CFolder::MailPtr> stored = inbox->commitReceivedGroup(*written);
  ASSERT_EQ(stored.size(), kMails);
  ASSERT_EQ(written->storedByOther.size(), kMails);
  for (std::size_t i = 0; i < kMails; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.uid);
    ASSERT_TRUE(stored[i]);
    // Only what another store gave its body is that store's to tell.
    EXPECT_EQ(written->storedByOther[i], c.meanwhile == Meanwhile::kBody);
    const CFolder::MailPtr mail = inbox->getMailHandle(std::to_string(c.uid));
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail, stored[i]);
    EXPECT_EQ(mail->state(), kMailFileStored);
    if (idBefore.count(c.uid) != 0) {
      EXPECT_EQ(mail->id(), idBefore[c.uid]);
    }
    const std::string expected = (c.meanwhile == Meanwhile::kBody ? "X-Other: single\r\n" : "") + messageOf(c.uid);
    EXPECT_EQ(fileMessage(*mail), expected);
  }
  std::size_t listed = 0;
  for (const CFolder::MailPtr& mail : inbox->listMail(100, 0)) {
    ++listed;
    EXPECT_EQ(mail->state(), kMailFileStored) << mail->getEmailInfo(false)->uid;
  }
  EXPECT_EQ(listed, kMails);
  EXPECT_EQ(filesIn(inbox->getStorePath()), kMails);
}

TEST_F(GroupStoreThreadsTest, GroupsStoredWhileTheFolderIsListedAndMarked) {
  CFolderManager::FolderPtr inbox = startInbox();
  ASSERT_TRUE(inbox);
  constexpr int kGroups = 4;
  constexpr int kPerGroup = 30;
  // Half of each group is known as header-only mail already.
  knowOddUids(*inbox, kGroups * kPerGroup);
  std::atomic<bool> stop{false};
  std::thread lister([&] {
    while (!stop.load()) {
      for (const CFolder::MailPtr& mail : inbox->listMail(50, 0)) mail->storeFlag(0, 0x10000);
    }
  });
  int stored = 0;
  for (int group = 0; group < kGroups; ++group) {
    mailcore::AutoreleasePool pool;
    std::vector<std::pair<mailcore::Data*, std::string>> messages;
    for (int uid = group * kPerGroup + 1; uid <= (group + 1) * kPerGroup; ++uid) {
      messages.emplace_back(mailcore::Data::dataWithStdString(messageOf(uid)), std::to_string(uid));
    }
    for (const CFolder::MailPtr& mail : inbox->saveNewMailBatch(messages)) stored += mail ? 1 : 0;
  }
  stop = true;
  lister.join();
  EXPECT_EQ(stored, kGroups * kPerGroup);
  expectStoredWhole(*inbox, kGroups * kPerGroup);
}

}  // namespace
