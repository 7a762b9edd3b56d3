// A stored mail's file is read only when it is the user's own regular file that no one else may
// write, wherever it lies below the user data folder: another user's file, FIFO or device, a link,
// or a file others may write is not read by the mail reader, the attachments' reader (nor by the
// older format's reader it falls back to) or the saving of the stored file, and the mail reads as
// one whose file cannot be read. A second name the store gave its own file stays readable.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "StoreTestSupport.h"
#include "mailcore/MCData.h"
#include "mailcore/MCMessageParser.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "security/SecurityTool.h"
#include "store/CAttachment.h"
#include "support/AclSupport.h"

namespace foreignmailfiletest {
namespace {

using storetest::StoreTest;

constexpr uid_t kOtherUser = 54321;
constexpr int kSaveStoredFile = 6;  // the operation of setEmailAttr that copies a mail's stored file
constexpr char kMessage[] =
    "From: Alice <alice@example.com>\r\nTo: bob@example.com\r\nSubject: stored\r\n\r\nbody of the stored mail\r\n";
constexpr char kPlanted[] =
    "From: Mallory <mallory@example.com>\r\nTo: bob@example.com\r\nSubject: planted\r\n\r\nwhat another user wrote\r\n";

// What is put at the path of a stored mail's file.
enum class Planted {
  OtherUsersFile,           // another user's file holding a mail under the user's own key
  OtherUsersOldFormatFile,  // the same in the older format, which the attachments' reader falls back to
  OtherUsersFifo,
  Link,                     // to the user's own file holding a mail
  GroupWritableFile,        // the user's own, mode 0620, of a group other than the user's private one
  FileAnotherUserMayWrite,  // the user's own, 0600 with an ACL entry letting another user write
  SecondName,               // the stored file itself, linked under another name by the store
};

// Unblocks the readers stuck opening a FIFO (by opening its other end), should one still be there
// once `limit` has passed: a reader that waits on a FIFO is then seen failing, not hanging the tests.
class FifoWatch {
 public:
  FifoWatch(std::string path, std::chrono::seconds limit)
      : thread_([this, path = std::move(path), limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (wake_.wait_for(lock, limit, [this] { return done_; })) return;
          // Each reader after the first would wait again.
          while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; })) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            blocked_ = true;
            ::close(fd);
          }
        }) {}
  ~FifoWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  FifoWatch(const FifoWatch&) = delete;
  FifoWatch& operator=(const FifoWatch&) = delete;
  bool readerWasBlocked() const { return blocked_; }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> blocked_{false};
  std::thread thread_;
};


::testing::AssertionResult inAClosedFolderTwoLevelsDown(const std::string& file);

// What the readers of a stored mail's file made of it.
struct Readings {
  bool dataRead = false;
  std::string data;
  std::string attachments;
  int plainResult = 0;
  std::string plain;
  int saveResult = 0;
};

// Every reader read the file as one that cannot be read, and nothing was saved to `saved`.
void expectNothingRead(const Readings& read, const std::string& saved) {
  EXPECT_FALSE(read.dataRead);
  EXPECT_EQ(read.attachments, "");
  EXPECT_NE(read.plainResult, 0);
  EXPECT_EQ(read.plain, "");
  EXPECT_EQ(read.saveResult, -1);
  EXPECT_FALSE(FileUtil::fileExists(saved));
}

class ForeignMailFileTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Logger::installFailureLog();  // the readers' refusals are reported below the logger
    manager_ = &start();
    const FolderRecord tmp = manager_->getSysTmpFolder();
    ASSERT_GT(tmp.id, 0);
    folder_ = manager_->folderManagerOf(tmp.account_id)->folder(tmp.id);
    folder_->waitFolderInit();
  }

  std::string identity() const { return manager_->folderManagerOf(folder_->accountId())->getStoreKeyIdentity(); }

  // A mail stored as `uid` (null when it is not) and its file (in `file`), which must lie in a closed
  // folder two levels down.
  CFolder::MailPtr storeMailInAClosedFolder(const std::string& uid, std::string* file) {
    CFolder::MailPtr mail = storeMail(uid);
    if (!mail) return mail;
    *file = mail->getEmailInfo(false)->source_file;
    const ::testing::AssertionResult closed = inAClosedFolderTwoLevelsDown(*file);
    EXPECT_TRUE(closed);
    return closed ? mail : CFolder::MailPtr();
  }

  // A mail stored by the store itself from `message`.
  CFolder::MailPtr storeMail(const std::string& uid) {
    mailcore::AutoreleasePool pool;
    return folder_->saveMailData(mailcore::Data::dataWithStdString(kMessage), false, uid);
  }

  // Puts `planted` at `file`, the path of a stored mail's file.
  void plant(Planted planted, const std::string& file) {
    const std::string sm4Planted = work() / "planted.sm4";
    ASSERT_EQ(SecurityTool::SM4CryptEncryptToFile(kPlanted, std::strlen(kPlanted), identity(), sm4Planted), 1);
    switch (planted) {
      case Planted::OtherUsersFile:
      case Planted::GroupWritableFile:
      case Planted::FileAnotherUserMayWrite:
        testsupport::writeFile(file, testsupport::readFile(sm4Planted));
        break;
      case Planted::OtherUsersOldFormatFile:
        testsupport::writeFile(file, CryptUtil::desEncryptString(kPlanted));
        break;
      case Planted::OtherUsersFifo:
        ASSERT_EQ(::unlink(file.c_str()), 0);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << std::strerror(errno);
        break;
      case Planted::Link:
        ASSERT_EQ(::unlink(file.c_str()), 0);
        ASSERT_EQ(::symlink(sm4Planted.c_str(), file.c_str()), 0);
        break;
      case Planted::SecondName:
        ASSERT_EQ(::link(file.c_str(), (file + ".second").c_str()), 0);
        break;
    }
    const bool othersFile = planted == Planted::OtherUsersFile || planted == Planted::OtherUsersOldFormatFile ||
                            planted == Planted::OtherUsersFifo;
    if (othersFile) {
      ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
    }
    if (planted == Planted::GroupWritableFile) {
      ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), kOtherUser), 0);
      ASSERT_EQ(::chmod(file.c_str(), 0620), 0);
    }
    if (planted == Planted::FileAnotherUserMayWrite) {
      const std::string acl = testsupport::aclValue(
          testsupport::aclWith(0600, {{testsupport::kAclUser, 6, kOtherUser}}, 6));
      ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
          << std::strerror(errno);
    }
  }

  // What the readers of a stored mail's file make of `mail`'s: the mail reader, the attachments'
  // reader, the plain reading and the saving of the stored file to `saved`.
  Readings readAll(const CFolder::MailPtr& mail, const std::string& saved) {
    MailOp save;
    save.operation = kSaveStoredFile;
    save.mailId = mail->id();
    save.folderId = folder_->id();
    save.text = saved;
    Readings readings;
    mailcore::AutoreleasePool pool;
    mailcore::Data* data = mail->getMailData();
    readings.dataRead = data != nullptr;
    if (data != nullptr) readings.data = data->str();
    StoredMessage stored(mail);
    int result = 0;
    mailcore::MessageParser* parser = stored.parser(&result);
    if (parser != nullptr && parser->data() != nullptr) readings.attachments = parser->data()->str();
    MailRecord record = *mail->getEmailInfo(false);
    readings.plainResult = folder_->readPlainMessage(record, readings.plain);
    readings.saveResult = manager_->setEmailAttr(folder_->accountId(), save);
    return readings;
  }

  AccountManager* manager_ = nullptr;
  CFolderManager::FolderPtr folder_;
};

// Every folder from the user data folder down to `file`'s is closed to others, and `file` lies at
// least two levels below it.
::testing::AssertionResult inAClosedFolderTwoLevelsDown(const std::string& file) {
  const std::string top = get_user_path() + "/";
  if (file.rfind(top, 0) != 0) return ::testing::AssertionFailure() << file << " is not below " << top;
  int levels = 0;
  for (std::size_t slash = file.find('/', top.size()); slash != std::string::npos; slash = file.find('/', slash + 1)) {
    ++levels;
    struct stat info {};
    const std::string folder = file.substr(0, slash);
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 022) != 0) {
      return ::testing::AssertionFailure() << folder << " is not a folder closed to others";
    }
  }
  if (levels < 2) return ::testing::AssertionFailure() << file << " lies less than two levels down";
  return ::testing::AssertionSuccess();
}

