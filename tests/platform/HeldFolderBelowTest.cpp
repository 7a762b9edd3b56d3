// A folder held open for the next files written in it is handed out again only while its path still
// names that very folder, with no link in its place, and it is still the user's: whatever was
// changed in the meantime is walked afresh and refused as a fresh walk refuses it, and a folder
// made anew in its place is the one written into.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/HeldFolderBelow.h"
#include "support/TestSupport.h"

namespace heldfolderbelowtest {

constexpr uid_t kAnotherUser = 54322;

// Writes `name` with `text` through the folder `path` below `base` as held; the error of the hold.
int writeThroughHeld(const std::string& base, const std::string& path, const std::string& name,
                     const std::string& text, std::string* why) {
  platform::HeldFolder folder;
  const int error = platform::holdFolderBelow(base, path, &folder, why);
  if (error != 0) return error;
  const platform::OwnedFd file(::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  EXPECT_GE(file.get(), 0) << std::strerror(errno);
  EXPECT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return 0;
}

enum class Change { None, LinkInPlace, LinkOnTheWay, MovedAndLinkedBack, MadeAnew, GivenAway, StartElsewhere };

TEST(HeldFolderBelowTest, AFolderHeldIsHandedOutOnlyWhileItsPathStillNamesItAsTheUsers) {
  const struct {
    const char* name;
    Change change;
    int error;
    const char* why;          // in the refusal, after the temporary folder
    const char* writtenTo;    // where the second file lands, empty when nowhere
  } cases[] = {
      {"unchanged", Change::None, 0, "", "start/base/store/inbox/2.eml"},
      {"a link in its place", Change::LinkInPlace, ELOOP, "start/base/store/inbox is a symbolic link", ""},
      {"a link on the way", Change::LinkOnTheWay, ELOOP, "start/base/store/inbox lies beyond the symbolic link ", ""},
      {"moved, a link back in its place", Change::MovedAndLinkedBack, ELOOP,
       "start/base/store/inbox is a symbolic link", ""},
      {"made anew", Change::MadeAnew, 0, "", "start/base/store/inbox/2.eml"},
      {"given to another user", Change::GivenAway, EPERM, "start/base/store/inbox belongs to uid 54322", ""},
      // The links above the user data folder are the start's to judge: the same path is another folder.
      {"the start led elsewhere", Change::StartElsewhere, 0, "", "second/base/store/inbox/2.eml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.change == Change::GivenAway && ::geteuid() != 0) continue;  // needs root to give a folder away
    testsupport::TempDir dir;
    // The user data folder is reached through a link, "start", as a start may have it.
    std::filesystem::create_directories(dir / "first/base/store/inbox");
    std::filesystem::create_directories(dir / "second/base/store/inbox");
    std::filesystem::create_directories(dir / "elsewhere/inbox");
    ASSERT_EQ(::symlink((dir / "first").c_str(), (dir / "start").c_str()), 0);
    const std::string base = dir / "start/base";
    const std::string path = base + "/store/inbox";
    std::string why;
    ASSERT_EQ(writeThroughHeld(base, path, "1.eml", "first", &why), 0) << why;
    switch (c.change) {
      case Change::None:
        break;
      case Change::LinkInPlace:
        std::filesystem::rename(path, dir / "elsewhere/old");
        ASSERT_EQ(::symlink((dir / "elsewhere/inbox").c_str(), path.c_str()), 0);
        break;
      case Change::LinkOnTheWay:
        std::filesystem::rename(base + "/store", dir / "elsewhere/store");
        ASSERT_EQ(::symlink((dir / "elsewhere/store").c_str(), (base + "/store").c_str()), 0);
        break;
      case Change::MovedAndLinkedBack:
        std::filesystem::rename(path, dir / "elsewhere/moved");
        ASSERT_EQ(::symlink((dir / "elsewhere/moved").c_str(), path.c_str()), 0);
        break;
      case Change::MadeAnew:
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        break;
      case Change::GivenAway:
        ASSERT_EQ(::chown(path.c_str(), kAnotherUser, kAnotherUser), 0);
        break;
      case Change::StartElsewhere:
        std::filesystem::remove(dir / "start");
        ASSERT_EQ(::symlink((dir / "second").c_str(), (dir / "start").c_str()), 0);
        break;
    }
    why.clear();
    EXPECT_EQ(writeThroughHeld(base, path, "2.eml", "second", &why), c.error) << why;
    if (c.error != 0) {
      EXPECT_NE(why.find(std::string(dir / c.why)), std::string::npos) << why;
    } else {
      EXPECT_EQ(testsupport::readFile(dir / c.writtenTo), "second");
    }
    // Nothing reached through a link, and no file left in a folder the path no longer names.
    const char* otherStart =
        c.change == Change::StartElsewhere ? "first/base/store/inbox/2.eml" : "second/base/store/inbox/2.eml";
    for (const char* other : {"elsewhere/inbox/2.eml", "elsewhere/old/2.eml", "elsewhere/store/inbox/2.eml",
                              "elsewhere/moved/2.eml", otherStart}) {
      EXPECT_FALSE(std::filesystem::exists(dir / other)) << other;
    }
  }
}

// A trailing slash names the same folder, and has no link in its place followed.
TEST(HeldFolderBelowTest, ATrailingSlashFollowsNoLinkInTheFoldersPlace) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "base/inbox");
  const std::string base = dir / "base";
  std::string why;
  ASSERT_EQ(writeThroughHeld(base, base + "/inbox/", "1.eml", "first", &why), 0) << why;
  std::filesystem::rename(base + "/inbox", dir / "moved");
  ASSERT_EQ(::symlink((dir / "moved").c_str(), (base + "/inbox").c_str()), 0);
  EXPECT_EQ(writeThroughHeld(base, base + "/inbox/", "2.eml", "second", &why), ELOOP) << why;
  EXPECT_FALSE(std::filesystem::exists(dir / "moved/2.eml"));
}

// Within a run the files go into the folder as reached at the run's start, whatever is put in its
// place meanwhile, and only on the run's thread; once the run ends, the path is looked at again.
TEST(HeldFolderBelowTest, ARunWritesIntoTheFolderReachedAtItsStartOnItsThreadAlone) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "base/inbox");
  std::filesystem::create_directories(dir / "elsewhere");
  const std::string base = dir / "base";
  const std::string path = base + "/inbox";
  std::string why;
  {
    const platform::FolderRunBelow run(base, path);
    ASSERT_EQ(run.error(), 0);
    ASSERT_EQ(writeThroughHeld(base, path, "1.eml", "first", &why), 0) << why;
    std::filesystem::rename(path, dir / "moved");
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path.c_str()), 0);
    EXPECT_EQ(writeThroughHeld(base, path, "2.eml", "second", &why), 0) << why;
    EXPECT_EQ(testsupport::readFile(dir / "moved/2.eml"), "second");
    int otherThread = 0;
    std::string otherWhy;
    std::thread([&] { otherThread = writeThroughHeld(base, path, "3.eml", "third", &otherWhy); }).join();
    EXPECT_EQ(otherThread, ELOOP) << otherWhy;
  }
  EXPECT_EQ(writeThroughHeld(base, path, "4.eml", "fourth", &why), ELOOP) << why;
  EXPECT_NE(why.find(path + " is a symbolic link"), std::string::npos) << why;
  for (const char* name : {"elsewhere/2.eml", "elsewhere/3.eml", "elsewhere/4.eml", "moved/3.eml", "moved/4.eml"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  }
}

// A run whose folder is refused holds nothing: the folder is refused within it as without it.
TEST(HeldFolderBelowTest, ARunOfARefusedFolderHoldsNothing) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "base");
  std::filesystem::create_directories(dir / "elsewhere");
  const std::string base = dir / "base";
  const std::string path = base + "/inbox";
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path.c_str()), 0);
  const platform::FolderRunBelow run(base, path);
  EXPECT_EQ(run.error(), ELOOP);
  EXPECT_FALSE(run.folder());
  std::string why;
  EXPECT_EQ(writeThroughHeld(base, path, "1.eml", "first", &why), ELOOP) << why;
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere/1.eml"));
}

}  // namespace heldfolderbelowtest
