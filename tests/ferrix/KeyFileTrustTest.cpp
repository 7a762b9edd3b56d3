// A key file the engine did not keep for this user is no key: another user's copy, a link, one others
// may write, or one reached through a link below the key folder is refused and named in the engine's
// log. The engine writes and removes its key files through no link.
#include "FerrixTestSupport.h"

#include "ferrix/KeyFile.h"
#include "ferrix/SmCrypto.h"
#include "platform/OwnPath.h"
#include "support/DistrustedFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace ferrixtest {
namespace {

constexpr char kIdentity[] = "keys@example.com";
constexpr char kPin[] = "pin-1";

// A key as a key server hands it over, sealed under kPin.
std::string handedKey() {
  static const std::string text = [] {
    ferrix::KeyRecord record;
    record.identity = ferrix::normalizeIdentity(kIdentity);
    record.issuer = "KGC-test";
    record.scalar = ferrix::sm2ScalarForIdentity(ferrix::randomBytes(32), record.identity);
    const ferrix::Bytes sealed = ferrix::sealKeyRecord(record, kPin, 1000);
    return ferrix::base64Encode(sealed.data(), sealed.size());
  }();
  return text;
}

std::size_t entriesOf(const std::string& folder) {
  std::size_t count = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

class KeyFileTrust : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    identities_.push_back(kIdentity);
  }

 public:

  // Points the engine at the fresh key folder `name` and has it store the key there; `elsewhere_`
  // is a fresh folder beside it for what a planted link leads to.
  void storeKeyIn(const std::string& name) {
    keyFolder_ = dir_ / name;
    elsewhere_ = dir_ / (name + "-elsewhere");
    ASSERT_EQ(0, ::mkdir(elsewhere_.c_str(), 0700));
    ASSERT_EQ(1, SetGlobalAttribute(FERRIX_ATTR_KEY_FOLDER, keyFolder_.c_str()));
    ASSERT_EQ(1, PrivateContentToDevice(handle_, handedKey().c_str(), kPin));
  }

  std::string keyFile() const { return EngineTest::keyFile(kIdentity); }
  std::string keyFolder() const { return keyFile().substr(0, keyFile().rfind('/')); }
  std::string privateFiles() const { return keyFolder_ + "/PrivateFiles"; }
  std::string engineLog() const { return testsupport::readFile(dir_ / "engine.txt"); }

  // Moves `path` into `elsewhere_` and puts a symbolic link to it in its place: the moved path.
  std::string linkInPlaceOf(const std::string& path) {
    const std::string moved = elsewhere_ + "/" + path.substr(path.rfind('/') + 1);
    EXPECT_EQ(0, ::rename(path.c_str(), moved.c_str())) << path;
    EXPECT_EQ(0, ::symlink(moved.c_str(), path.c_str())) << path;
    return moved;
  }

  std::string elsewhere_;
};

TEST_F(KeyFileTrust, EveryReaderRefusesAKeyFileAnotherUserCouldHaveChosen) {
  int index = 0;
  for (const auto& c : testsupport::distrustCases()) {
    SCOPED_TRACE(c.name);
    if (!testsupport::canPlant(c.how)) continue;
    storeKeyIn("case" + std::to_string(index++));
    const std::string refusal = testsupport::plantDistrusted(c.how, keyFile(), elsewhere_) + ": not read";
    ASSERT_NE(": not read", refusal);
    // The same content as the user's own key: only the checks keep it out.
    EXPECT_EQ(0, IsUserExists(handle_, kIdentity, "", 1));
    EXPECT_EQ(FERRIX_E_KEY_FILE_REFUSED, LoginLocalDeviceMulti(handle_, 1, kIdentity, kPin));
    EXPECT_EQ(FERRIX_E_KEY_FILE_REFUSED, ChangeCurrentUserEx(handle_, kIdentity, kPin, 0));
    EXPECT_EQ(0, IsUserLogined(handle_, kIdentity));
    // Chosen without its PIN, to have the PIN changed: refused as well, not the key stored last.
    EXPECT_EQ(FERRIX_E_KEY_FILE_REFUSED, ChangeCurrentUserEx(handle_, kIdentity, "", 0));
    const std::string log = engineLog();
    EXPECT_NE(std::string::npos, log.find(refusal)) << log;
  }
}

