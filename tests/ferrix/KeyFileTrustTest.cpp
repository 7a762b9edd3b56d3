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

// Temporary files of key writers beside the key: those whose writer no longer runs, each a whole
// copy of a key, and those of running writers, which may be about to take its place.
struct KeyTemporaries {
  explicit KeyTemporaries(const std::string& folder) : folder(folder) {}

  enum class Beside { None, Others, OthersAndThisProcess };

  // Plants the dead writers' files (one regular, one a link, one a FIFO that would block a reader)
  // and, as `beside` says, a running writer's and names that are no writer's, and this process's
  // (which its own next write takes as its own).
  void plant(Beside beside) {
    const std::string victim = folder + "-victim";
    testsupport::writeFile(victim, "victim");
    gone = {"private.se.tmp" + std::to_string(finishedProcess()), "private.se.tmp" + std::to_string(finishedProcess()),
            "private.se.tmp" + std::to_string(finishedProcess())};
    testsupport::writeFile(folder + "/" + gone[0], "a copy of the key");
    EXPECT_EQ(0, ::symlink(victim.c_str(), (folder + "/" + gone[1]).c_str()));
    EXPECT_EQ(0, ::mkfifo((folder + "/" + gone[2]).c_str(), 0600));
    kept.clear();
    if (beside == Beside::None) return;
    kept = {"private.se.tmp" + std::to_string(running.pid()), "private.se.tmp0" + std::to_string(running.pid()),
            "private.se.tmp", "private.set.tmp" + std::to_string(ended)};
    if (beside == Beside::OthersAndThisProcess) kept.push_back("private.se.tmp" + std::to_string(::getpid()));
    for (const std::string& name : kept) testsupport::writeFile(folder + "/" + name, "kept");
  }

  void expectOnlyLiveOnesLeft() const {
    for (const std::string& name : gone) EXPECT_FALSE(entryAt(folder + "/" + name)) << name;
    for (const std::string& name : kept) EXPECT_EQ("kept", testsupport::readFile(folder + "/" + name)) << name;
    EXPECT_EQ("victim", testsupport::readFile(folder + "-victim"));
  }

  std::string folder;
  RunningProcess running;
  const pid_t ended = finishedProcess();
  std::vector<std::string> gone;
  std::vector<std::string> kept;
};

TEST_F(KeyFileTrust, ADeadWritersCopyOfTheKeyGoesAtTheNextWriteAndWithTheKey) {
  storeKeyIn("temporaries");
  KeyTemporaries temporaries(keyFolder());
  temporaries.plant(KeyTemporaries::Beside::Others);
  ASSERT_EQ(FERRIX_OK, PrivateContentToDevice(handle_, handedKey().c_str(), kPin));
  temporaries.expectOnlyLiveOnesLeft();
  EXPECT_EQ(1, LoginLocalDeviceMulti(handle_, 1, kIdentity, kPin));
  ASSERT_EQ(1, LogoutWithUser(handle_, kIdentity));

  temporaries.plant(KeyTemporaries::Beside::OthersAndThisProcess);
  ASSERT_EQ(FERRIX_OK, DeletePrivate(handle_, kIdentity));
  EXPECT_FALSE(entryAt(keyFile()));
  temporaries.expectOnlyLiveOnesLeft();  // and their folder with them

  // With only dead writers' files beside it, the key's folder goes with the key.
  for (const std::string& name : temporaries.kept) ASSERT_EQ(0, ::unlink((keyFolder() + "/" + name).c_str()));
  ASSERT_EQ(FERRIX_OK, PrivateContentToDevice(handle_, handedKey().c_str(), kPin));
  temporaries.plant(KeyTemporaries::Beside::None);
  ASSERT_EQ(FERRIX_OK, DeletePrivate(handle_, kIdentity));
  EXPECT_FALSE(entryAt(keyFolder()));
  EXPECT_EQ("victim", testsupport::readFile(keyFolder() + "-victim"));

  // A write killed before the first key was stored leaves no key: deleting it still clears its copy.
  ASSERT_EQ(0, ::mkdir(keyFolder().c_str(), 0700));
  temporaries.plant(KeyTemporaries::Beside::None);
  EXPECT_EQ(FERRIX_E_NO_SUCH_KEY, DeletePrivate(handle_, kIdentity));
  EXPECT_FALSE(entryAt(keyFolder()));
}

TEST_F(KeyFileTrust, KeysAreCountedThroughNoLink) {
  storeKeyIn("count");
  // Another identity's folder and key file, each a link to a key elsewhere.
  const std::string copy = elsewhere_ + "/OTHER@EXAMPLE.COM";
  ASSERT_EQ(0, ::mkdir(copy.c_str(), 0700));
  testsupport::writeFile(copy + "/private.se", testsupport::readFile(keyFile()));
  ASSERT_EQ(0, ::symlink(copy.c_str(), (privateFiles() + "/OTHER@EXAMPLE.COM").c_str()));
  ASSERT_EQ(0, ::mkdir((privateFiles() + "/THIRD@EXAMPLE.COM").c_str(), 0700));
  ASSERT_EQ(0, ::symlink((copy + "/private.se").c_str(), (privateFiles() + "/THIRD@EXAMPLE.COM/private.se").c_str()));
  int count = -1;
  ASSERT_EQ(1, LoginLocalDevice(handle_, 0, "", "", &count));
  EXPECT_EQ(1, count);
}

}  // namespace
}  // namespace ferrixtest