TEST_F(ForeignMailFileTest, OnlyTheUsersOwnFileNoOneElseMayWriteIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const struct {
    Planted planted;
    const char* logged;  // what the log says of the file, after its path; null: it is read
  } cases[] = {
      {Planted::OtherUsersFile, " belongs to uid 54321, not to this user (uid 0): not read"},
      {Planted::OtherUsersOldFormatFile, " belongs to uid 54321, not to this user (uid 0): not read"},
      {Planted::OtherUsersFifo, " is not a regular file: not read"},
      {Planted::Link, " is a symbolic link: not read"},
      {Planted::GroupWritableFile, " can be written by group 54321, not this user's private group (mode 0620): not read"},
      {Planted::FileAnotherUserMayWrite, " can be written by uid 54321 through its ACL (mode 0660): not read"},
      {Planted::SecondName, nullptr},
  };
  int uid = 0;
  for (const auto& c : cases) {
    const std::string name = std::to_string(++uid);
    SCOPED_TRACE(name);
    std::string file;
    const CFolder::MailPtr mail = storeMailInAClosedFolder(name, &file);
    ASSERT_TRUE(mail);
    plant(c.planted, file);
    const std::string saved = work() / ("saved-" + name + ".eml");
    const FifoWatch watch(file, std::chrono::seconds(10));
    const Readings read = readAll(mail, saved);

    EXPECT_FALSE(watch.readerWasBlocked());
    if (c.logged == nullptr) {
      ASSERT_TRUE(read.dataRead);
      EXPECT_EQ(read.data, kMessage);
      EXPECT_EQ(read.attachments, kMessage);
      EXPECT_EQ(read.plainResult, 0);
      EXPECT_EQ(read.plain, kMessage);
      EXPECT_EQ(read.saveResult, 0);
      continue;
    }
    expectNothingRead(read, saved);
    EXPECT_NE(log().find(file + c.logged), std::string::npos) << c.logged;
  }
}

// A folder on the way to a stored mail's file, replaced by a symbolic link (another user's to their
// folder, as one who could once write there would leave it, or the user's own), is not followed: the
// file of the stored mail's name it leads to is not read, whoever it belongs to, by the mail reader,
// the attachments' reader or the saving of the stored file.
TEST_F(ForeignMailFileTest, NoLinkInPlaceOfAFolderOnTheWayIsFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link and a folder to another user";
  const struct {
    uid_t linkOwner;
    uid_t folderOwner;  // the folder the link leads to
    uid_t fileOwner;    // the file of the stored mail's name in it
  } cases[] = {
      {kOtherUser, kOtherUser, 0},
      {kOtherUser, kOtherUser, kOtherUser},
      {0, 0, 0},
  };
  int uid = 100;
  for (const auto& c : cases) {
    const std::string name = std::to_string(++uid);
    SCOPED_TRACE(name);
    std::string file;
    const CFolder::MailPtr mail = storeMailInAClosedFolder(name, &file);
    ASSERT_TRUE(mail);
    const std::string folder = file.substr(0, file.rfind('/'));
    const std::string elsewhere = work() / ("elsewhere-" + name);
    const std::string sm4Planted = work() / "planted.sm4";
    ASSERT_EQ(SecurityTool::SM4CryptEncryptToFile(kPlanted, std::strlen(kPlanted), identity(), sm4Planted), 1);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    const std::string planted = elsewhere + file.substr(folder.size());
    testsupport::writeFile(planted, testsupport::readFile(sm4Planted));
    ASSERT_EQ(::chmod(planted.c_str(), 0600), 0);
    ASSERT_EQ(::chown(planted.c_str(), c.fileOwner, c.fileOwner), 0);
    ASSERT_EQ(::chown(elsewhere.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(::rename(folder.c_str(), (folder + ".away").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
    ASSERT_EQ(::lchown(folder.c_str(), c.linkOwner, c.linkOwner), 0);
    const std::string saved = work() / ("saved-" + name + ".eml");
    expectNothingRead(readAll(mail, saved), saved);
    EXPECT_NE(log().find(file + " lies beyond the symbolic link " + folder + ": not read"), std::string::npos);
    ASSERT_EQ(::unlink(folder.c_str()), 0);
    ASSERT_EQ(::rename((folder + ".away").c_str(), folder.c_str()), 0);
  }
}

}  // namespace
}  // namespace foreignmailfiletest
