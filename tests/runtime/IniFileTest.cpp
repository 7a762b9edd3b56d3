/*
 * Tests IniFile, which loads a file into an ordered list of entries, each either a comment or a
 * section, key and value. Loading never marks the file dirty. setValue marks it dirty, and save
 * clears the mark only when the write succeeds. save rewrites the whole file with CR LF line ends
 * and blank lines between groups. Entries with no section are dropped. Destroying a dirty IniFile
 * saves it automatically. A save that fails leaves the old file whole and removes its temporary
 * file. Each test works in its own temporary directory.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "RuntimeTestLog.h"
#include "runtime/IniFile.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

class IniFileTest : public ::testing::Test {
 protected:
  // Sends the log to a temporary folder so FailedSaveKeepsTheOldFileAndReportsIt can read what
  // save logged.
  static void SetUpTestSuite() { testsupport::useTemporaryLogFolder(); }

  // The entries in a compact form: "#comment" or "section|key|value".
  static std::vector<std::string> describe(const IniFile& ini) {
    std::vector<std::string> lines;
    for (const IniEntry& e : ini.entries()) {
      // Comments keep their raw line; every other entry is shown as section|key|value.
      lines.push_back(e.isComment ? e.rawLine : e.section + "|" + e.key + "|" + e.value);
    }
    return lines;
  }

  std::string path(const std::string& name) const { return dir_ / name; }

  testsupport::TempDir dir_;
};

TEST_F(IniFileTest, LoadsLinesAsTheFormatDefines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> entries;
  };
  // Noteworthy cases: a header loses exactly its first and last characters, so "[x]y" names
  // section "x]" and a lone "[" names an empty one. A lone CR stays inside a key line but ends a
  // comment.
  const std::vector<Case> cases = {
      {"CR LF and LF alike", "[a]\r\nk=1\nk2=2\r\n", {"a|k|1", "a|k2|2"}},
      {"value containing =", "[a]\nurl=http://h/?x=1&y=2\n", {"a|url|http://h/?x=1&y=2"}},
      {"key before any section is dropped", "lost=1\n[a]\nk=1\n", {"a|k|1"}},
      {"comment anywhere", "#top\n[a]\n#mid\nk=1\n", {"#top", "#mid", "a|k|1"}},
      {"blank lines skipped", "\n\n[a]\n\nk=1\n\n", {"a|k|1"}},
      {"line without = is key and value", "[a]\nflag\n", {"a|flag|flag"}},
      {"header loses first and last character", "[x]y\nk=1\n[\nj=2\n", {"x]|k|1", "|j|2"}},
      {"last line without line end", "[a]\nk=1", {"a|k|1"}},
      {"lone CR stays in the line", "[a]\nk=v\rw\n", {"a|k|v\rw"}},
      {"lone CR ends a comment and starts the next line", "[a]\n#c\rk=1\n", {"#c", "a|\rk|1"}},
      {"empty value and empty key", "[a]\nk=\n=v\n", {"a|k|", "a||v"}},
  };
  for (const Case& c : cases) {
    writeFile(path("in.ini"), c.text);
    const IniFile ini(path("in.ini"));
    EXPECT_EQ(describe(ini), c.entries) << c.name;
    // Loading alone never marks the file dirty, whatever its text.
    EXPECT_FALSE(ini.dirty()) << c.name;
  }
}

TEST_F(IniFileTest, SaveWritesTheSameBytesItRead) {
  const std::string text =
      "#settings of the engine\r\n"
      "[server]\r\n"
      "host=kgc.example\r\n"
      "url=https://kgc.example/p?a=1=2\r\n"
      "\r\n"
      "#paths\r\n"
      "[paths]\r\n"
      "root=ibc\r\n"
      "\r\n"
      "[empty]\r\n"
      "k=\r\n"
      "\r\n";
  writeFile(path("setup.ini"), text);
  {
    IniFile ini(path("setup.ini"));
    // save returns 0 on success; the block closes before the file is read back, so any save on
    // destruction has already happened.
    ASSERT_EQ(ini.save(), 0);
  }
  // The bytes match only because the input already follows the layout save writes: CR LF endings
  // and a blank line after each group of keys.
  EXPECT_EQ(readFile(path("setup.ini")), text);
}

// A header whose name is empty ("[]", or a lone "[") still heads its keys in the rewritten file:
// without it they would stand before any section and be dropped by the next load.
TEST_F(IniFileTest, EmptySectionNameKeepsItsHeader) {
  const std::string text = "[]\r\nk=1\r\n\r\n[a]\r\nj=2\r\n\r\n";
  for (const std::string& written : {text, std::string("[\nk=1\n[a]\nj=2\n")}) {
    writeFile(path("empty.ini"), written);
    {
      IniFile ini(path("empty.ini"));
      ASSERT_EQ(ini.save(), 0);
    }
    EXPECT_EQ(readFile(path("empty.ini")), text);
    // Reloading gives "|k|1": the keys stay under the empty section name instead of being dropped.
    EXPECT_EQ(describe(IniFile(path("empty.ini"))), (std::vector<std::string>{"|k|1", "a|j|2"}));
  }
}

TEST_F(IniFileTest, SaveUsesCrLfAndDropsOnlyWhatHasNoPlace) {
  // "stray=1" has no section and is dropped at load, as are the blank lines, which save then
  // writes back where its layout needs them.
  writeFile(path("a.ini"), "stray=1\n[a]\n\nk=1\n#note\n[b]\nx=y\n");
  {
    IniFile ini(path("a.ini"));
    ASSERT_EQ(ini.save(), 0);
  }
  EXPECT_EQ(readFile(path("a.ini")), "[a]\r\nk=1\r\n\r\n#note\r\n[b]\r\nx=y\r\n\r\n");
}

TEST_F(IniFileTest, SetValueInsertsAtTheEndOfTheFirstRun) {
  writeFile(path("run.ini"), "[a]\nk=1\n#note\nk2=2\n");
  {
    IniFile ini(path("run.ini"));
    // k2 exists only after the comment, which is outside the first run of [a]; a new k2 is
    // inserted at the end of that run, and getValue returns the first match, "3".
    ini.setValue("a", "k2", "3");
    EXPECT_TRUE(ini.dirty());
    EXPECT_EQ(ini.getValue("a", "k2"), "3");
    ini.setValue("a", "k", "9");  // an existing key is replaced in place
    ini.setValue("c", "new", "v");  // a new section goes to the end
    EXPECT_EQ(describe(ini),
              (std::vector<std::string>{"a|k|9", "a|k2|3", "#note", "a|k2|2", "c|new|v"}));
    ASSERT_EQ(ini.save(), 0);
    // A successful save clears the dirty mark.
    EXPECT_FALSE(ini.dirty());
  }
  EXPECT_EQ(readFile(path("run.ini")),
            "[a]\r\nk=9\r\nk2=3\r\n\r\n#note\r\nk2=2\r\n[c]\r\nnew=v\r\n\r\n");
}

TEST_F(IniFileTest, MissingFileReadsEmptyAndIsCreatedByTheAutoSave) {
  const std::string file = path("missing.ini");
  // IniFile reports to standard output, so that output is captured and compared exactly.
  testing::internal::CaptureStdout();
  {
    IniFile ini(file);
    EXPECT_TRUE(ini.entries().empty());
    EXPECT_FALSE(testsupport::pathExists(file));
    EXPECT_EQ(ini.getValue("s", "k"), "");
    ini.setValue("s", "k", "v");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // The "not exist" message has no line end, so the next message follows it on the same line.
  EXPECT_EQ(out, "load config, file [" + file + "] not exist" + "DEBUG: [s] of--[k] not found\n" +
                     "AUTO save Config file[" + file + "]\n");
  EXPECT_EQ(readFile(file), "[s]\r\nk=v\r\n\r\n");
}

TEST_F(IniFileTest, LookupIsExactAndCaseSensitive) {
  writeFile(path("c.ini"), "[Sec]\nKey=1\n");
  IniFile ini(path("c.ini"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(ini.getValue("Sec", "Key"), "1");
  EXPECT_EQ(ini.getValue("sec", "Key"), "");
  EXPECT_EQ(ini.getValue("Sec", "key"), "");
  testing::internal::GetCapturedStdout();
}

// A write that fails half-way (the file-size limit stops it) leaves the old file whole.
TEST_F(IniFileTest, FailedSaveKeepsTheOldFileAndReportsIt) {
  const std::string file = path("keep.ini");
  const std::string old = "[a]\r\nk=1\r\n\r\n";
  writeFile(file, old);
  IniFile ini(file);
  // The file-size cap is set to the log's current size plus 1 MiB: the log can still grow, but a 2
  // MiB value cannot be written.
  constexpr std::size_t kLimit = 1 << 20;  // room for the log to grow, not for the new file
  ini.setValue("a", "k", std::string(2 * kLimit, 'x'));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = testsupport::logText().size() + kLimit;
  // With SIGXFSZ ignored, going over the cap makes the write fail with an error instead of ending
  // the process.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both limits are restored right away, so the log and readFile below are not capped.
  const int result = ini.save();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_EQ(result, -1);
  EXPECT_TRUE(ini.dirty());  // the change is still pending
  EXPECT_EQ(readFile(file), old);
  // Only keep.ini remains in the directory, so the partly written temporary file was removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);  // the half-written temporary file is gone
  const std::string log = testsupport::logText();
  EXPECT_NE(log.find("save config file [" + file + "] failed"), std::string::npos) << log;
  ASSERT_EQ(ini.save(), 0);  // and is written once the disk takes it
  // 11 = "[a]\r\n" (5) + "k=" (2) + the value's "\r\n" (2) + the closing blank "\r\n" (2).
  EXPECT_EQ(readFile(file).size(), 2 * kLimit + 11);  // "[a]", "k=", value, line ends
}

}  // namespace
