#include "runtime/StorePath.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/TestSupport.h"

namespace {

constexpr const char* kShown = "/inst/StorePath";

TEST(StorePathText, IsTakenByteForByteOrRefused) {
  const struct {
    std::string text;
    const char* path;     // what the start takes
    const char* older;    // where an older reading put the folder, if elsewhere
    const char* refusal;  // the refusal after the shown file's name; null: none
  } cases[] = {
      {"/srv/ud", "/srv/ud", "", nullptr},
      {"/srv/ud\r\n", "/srv/ud", "", nullptr},
      {"mydata\n\n", "mydata", "", nullptr},
      {"/srv/\xE6\x95\xB0\xE6\x8D\xAE", "/srv/\xE6\x95\xB0\xE6\x8D\xAE", "", nullptr},
      {"/srv/ud\xEF\xBF\xBD", "/srv/ud\xEF\xBF\xBD", "", nullptr},
      {"/srv/with space", "/srv/with space", "", nullptr},
      {" mydata", " mydata", "", nullptr},  // a relative name may begin with a blank
      {"", "", "", nullptr},
      // A byte-order mark as editors write it: dropped.
      {"\xEF\xBB\xBF/srv/ud\r\n", "/srv/ud", "\xEF\xBB\xBF/srv/ud", nullptr},
      {"\xEF\xBB\xBFmydata", "mydata", "\xEF\xBB\xBFmydata", nullptr},
      {"/srv/ud\xFF", "", "", " is not valid UTF-8 (byte 0xff at offset 7)"},
      {"\xEF\xBB\xBF/srv/\xC3", "", "", " is not valid UTF-8 (byte 0xc3 at offset 8)"},
      {"/srv/ud\nmore\n", "", "", " holds a control character (U+000A at offset 7)"},
      {"/srv/u\td", "", "", " holds a control character (U+0009 at offset 6)"},
      {"/srv/u\x7F", "", "", " holds a control character (U+007F at offset 6)"},
      {"/srv/u\xC2\x85", "", "", " holds a control character (U+0085 at offset 6)"},
      {"/srv/ud\r\nx", "", "", " holds a control character (U+000D at offset 7)"},
      {"  /srv/ud", "/srv/ud", "  /srv/ud", " starts with white space before the absolute path /srv/ud"},
      {"\xEF\xBB\xBF /srv/ud", "/srv/ud", "\xEF\xBB\xBF /srv/ud",
       " starts with white space before the absolute path /srv/ud"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF/srv/ud", "/srv/ud", "\xEF\xBB\xBF\xEF\xBB\xBF/srv/ud",
       " starts with white space before the absolute path /srv/ud"},
      {"\xE3\x80\x80/srv/ud", "/srv/ud", "\xE3\x80\x80/srv/ud",
       " starts with white space before the absolute path /srv/ud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const StorePathReading reading = judgeStorePathText(c.text, kShown);
    EXPECT_TRUE(reading.present);
    EXPECT_EQ(reading.refusal, c.refusal == nullptr ? std::string() : kShown + std::string(c.refusal));
    EXPECT_EQ(reading.path, c.path);
    EXPECT_EQ(reading.olderReading, c.older);
  }
}

class StorePathFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(cwd_), 0); }

  std::string shown() const { return dir_ / "StorePath"; }

  testsupport::TempDir dir_;
  char cwd_[PATH_MAX] = {};
};

TEST_F(StorePathFile, OnlyARegularFileIsReadAndNothingWaits) {
  EXPECT_FALSE(readStorePath().present);

  testsupport::writeFile("StorePath", std::string("/srv/ud\0ignored\n", 16));
  StorePathReading reading = readStorePath();
  EXPECT_EQ(reading.path, "/srv/ud");
  EXPECT_EQ(reading.refusal, "");
  ASSERT_EQ(::unlink("StorePath"), 0);

  // A FIFO nobody writes would block a plain open for good.
  ASSERT_EQ(::mkfifo("StorePath", 0644), 0);
  reading = readStorePath();
  EXPECT_TRUE(reading.present);
  EXPECT_EQ(reading.refusal, shown() + " is no regular file (a FIFO)");
  EXPECT_EQ(reading.path, "");
  ASSERT_EQ(::unlink("StorePath"), 0);

  ASSERT_EQ(::mkdir("StorePath", 0755), 0);
  EXPECT_EQ(readStorePath().refusal, shown() + " is no regular file (a folder)");
  ASSERT_EQ(::rmdir("StorePath"), 0);

  ASSERT_EQ(::symlink("nowhere", "StorePath"), 0);
  EXPECT_EQ(readStorePath().refusal, "open(" + shown() + ") failed: No such file or directory");
  ASSERT_EQ(::unlink("StorePath"), 0);

  if (::geteuid() != 0) {
    testsupport::writeFile("StorePath", "/srv/ud");
    ASSERT_EQ(::chmod("StorePath", 0), 0);
    EXPECT_EQ(readStorePath().refusal, "open(" + shown() + ") failed: Permission denied");
  }
}

TEST(UserPathFault, TheWholePathAndWhatTheStartMakesBelowFitTheSystemsLimits) {
  const std::size_t below = longestPathMadeBelow();
  // A crash dump's name and a pending-change journal entry's, with a temporary name's suffix.
  EXPECT_GE(below, std::string("/logs/00000000-0000-0000-0000-000000000000.dmp").size());
  EXPECT_LT(below, 200u);
  EXPECT_EQ(userPathFault("/srv/ud", below), "");
  EXPECT_EQ(userPathFault("/srv/" + std::string(NAME_MAX, 'n'), below), "");

  const std::string longName = "/srv/" + std::string(NAME_MAX + 1, 'n') + "/ud";
  EXPECT_EQ(userPathFault(longName, below), "the path " + longName + " has a name of 256 bytes (" +
                                                std::string(32, 'n') + "...), more than NAME_MAX (255)");
  // Fits PATH_MAX alone, not with what is made below it.
  std::string deep = "/srv";
  while (deep.size() + below < PATH_MAX) deep += "/" + std::string(std::min<std::size_t>(100, PATH_MAX - deep.size()), 'd');
  EXPECT_LT(deep.size(), static_cast<std::size_t>(PATH_MAX));
  EXPECT_EQ(userPathFault(deep, below).rfind("the path " + deep.substr(0, 64) + "... is " +
                                                 std::to_string(deep.size()) + " bytes long: with the " +
                                                 std::to_string(below) + " bytes",
                                             0),
            0u);
  std::string fits = "/srv";
  while (fits.size() + 101 + below < PATH_MAX) fits += "/" + std::string(100, 'd');
  EXPECT_EQ(userPathFault(fits, below), "");

  EXPECT_EQ(userPathFault("/srv/ud\xFF", below), "the path /srv/ud\xFF is not valid UTF-8 (byte 0xff at offset 7)");
}

}  // namespace
