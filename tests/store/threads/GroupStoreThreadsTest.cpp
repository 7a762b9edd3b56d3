// Received groups stored while the folder is listed and its mails are marked: the mails of a group
// are parsed, encrypted and written on several threads, then committed together.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ReceiveTestSupport.h"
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

class GroupStoreThreadsTest : public ReceiveTest {};

TEST_F(GroupStoreThreadsTest, GroupsStoredWhileTheFolderIsListedAndMarked) {
  const int account = enrolAccount(kEmail, 2);
  addFolder(account, "INBOX", kFolderInbox, 0, work() / "store/INBOX");
  AccountManager& manager = startLoggedIn(kEmail);
  CFolderManager::FolderPtr inbox = manager.folderManagerOf(account)->folder("INBOX");
  ASSERT_TRUE(inbox);
  inbox->waitFolderInit();
  constexpr int kGroups = 4;
  constexpr int kPerGroup = 30;
  // Half of each group is known as header-only mail already.
  for (int uid = 1; uid <= kGroups * kPerGroup; uid += 2) {
    MailRecord header;
    header.subject = "header of " + std::to_string(uid);
    ASSERT_TRUE(inbox->saveMailData(header, std::to_string(uid), kMailHeaderOnly));
  }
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
  for (int uid = 1; uid <= kGroups * kPerGroup; ++uid) {
    const CFolder::MailPtr mail = inbox->getMailHandle(std::to_string(uid));
    ASSERT_TRUE(mail) << uid;
    EXPECT_EQ(mail->state(), kMailFileStored) << uid;
    EXPECT_EQ(fileMessage(*mail), messageOf(uid)) << uid;
  }
}

}  // namespace
