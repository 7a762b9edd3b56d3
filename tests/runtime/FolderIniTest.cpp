/*
 * Checks FolderIni lookups that turn a mail domain and a folder name into a display name and a
 * flag. Values are split at "|" into pieces; domains match regardless of case, names match
 * exactly, and unlisted names fall back to built-in defaults such as inbox, or else to the name
 * itself with the caller's flag. The helper seeds its output with stale pieces and hides what
 * getFolderInfo prints. The last test loads the installed file through the shared instance and
 * checks that every entry gives a name and a known flag.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "RuntimeTestLog.h"
#include "runtime/FolderIni.h"

namespace {

using Pieces = std::vector<std::string>;

class FolderIniTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::useTemporaryLogFolder(); }

  Pieces lookup(const FolderIni& folders, const std::string& domain, const std::string& name,
                int flag) {
    // Three stale pieces show that the result replaces the vector: a shorter answer that only
    // overwrote or appended would leave extras.
    Pieces out = {"stale", "content", "here"};  // replaced, not appended to
    // Output getFolderInfo writes to stdout is captured and dropped, keeping the test output
    // clean.
    testing::internal::CaptureStdout();
    folders.getFolderInfo(out, domain, name, flag);
    testing::internal::GetCapturedStdout();
    return out;
  }
};

TEST_F(FolderIniTest, LooksUpByDomainWithItsDefaults) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "folder.ini",
                         "[example.com]\r\n"
                         "Sent Messages=已发送|32\r\n"
                         "Three=a|b|c\r\n"
                         "One=x|\r\n"
                         "Gap=a||b\r\n");
  const FolderIni folders(dir / "folder.ini");
  struct Case {
    const char* domain;
    const char* name;
    int flag;
    Pieces expected;
  };
  // "sent messages" with flag 8 finds no entry, so the name and flag come back as given; "One=x|"
  // loses its empty last piece while "Gap=a||b" keeps the empty middle one.
  const std::vector<Case> cases = {
      {"example.com", "Sent Messages", 0, {"已发送", "32"}},
      {"EXAMPLE.Com", "Sent Messages", 0, {"已发送", "32"}},
      {"example.com", "sent messages", 8, {"sent messages", "8"}},  // names match exactly
      {"example.com", "Sent", 5, {"Sent", "5"}},
      {"example.com", "inbox", 0, {"收件箱", "16"}},
      {"other.org", "InBox", 3, {"收件箱", "16"}},
      {"example.com", "Three", 0, {"a", "b", "c"}},
      {"example.com", "One", 0, {"x"}},
      {"example.com", "Gap", 0, {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup(folders, c.domain, c.name, c.flag), c.expected) << c.domain << " " << c.name;
  }
}

TEST_F(FolderIniTest, MissingFileGivesTheDefaults) {
  testsupport::TempDir dir;
  testing::internal::CaptureStdout();
  const FolderIni folders(dir / "none.ini");
  testing::internal::GetCapturedStdout();
  // With no file every lookup falls back; "Junk" has no default, so the name and flag 1024 are
  // returned, and the missing file is not created.
  EXPECT_EQ(lookup(folders, "qq.com", "Junk", 1024), (Pieces{"Junk", "1024"}));
  EXPECT_FALSE(testsupport::pathExists(dir / "none.ini"));
}

// The installation's own file: every value is a display name and one known folder flag.
TEST_F(FolderIniTest, InstalledFileMapsWellKnownFolders) {
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  // getInstance is first called with the staging folder as the working directory; the second call
  // must return the same object.
  ASSERT_EQ(::chdir(testsupport::stageDir().c_str()), 0);
  const FolderIni* folders = FolderIni::getInstance();
  EXPECT_EQ(folders, FolderIni::getInstance());
  ASSERT_EQ(::chdir(previous), 0);

  EXPECT_EQ(lookup(*folders, "QQ.com", "Sent Messages", 0), (Pieces{"已发送", "32"}));
  EXPECT_EQ(lookup(*folders, "gmail.com", "All Mail", 0), (Pieces{"所有邮件", "128"}));
  EXPECT_EQ(lookup(*folders, "163.com", "&XfJT0ZAB-", 0), (Pieces{"已发送", "32"}));

  const IniFile installed(testsupport::stageDir() + "/config/folder.ini");
  // Each non-comment entry, looked up by its own section and key with flag 0, must give exactly
  // two pieces: a non-empty name and one of these flags, the powers of two from 32 to 4096.
  const std::vector<std::string> knownFlags = {"32", "64", "128", "256", "512", "1024", "2048", "4096"};
  int entries = 0;
  for (const IniEntry& entry : installed.entries()) {
    if (entry.isComment) continue;
    ++entries;
    std::vector<std::string> out;
    testing::internal::CaptureStdout();
    folders->getFolderInfo(out, entry.section, entry.key, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.size(), 2u) << entry.section << " " << entry.key;
    EXPECT_FALSE(out[0].empty()) << entry.section << " " << entry.key;
    EXPECT_NE(std::find(knownFlags.begin(), knownFlags.end(), out[1]), knownFlags.end())
        << entry.section << " " << entry.key;
  }
  EXPECT_GT(entries, 0);
}

}  // namespace
