// A journal's entries are followed only when they are the user's own: an entry another user made or
// may write, or a link, could direct the changes the start finishes. Such an entry is removed as an
// unreadable one is, and the log names it.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "store/EntryJournal.h"
#include "support/TestSupport.h"

namespace {

TEST(EntryJournalTest, OnlyTheUsersOwnEntriesAreRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give an entry to another user";
  const std::size_t logMark = testsupport::programLogMark();
  Logger::installFailureLog();  // as the service does: the refusals are reported below the store
  testsupport::TempDir dir;
  const testsupport::UserFolderAt user(dir.path());  // where the journal lies
  JournalFiles journal(dir.path(), ".move", "move");
  const std::string own = journal.write("own");
  const std::string theirs = journal.write("theirs");
  const std::string writable = journal.write("writable");
  const std::string link = journal.write("link");
  ASSERT_FALSE(own.empty());
  ASSERT_EQ(::chown(theirs.c_str(), 54321, 54321), 0);
  ASSERT_EQ(::chmod(writable.c_str(), 0666), 0);
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);

  const std::vector<std::pair<std::string, std::string>> read = journal.read();
  EXPECT_EQ(read, (std::vector<std::pair<std::string, std::string>>{{own, "own"}}));
  const std::string log = testsupport::logTextSince(logMark);
  for (const std::string& refused : {theirs, writable, link}) {
    EXPECT_NE(log.find(refused + " "), std::string::npos) << refused;
    EXPECT_NE(log.find("unreadable move entry " + refused + ": removed"), std::string::npos) << refused;
    struct stat info {};
    EXPECT_NE(::lstat(refused.c_str(), &info), 0) << refused;
  }
}

// Another user's folder that a link in the user data folder leads to: each of its entries, what the
// journal would take for its own.
class StrangersJournalFolder {
 public:
  // `folder` lies in `root` (or is it); all of `root` is given to the other user.
  StrangersJournalFolder(const std::string& root, const std::string& folder, const std::string& suffix)
      : folder_(folder) {
    std::filesystem::create_directories(folder);
    for (const std::string& name : {"00000000000000000001-1" + suffix, "00000000000000000002-1" + suffix + ".tmp0123"}) {
      testsupport::writeFile(FileUtil::joinPath(folder, name), "move 3 7\nL 1 0 4 u\n");
    }
    EXPECT_EQ(::lchown(root.c_str(), kStranger, kStranger), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      EXPECT_EQ(::lchown(entry.path().c_str(), kStranger, kStranger), 0) << entry.path();
    }
    before_ = entries();
  }
  // What the folder holds now, by name (nothing once it is gone).
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
      names.push_back(it->path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  const std::vector<std::string>& before() const { return before_; }

 private:
  static constexpr uid_t kStranger = 65534;
  std::string folder_;
  std::vector<std::string> before_;
};

// A link in place of an account's journal folder, or of the folder holding every account's, leads
// to another user's folder: nothing there is listed, read, written or removed by any step of the
// journal (a service running as root would delete their files), and the log names the link.
TEST(EntryJournalTest, NothingIsReachedThroughALinkInPlaceOfItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  const std::size_t logMark = testsupport::programLogMark();
  Logger::installFailureLog();
  struct Case {
    const char* journal;  // below the user data folder
    const char* link;     // what is replaced by a link
    const char* suffix;
  };
  const Case cases[] = {
      {"pending-moves/7", "pending-moves/7", ".move"},
      {"pending-folder-changes/7", "pending-folder-changes/7", ".folder"},
      {"pending-moves/7", "pending-moves", ".move"},
      {"pending-folder-changes/7", "pending-folder-changes", ".folder"},
  };
  using Step = std::function<void(JournalFiles&, const std::string& entry)>;
  const std::pair<const char*, Step> steps[] = {
      {"read", [](JournalFiles& journal, const std::string&) { EXPECT_TRUE(journal.read().empty()); }},
      {"discard", [](JournalFiles& journal, const std::string& entry) { journal.discard(entry); }},
      {"strikeOut", [](JournalFiles& journal, const std::string& entry) { journal.strikeOut(entry); }},
      {"clear", [](JournalFiles& journal, const std::string&) { journal.clear(); }},
      {"write", [](JournalFiles& journal, const std::string&) { EXPECT_TRUE(journal.write("move 1 2\n").empty()); }},
  };
  for (const Case& c : cases) {
    for (const auto& [stepName, step] : steps) {
      SCOPED_TRACE(std::string(c.link) + " " + stepName);
      testsupport::TempDir dir;
      const testsupport::UserFolderAt user(dir / "data");
      const std::string linkPath = FileUtil::joinPath(dir / "data", c.link);
      const std::string journalPath = FileUtil::joinPath(dir / "data", c.journal);
      // The stranger's folder seen through the link where the journal's would be.
      const std::string theirs = dir / ("theirs" + std::string(journalPath, linkPath.size()));
      const StrangersJournalFolder folder(dir / "theirs", theirs, c.suffix);
      std::filesystem::create_directories(std::filesystem::path(linkPath).parent_path());
      ASSERT_EQ(::symlink((dir / "theirs").c_str(), linkPath.c_str()), 0);
      JournalFiles journal(journalPath, c.suffix, "move");

      step(journal, FileUtil::joinPath(journalPath, folder.before().front()));
      EXPECT_EQ(folder.entries(), folder.before());
      const std::string log = testsupport::logTextSince(logMark);
      EXPECT_TRUE(log.find(linkPath + " is a symbolic link") != std::string::npos ||
                  log.find("lies beyond the symbolic link " + linkPath) != std::string::npos)
          << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    }
  }
}

}  // namespace
