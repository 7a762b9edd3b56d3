// A mail folder's directory replaced by a link to another user's folder: the folder's load does not
// list or clean up what the link leads to, and neither deleting a mail nor deleting the account's
// data removes anything there; the log names the link.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "ReceiveTestSupport.h"
#include "StoreTestSupport.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "store/StoreNames.h"

using receivetest::namesIn;

namespace {

constexpr uid_t kLinkTestStranger = 65534;

std::string mailName(int n) {
  const std::string digits = std::to_string(n);
  return std::string(20 - digits.size(), '0') + digits + ".eml";
}

class StoreLinkTest : public storetest::StoreTest {
 protected:
  // The folder `folder` of `account` with its mails loaded, the store started; null on a failure.
  CFolderManager* loadedFolders(int account, int folder, CFolderManager::FolderPtr* loaded) {
    CFolderManager* folders = start().folderManagerOf(account);
    EXPECT_NE(folders, nullptr);
    if (folders == nullptr) return nullptr;
    *loaded = folders->folder(folder);
    EXPECT_TRUE(*loaded);
    if (!*loaded) return nullptr;
    (*loaded)->waitFolderInit();
    return folders;
  }
};

TEST_F(StoreLinkTest, ALinkInPlaceOfAMailFolderLeadsNowhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  Logger::installFailureLog();
  const int account = addAccount("user@example.com", 1);
  const std::string dir = FileUtil::joinPath(store_names::accountStoreRoot("data", "user@example.com", account), "Work");
  const int folder = addFolder(account, "Work", 0, 0, dir);
  ASSERT_TRUE(FileUtil::makeDirs(dir));
  std::vector<int> mails;
  for (int n = 1; n <= 2; ++n) {
    testsupport::writeFile(FileUtil::joinPath(dir, mailName(n)), "own");
    mails.push_back(addMail(account, folder, std::to_string(n), 4, 0, "2024-01-01 10:00:00", 0,
                            FileUtil::joinPath(dir, mailName(n))));
  }
  // Another user's folder with files of the same names, and one no mail names (a stray file of an
  // hour ago, which the folder's load would remove from its own directory).
  const std::string theirs = work() / "theirs";
  ASSERT_TRUE(FileUtil::makeDirs(theirs));
  for (int n = 1; n <= 3; ++n) {
    const std::string file = FileUtil::joinPath(theirs, mailName(n));
    testsupport::writeFile(file, "theirs");
    const timeval before{std::time(nullptr) - 3600, 0};
    const timeval times[2] = {before, before};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
    ASSERT_EQ(::chown(file.c_str(), kLinkTestStranger, kLinkTestStranger), 0);
  }
  ASSERT_EQ(::chown(theirs.c_str(), kLinkTestStranger, kLinkTestStranger), 0);
  const std::vector<std::string> kept = namesIn(theirs);
  ASSERT_EQ(::rename(dir.c_str(), (dir + "-moved").c_str()), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), dir.c_str()), 0);

  CFolderManager::FolderPtr object;
  CFolderManager* folders = loadedFolders(account, folder, &object);
  ASSERT_NE(folders, nullptr);
  EXPECT_EQ(namesIn(theirs), kept);
  object->deleteMailWithData(static_cast<unsigned>(mails[0]), true);
  EXPECT_EQ(namesIn(theirs), kept);
  folders->deleteAllFolderData();
  EXPECT_EQ(namesIn(theirs), kept);

  const std::string text = log();
  const std::string& linkPath = dir;
  EXPECT_NE(text.find(linkPath + " is a symbolic link: not listed"), std::string::npos);
  EXPECT_NE(text.find(linkPath + " is a symbolic link: not removed"), std::string::npos) << text;
}

// The folder's directory is replaced by the link once its mails are loaded. While another account
// of the same address lives, the deletion of the account's data goes mail by mail: it then comes
// to each mail's file through the link, and removes none of the files it leads to.
TEST_F(StoreLinkTest, AnAccountsDeletionRemovesNoFileThroughALinkedFolder) {
  Logger::installFailureLog();
  const int account = addAccount("user@example.com", 1);
  ASSERT_NE(addAccount("user@example.com", 1), account);
  const std::string dir = FileUtil::joinPath(store_names::accountStoreRoot("data", "user@example.com", account), "Work");
  const int folder = addFolder(account, "Work", 0, 0, dir);
  ASSERT_TRUE(FileUtil::makeDirs(dir));
  const std::string theirs = work() / "theirs";
  ASSERT_TRUE(FileUtil::makeDirs(theirs));
  for (int n = 1; n <= 2; ++n) {
    testsupport::writeFile(FileUtil::joinPath(dir, mailName(n)), "own");
    addMail(account, folder, std::to_string(n), 4, 0, "2024-01-01 10:00:00", 0, FileUtil::joinPath(dir, mailName(n)));
    testsupport::writeFile(FileUtil::joinPath(theirs, mailName(n)), "theirs");
  }
  if (::geteuid() == 0) {
    for (const std::string& path : {theirs, FileUtil::joinPath(theirs, mailName(1)), FileUtil::joinPath(theirs, mailName(2))}) {
      ASSERT_EQ(::chown(path.c_str(), kLinkTestStranger, kLinkTestStranger), 0) << path;
    }
  }
  const std::vector<std::string> kept = namesIn(theirs);

  CFolderManager::FolderPtr object;
  CFolderManager* folders = loadedFolders(account, folder, &object);
  ASSERT_NE(folders, nullptr);
  ASSERT_EQ(object->listMail().size(), 2u);
  ASSERT_EQ(::rename(dir.c_str(), (dir + "-moved").c_str()), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), dir.c_str()), 0);
  const std::size_t logStart = testsupport::logText().size();  // the folder's load named no link

  folders->deleteAllFolderData();
  EXPECT_EQ(namesIn(theirs), kept);
  for (int n = 1; n <= 2; ++n) EXPECT_EQ(testsupport::readFile(FileUtil::joinPath(theirs, mailName(n))), "theirs");
  EXPECT_TRUE(std::filesystem::is_symlink(dir));
  const std::string text = testsupport::logTextSince(logStart);
  EXPECT_NE(text.find(dir + " is a symbolic link: not removed"), std::string::npos) << text;
}

}  // namespace