TEST_F(KeyFileTrust, TheUsersOwnKeyIsUsedAlsoWhenItsPrivateGroupMayWrite) {
  storeKeyIn("own");
  struct stat info {};
  ASSERT_EQ(0, ::lstat(keyFile().c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);
  ASSERT_EQ(0, ::lstat(keyFolder().c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 07777);
  EXPECT_EQ(1, IsUserExists(handle_, kIdentity, "", 1));
  EXPECT_EQ(1, ChangeCurrentUserEx(handle_, kIdentity, "", 0));
  EXPECT_EQ(1, LoginLocalDeviceMulti(handle_, 1, kIdentity, kPin));
  ASSERT_EQ(1, LogoutWithUser(handle_, kIdentity));

  // A umask of 002 gives the user's private group the write bit; another group would be refused.
  ASSERT_EQ(0, ::chmod(keyFile().c_str(), 0660));
  const bool groupIsPrivate = platform::systemGroupIsPrivate(::getegid(), ::geteuid());
  EXPECT_EQ(groupIsPrivate ? 1 : 0, IsUserExists(handle_, kIdentity, "", 1));
  EXPECT_EQ(groupIsPrivate ? 1 : FERRIX_E_KEY_FILE_REFUSED, LoginLocalDeviceMulti(handle_, 1, kIdentity, kPin));
  EXPECT_EQ(std::string::npos, engineLog().find(": not read"));
}

// Something put on the way to the key file, and what the log says when the call is refused for it (a
// link in a folder's place), or nullptr when it goes on without following it (a link in the key file's
// place).
struct PlantOnTheWay {
  const char* name;
  std::function<std::string(KeyFileTrust&)> plant;  // puts it there: the file a link leads to
  const char* refusal;
};

constexpr char kLinkRefusal[] = " is a symbolic link: ";

// A link in place of the key file and of each folder below the key folder.
std::vector<PlantOnTheWay> linksOnTheWay() {
  return {
      {"a link in place of the key", [](KeyFileTrust& t) { return t.linkInPlaceOf(t.keyFile()); }, nullptr},
      {"a link in place of the key's folder",
       [](KeyFileTrust& t) { return t.linkInPlaceOf(t.keyFolder()) + "/private.se"; }, kLinkRefusal},
      {"a link in place of PrivateFiles",
       [](KeyFileTrust& t) { return t.linkInPlaceOf(t.privateFiles()) + "/KEYS@EXAMPLE.COM/private.se"; },
       kLinkRefusal},
  };
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST_F(KeyFileTrust, StoringAKeyWritesThroughNoLink) {
  std::vector<PlantOnTheWay> cases = linksOnTheWay();
  cases.push_back({"a link where the new key is written first",
                   [](KeyFileTrust& t) {
                     const std::string victim = t.elsewhere_ + "/victim";
                     testsupport::writeFile(victim, "victim");
                     const std::string temp = t.keyFolder() + "/private.se.tmp" + std::to_string(::getpid());
                     EXPECT_EQ(0, ::symlink(victim.c_str(), temp.c_str()));
                     return victim;
                   },
                   nullptr});
  if (::geteuid() == 0) {
    cases.push_back({"the key's folder given to another user",
                     [](KeyFileTrust& t) {
                       EXPECT_EQ(0, ::chown(t.keyFolder().c_str(), testsupport::kUnusedUid, testsupport::kUnusedUid));
                       return t.keyFile();
                     },
                     " belongs to uid 54321, not to this user (uid 0): "});
  }
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeKeyIn("store" + std::to_string(index++));
    const std::string target = c.plant(*this);
    const std::string before = testsupport::readFile(target);
    const std::size_t entries = entriesOf(folderOf(target));
    ASSERT_FALSE(before.empty());

    EXPECT_EQ(c.refusal != nullptr ? FERRIX_E_KEY_FILE_REFUSED : FERRIX_OK,
              PrivateContentToDevice(handle_, handedKey().c_str(), kPin));
    EXPECT_EQ(before, testsupport::readFile(target));
    EXPECT_EQ(entries, entriesOf(folderOf(target)));
    if (c.refusal != nullptr) {
      EXPECT_NE(std::string::npos, engineLog().find(c.refusal + std::string("not written"))) << engineLog();
      continue;
    }
    struct stat info {};
    ASSERT_EQ(0, ::lstat(keyFile().c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(1, LoginLocalDeviceMulti(handle_, 1, kIdentity, kPin));
    ASSERT_EQ(1, LogoutWithUser(handle_, kIdentity));
  }
}

TEST_F(KeyFileTrust, DeletingAKeyRemovesNothingThroughALink) {
  int index = 0;
  for (const auto& c : linksOnTheWay()) {
    SCOPED_TRACE(c.name);
    storeKeyIn("delete" + std::to_string(index++));
    const std::string target = c.plant(*this);
    const std::string before = testsupport::readFile(target);
    ASSERT_FALSE(before.empty());

    EXPECT_EQ(c.refusal != nullptr ? FERRIX_E_KEY_FILE_REFUSED : FERRIX_OK, DeletePrivate(handle_, kIdentity));
    EXPECT_EQ(before, testsupport::readFile(target));
    if (c.refusal != nullptr) {
      EXPECT_NE(std::string::npos, engineLog().find(c.refusal + std::string("not removed"))) << engineLog();
    } else {
      EXPECT_FALSE(testsupport::pathExists(keyFolder()));  // the link went, and the emptied folder
    }
  }
}

}  // namespace
}  // namespace ferrixtest
