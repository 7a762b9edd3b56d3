/*
 * Exercises the file layer against real files in temporary folders: reads and writes of bytes and
 * text, copies and moves of files and trees, deletion kept inside the user data folder, listing by
 * pattern and depth, removal of old files, names built from MIME types and timestamps, and paths
 * of the running program. Each test builds a small tree with the support helpers, calls FileUtil,
 * then checks contents, modes and what is left on disk through std::filesystem. Tests that change
 * the working directory change it back before they end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/FileUtil.h"
#include "runtime/StrUtil.h"
#include "runtime/UserPath.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

// Keeps the permission bits plus setuid, setgid and sticky (07777); a failed stat gives 0, which
// no expected mode such as 0600 equals.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Sets both access and modification time to `seconds` ago, e.g. 86401 makes a file one second
// older than a day.
void setAge(const std::string& path, long seconds) {
  const timeval now{std::time(nullptr) - seconds, 0};
  const timeval times[2] = {now, now};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// The user data directory points into a test folder for the test's life.
TEST(FileUtilWrite, WritesReadsAndReportsFailure) {
  testsupport::TempDir dir;
  const std::string path = dir / "a.bin";
  // The zero byte in the middle separates readFile, which stops there, from readFileBytes, which
  // keeps all three bytes.
  const std::string bytes("a\0b", 3);
  EXPECT_EQ(FileUtil::writeFile(path, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(modeOf(path), 0600u);
  std::string text = "x";
  // readFile appends to what the string already holds: "x" plus "a", the only byte before the
  // zero.
  FileUtil::readFile(path, text);
  EXPECT_EQ(text, "xa");  // appended, up to the first zero byte
  std::string whole;
  EXPECT_EQ(FileUtil::readFileBytes(path, whole), 3u);
  EXPECT_EQ(whole, bytes);
  EXPECT_EQ(FileUtil::readFileW(StrUtil::utf8ToWide(path), whole), 3u);

  EXPECT_EQ(FileUtil::writeTextFile(dir / "t.txt", "new"), 0);
  EXPECT_EQ(FileUtil::writeTextFile(dir / "t.txt", "newer"), 0);
  EXPECT_EQ(readFile(dir / "t.txt"), "newer");
  // A non-ASCII name checks that the wide path reaches disk as the same UTF-8 name the narrow
  // readFile then opens.
  const std::wstring wide = StrUtil::utf8ToWide(dir / "附件.txt");
  EXPECT_EQ(FileUtil::writeFileW(wide, "w", 1), 0);
  EXPECT_TRUE(FileUtil::fileExistsW(wide));
  EXPECT_EQ(readFile(dir / "附件.txt"), "w");

  EXPECT_EQ(FileUtil::writeFile(dir / "missing/x", "x", 1), -1000);
  std::string untouched = "keep";
  // A failed read leaves the output as it was: readFileBytes returns 0 and readFile appends
  // nothing.
  EXPECT_EQ(FileUtil::readFileBytes(dir / "missing", untouched), 0u);
  EXPECT_EQ(untouched, "keep");
  FileUtil::readFile(dir / "missing", untouched);
  EXPECT_EQ(untouched, "keep");
  EXPECT_TRUE(FileUtil::fileExists(dir.path()));
  EXPECT_FALSE(FileUtil::fileExists(dir / "missing"));
  // "\\" is a character of a name, never a separator.
  EXPECT_TRUE(FileUtil::fileExists(FileUtil::joinPath(dir.path(), "t.txt")));
  // joinPath inserts "/", so the name with a backslash is a different file, and no such file
  // exists.
  EXPECT_FALSE(FileUtil::fileExists(dir.path() + "\\t.txt"));
}

TEST(FileUtilWrite, AFolderReadsAsAFileThatCannotBeRead) {
  testsupport::TempDir dir;
  std::string untouched = "keep";
  // A folder is handled like a file that cannot be read: each of the three reads returns nothing
  // and leaves the string untouched.
  EXPECT_FALSE(FileUtil::readWholeFile(dir.path(), untouched));
  EXPECT_EQ(untouched, "keep");
  EXPECT_EQ(FileUtil::readFileBytes(dir.path(), untouched), 0u);
  FileUtil::readFile(dir.path(), untouched);
  EXPECT_EQ(untouched, "keep");
}

TEST(FileUtilWrite, ReadEncModeTakesTheFirstLine) {
  testsupport::TempDir dir;
  const std::string previous = fs::current_path();
  // config/enc.mode is looked up below the working directory, so the test moves into the empty
  // temporary folder; with no file the mode is "".
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(FileUtil::readEncMode(), "");
  fs::create_directory("config");
  // With CRLF endings only the first line comes back, without its "\r\n".
  writeFile("config/enc.mode", "sm4\r\nsecond\r\n");
  EXPECT_EQ(FileUtil::readEncMode(), "sm4");
  ASSERT_EQ(::chdir(previous.c_str()), 0);
}

TEST(FileUtilCopy, CopiesBytesAndModeAndReportsFailure) {
  testsupport::TempDir dir;
  std::string big;
  // Since 7 and 256 share no factor, i * 7 cycles through every byte value, zero included, across
  // 100000 bytes; a copy that stopped at a zero byte or lost a buffer would not match.
  for (int i = 0; i < 100000; ++i) big += static_cast<char>(i * 7);
  writeFile(dir / "launch", big);
  ::chmod((dir / "launch").c_str(), 0755);
  // The existing destination holds other text, so the check shows it is replaced whole and takes
  // the source's mode, 0755.
  writeFile(dir / "loader", "old and longer than nothing");
  EXPECT_TRUE(FileUtil::copyFile(dir / "launch", dir / "loader"));
  EXPECT_EQ(readFile(dir / "loader"), big);
  EXPECT_EQ(modeOf(dir / "loader"), 0755u);

  // A missing source leaves the destination as it was.
  EXPECT_FALSE(FileUtil::copyFile(dir / "missing", dir / "loader"));
  EXPECT_EQ(readFile(dir / "loader"), big);
  EXPECT_FALSE(FileUtil::copyFile(dir / "launch", dir / "no/such/folder"));
  // A folder as the source is refused rather than copied as if it were a file.
  EXPECT_FALSE(FileUtil::copyFile(dir.path(), dir / "folder-copy"));
}

TEST(FileUtilCopy, CopiesFolderTrees) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "ibc/keys/empty");
  writeFile(dir / "ibc/param.dat", "p");
  writeFile(dir / "ibc/keys/a.key", "k");
  fs::create_directories(dir / "user");
  writeFile(dir / "user/param.dat", "old");
  // Copying into an existing folder merges: param.dat is overwritten with "p", while keys/a.key
  // and the empty keys/empty are created.
  EXPECT_TRUE(FileUtil::copyDirectory(dir / "ibc", dir / "user"));
  EXPECT_EQ(readFile(dir / "user/param.dat"), "p");
  EXPECT_EQ(readFile(dir / "user/keys/a.key"), "k");
  EXPECT_TRUE(fs::is_directory(dir / "user/keys/empty"));
  EXPECT_FALSE(FileUtil::copyDirectory(dir / "missing", dir / "user"));
}

TEST(FileUtilMove, MovesTreesWithoutOverwriting) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "user1/ibc");
  writeFile(dir / "user1/main.db", "db");
  writeFile(dir / "user1/ibc/key", "key");
  writeFile(dir / "user1/clash", "from source");
  fs::create_directories(dir / "data");
  writeFile(dir / "data/clash", "already there");

  // The result is 0 although "clash" stayed: a file already at the destination is kept and the
  // source's copy is left in user1.
  EXPECT_EQ(FileUtil::moveDirectory(dir / "user1", dir / "data"), 0);
  EXPECT_EQ(readFile(dir / "data/main.db"), "db");
  EXPECT_EQ(readFile(dir / "data/ibc/key"), "key");
  EXPECT_EQ(readFile(dir / "data/clash"), "already there");
  // What could not move stays, and so does its folder.
  EXPECT_EQ(readFile(dir / "user1/clash"), "from source");
  EXPECT_FALSE(fs::exists(dir / "user1/main.db"));

  // A missing source gives 1, yet the destination folder is still created.
  EXPECT_EQ(FileUtil::moveDirectory(dir / "fresh-source", dir / "new"), 1);
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  writeFile(dir / "blocker", "file");
  // A destination below a regular file cannot be made: the result is 2 and nothing leaves the
  // source.
  EXPECT_EQ(FileUtil::moveDirectory(dir / "user1", dir / "blocker/sub"), 2);
  EXPECT_EQ(readFile(dir / "user1/clash"), "from source");

  fs::create_directories(dir / "whole/sub");
  writeFile(dir / "whole/sub/f", "f");
  // With nothing in the way the whole tree moves and the source folder itself is removed.
  EXPECT_EQ(FileUtil::moveDirectory(dir / "whole", dir / "moved"), 0);
  EXPECT_FALSE(fs::exists(dir / "whole"));
  EXPECT_EQ(readFile(dir / "moved/sub/f"), "f");
}

TEST(FileUtilDelete, OnlyInsideTheUserDirectory) {
  testsupport::TempDir dir;
  // Sets the user data folder to data_x, the folder deleteDirectory checks every path against.
  testsupport::UserFolderAt user(dir / "data_x");
  fs::create_directories(dir / "data_x/store/inbox/sub");
  writeFile(dir / "data_x/store/inbox/sub/1.eml", "m");
  writeFile(dir / "data_x/loose.txt", "l");
  writeFile(dir / "outside.txt", "o");
  // A link inside the user folder that points back at the temporary folder, used below to check a
  // path that leads outside through it.
  fs::create_directory_symlink(dir.path(), dir / "data_x/link");

  EXPECT_EQ(FileUtil::deleteDirectory(dir / "data_x/store/inbox"), 0);
  EXPECT_FALSE(fs::exists(dir / "data_x/store/inbox"));
  EXPECT_TRUE(fs::exists(dir / "data_x/store"));
  EXPECT_EQ(FileUtil::deleteDirectory(dir / "data_x/loose.txt"), 0);
  EXPECT_FALSE(fs::exists(dir / "data_x/loose.txt"));

  // Paths outside the user folder are refused with EPERM and nothing is removed, including one
  // that leaves through ".." or a link, and the user folder itself.
  EXPECT_EQ(FileUtil::deleteDirectory(dir / "outside.txt"), EPERM);
  EXPECT_EQ(FileUtil::deleteDirectory(dir / "data_x/../outside.txt"), EPERM);
  EXPECT_EQ(FileUtil::deleteDirectory(dir / "data_x/link"), EPERM);  // leads outside
  EXPECT_EQ(FileUtil::deleteDirectory(dir / "data_x"), EPERM);       // the directory itself
  EXPECT_EQ(FileUtil::deleteDirectory(dir.path()), EPERM);
  EXPECT_TRUE(fs::exists(dir / "outside.txt"));
  EXPECT_TRUE(fs::exists(dir / "data_x/store"));
  // A missing path inside the user folder gives a non-zero code rather than 0.
  EXPECT_NE(FileUtil::deleteDirectory(dir / "data_x/missing"), 0);
}

TEST(FileUtilList, PatternAndDepth) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "logs/log-old");
  writeFile(dir / "logs/log1.txt", "");
  writeFile(dir / "logs/LOG2.txt", "");
  writeFile(dir / "logs/plimo.log", "");
  writeFile(dir / "logs/log-old/log3.txt", "");

  const std::wstring folder = StrUtil::utf8ToWide(dir / "logs") + L"/";
  std::vector<std::wstring> found;
  // Depth 1 lists only the files directly in the folder; "log*" matches LOG2.txt regardless of
  // case, but not the folder log-old or plimo.log, and the order is checked as well.
  FileUtil::listFiles(folder, found, L"log*", 1);
  EXPECT_EQ(found, (std::vector<std::wstring>{folder + L"LOG2.txt", folder + L"log1.txt"}));
  found.clear();
  // Depth 2 enters log-old and adds log3.txt, still without the folder itself.
  FileUtil::listFiles(folder, found, L"log*", 2);
  EXPECT_EQ(found.size(), 3u);
  EXPECT_NE(std::find(found.begin(), found.end(), folder + L"log-old/log3.txt"), found.end());
  found.clear();
  // "*.*" matches the three names with a dot (log1.txt, LOG2.txt, plimo.log); log-old has none.
  FileUtil::listFiles(folder, found, L"*.*", 1);
  EXPECT_EQ(found.size(), 3u);
  found.clear();
  // A folder that does not exist leaves the list empty.
  FileUtil::listFiles(folder + L"missing/", found, L"*", 1);
  EXPECT_TRUE(found.empty());
}

TEST(FileUtilDeleteOld, AgeBoundariesAndOnlyRegularFilesDirectlyInTheFolder) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "logs/log-sub");
  fs::create_directories(dir / "elsewhere");
  // log-a and log-b are one second either side of the 86400-second limit; log-c is old but one
  // level down, "other" is old but fails the pattern, and log-d is old but outside the folder.
  const std::vector<std::pair<std::string, long>> files = {{"log-a", 86401},         {"log-b", 86399},
                                                           {"log-sub/log-c", 90000}, {"other", 99999},
                                                           {"../elsewhere/log-d", 99999}};
  for (const auto& [name, age] : files) {
    writeFile(dir / ("logs/" + name), "x");
    setAge(dir / ("logs/" + name), age);
  }
  // The sub-folder is old and matches "log*", so only the rule that removes regular files keeps
  // it.
  setAge(dir / "logs/log-sub", 99999);
  // A link among the files is neither followed nor removed.
  ASSERT_EQ(::symlink((dir / "elsewhere/log-d").c_str(), (dir / "logs/log-link").c_str()), 0);

  // Of all the entries only log-a qualifies, so one file is removed.
  EXPECT_EQ(FileUtil::deleteOldFiles(dir / "logs", "log*", 86400), 1);
  EXPECT_FALSE(fs::exists(dir / "logs/log-a"));
  EXPECT_TRUE(fs::exists(dir / "logs/log-b"));
  EXPECT_TRUE(fs::exists(dir / "logs/log-sub/log-c"));  // no sub-folder is entered
  EXPECT_TRUE(fs::is_directory(dir / "logs/log-sub"));
  EXPECT_TRUE(fs::exists(dir / "logs/other"));
  EXPECT_TRUE(fs::is_symlink(dir / "logs/log-link"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere/log-d"));
  EXPECT_EQ(FileUtil::deleteOldFiles(dir / "missing", "*", 0), 0);
}

TEST(FileUtilDeleteOld, AFolderReachedThroughALinkIsLeftAlone) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "real");
  for (const char* name : {"log1", "log2", "log3"}) {
    writeFile(dir / (std::string("real/") + name), "x");
    setAge(dir / (std::string("real/") + name), 99999);
  }
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "logs").c_str()), 0);
  // When the folder itself is a link, nothing is removed even at age 0, with or without a trailing
  // slash.
  EXPECT_EQ(FileUtil::deleteOldFiles(dir / "logs", "log*", 0), 0);
  EXPECT_EQ(FileUtil::deleteOldFiles(dir / "logs/", "log*", 0), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 3);
}

TEST(FileUtilDeleteOld, RemovesOnlyWhenMoreFilesMatchThanTheThreshold) {
  const struct {
    int files;
    std::size_t moreThan;
    int removed;
  } cases[] = {{3, 3, 0}, {4, 3, 4}, {1, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    testsupport::TempDir dir;
    for (int i = 0; i < c.files; ++i) {
      const std::string path = dir / ("log" + std::to_string(i));
      writeFile(path, "x");
      setAge(path, 99999);
    }
    EXPECT_EQ(FileUtil::deleteOldFiles(dir.path(), "log*", 86400, c.moreThan), c.removed);
  }
}

TEST(FileUtilNames, PartFileName) {
  struct Case {
    std::string type;
    unsigned number;
    std::string name;
  };
  // The name is the type with "/" and "\" turned into "_", then "_" and the number, then ".eml"
  // for message/delivery-status, ".ics" for text/calendar and ".file" otherwise; text after ";"
  // stays in the name and leads to ".file".
  for (const Case& c : {Case{"message/delivery-status", 2, "message_delivery-status_2.eml"},
                        Case{"text/calendar", 1, "text_calendar_1.ics"}, Case{"text/html", 3, "text_html_3.file"},
                        Case{"text/calendar; method=REQUEST", 4, "text_calendar; method=REQUEST_4.file"},
                        Case{"", 0, "_0.file"},
                        // The type comes from the mail: a "\" would become a separator on disk.
                        Case{"..\\..\\x/y", 5, ".._.._x_y_5.file"}}) {
    EXPECT_EQ(FileUtil::partFileName(c.type, c.number), c.name);
  }
  EXPECT_EQ(FileUtil::emlExtension(), ".eml");
  // joinPath leaves exactly one "/" between parts and drops empty ones; three parts join the same
  // way.
  EXPECT_EQ(FileUtil::joinPath("a", "b"), "a/b");
  EXPECT_EQ(FileUtil::joinPath("a/", "/b"), "a/b");
  EXPECT_EQ(FileUtil::joinPath("", "b"), "b");
  EXPECT_EQ(FileUtil::joinPath("a", ""), "a");
  EXPECT_EQ(FileUtil::joinPath("/x", "y/", "z"), "/x/y/z");
}

TEST(FileUtilNames, TimeStampNamesAndExclusiveFiles) {
  EXPECT_TRUE(std::regex_match(FileUtil::timeStampName(), std::regex("[0-9]{20}")));
  testsupport::TempDir dir;
  std::set<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    // 200 files made in quick succession must each get a distinct 20-digit name, exist, and have
    // mode 0600.
    const std::string path = FileUtil::createTimeStampFile(dir.path(), ".eml");
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), std::regex("[0-9]{20}\\.eml")));
    EXPECT_EQ(modeOf(path), 0600u);
    paths.insert(path);
  }
  EXPECT_EQ(paths.size(), 200u);
  // When the folder does not exist, the result is an empty path.
  EXPECT_EQ(FileUtil::createTimeStampFile(dir / "missing", ".eml"), "");
}

// A name is handed out once: not again for a file made right after one that has gone, nor to two threads
// making files in one folder at once, however many are made in one millisecond.
TEST(FileUtilNames, TimeStampFilesAreNamedOnceEvenAfterTheirFilesGo) {
  testsupport::TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 300; ++i) {
    const std::string path = FileUtil::createTimeStampFile(dir.path(), ".eml");
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(names.insert(path).second) << path;
    // Removing each file frees its name on disk, so a name reused after its file is gone would
    // show up as a duplicate in the set.
    ASSERT_EQ(::unlink(path.c_str()), 0) << path;
  }
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills only its own vector, so no lock is needed; t is copied into the lambda
    // while dir and made are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(FileUtil::createTimeStampFile(dir.path(), ".eml"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> concurrent;
  for (const std::vector<std::string>& paths : made) {
    for (const std::string& path : paths) {
      EXPECT_FALSE(path.empty());
      concurrent.insert(path);
    }
  }
  // 4 threads × 500 files must give 2000 distinct, non-empty paths.
  EXPECT_EQ(concurrent.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(FileUtilSystem, ModuleTempAndDiskSpace) {
  // /proc/self/exe names the running test binary; canonical resolves links so the comparison is on
  // the real path.
  const std::string exe = fs::canonical("/proc/self/exe").string();
  EXPECT_EQ(StrUtil::wideToUtf8(FileUtil::getModulePathW()), exe);
  EXPECT_EQ(StrUtil::wideToUtf8(FileUtil::getModuleDirW()), fs::path(exe).parent_path().string());
  EXPECT_EQ(FileUtil::getModuleDir(), fs::path(exe).parent_path().string());

  testsupport::TempDir dir;
  testsupport::UserFolderAt user(dir / "data_t");
  const std::string temp = StrUtil::wideToUtf8(FileUtil::getTempPathW());
  // The temporary folder is tmp/ under the user folder, with a trailing slash, and has mode 0700.
  EXPECT_EQ(temp, dir / "data_t/tmp/");
  EXPECT_EQ(modeOf(temp), 0700u);

  EXPECT_GT(FileUtil::getDiskFreeSpace(StrUtil::utf8ToWide(dir.path())), 0u);
  // A path that does not exist yet, and an empty path, still report free space above zero.
  EXPECT_GT(FileUtil::getDiskFreeSpace(StrUtil::utf8ToWide(dir / "not/yet/written.eml")), 0u);
  EXPECT_GT(FileUtil::getDiskFreeSpace(L""), 0u);
}

TEST(FileUtilSystem, SetCurrentDirToModuleDir) {
  const std::string previous = fs::current_path();
  // The returned folder is the new working directory; the test changes back afterwards so later
  // tests keep theirs.
  const std::string dir = FileUtil::setCurrentDirToModuleDir();
  EXPECT_EQ(fs::current_path().string(), dir);
  ASSERT_EQ(::chdir(previous.c_str()), 0);
}

}  // namespace
