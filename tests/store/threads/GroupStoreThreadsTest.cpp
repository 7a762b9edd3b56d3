// Received groups stored while the folder is listed and its mails are marked: the mails of a group
// are parsed, encrypted and written on several threads, then committed together.
#include <atomic>
#include <dirent.h>
#include <future>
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

// Another store of a uid between a group's two steps (a single download of a known mail; a new
// mail's download) is what stays: the mail once, with that store's file, and the group's file gone.
TEST_F(GroupStoreThreadsTest, AMailStoredBetweenAGroupsStepsIsStoredOnce) {
  CFolderManager::FolderPtr inbox = startInbox();
  ASSERT_TRUE(inbox);
  MailRecord header;
  header.subject = "known";
  ASSERT_TRUE(inbox->saveMailData(header, "1", kMailHeaderOnly));
  mailcore::AutoreleasePool pool;
  const std::unique_ptr<CFolder::ReceivedGroup> written = inbox->writeReceivedGroup(parsed(1, 3, ""));
  for (const char* uid : {"1", "2"}) {
    const std::string other = "X-Other: single\r\n" + messageOf(std::stoi(uid));
    ASSERT_TRUE(inbox->storeReceivedMail(mailcore::Data::dataWithStdString(other), uid)) << uid;
  }
  const std::vector<CFolder::MailPtr> stored = inbox->commitReceivedGroup(*written);
  ASSERT_EQ(stored.size(), 3u);
  for (const CFolder::MailPtr& mail : stored) EXPECT_TRUE(mail);  // the first two as the single downloads stored them
  std::size_t listed = 0;
  for (const CFolder::MailPtr& mail : inbox->listMail(100, 0)) {
    ++listed;
    const std::string uid = mail->getEmailInfo(false)->uid;
    EXPECT_EQ(fileMessage(*mail).rfind("X-Other: single", 0) == 0, uid == "1" || uid == "2") << uid;
  }
  EXPECT_EQ(listed, 3u);
  EXPECT_EQ(filesIn(inbox->getStorePath()), 3u);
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
