/*
 * Tests the reading of the StorePath file: judgeStorePathText turns its text into a path, an older
 * reading and a refusal; readStorePath reads the file named StorePath in the working folder,
 * refusing anything but a regular file and reading no further than a path can reach; userPathFault
 * and longestPathMadeBelow check a user data path against NAME_MAX and PATH_MAX. File cases move
 * into a temporary folder, and those that could block run readStorePath in a child process that an
 * alarm ends.
 */
#include "runtime/StorePath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/TestSupport.h"

namespace {

// Name under which judgeStorePathText reports refusals; each expected refusal is this text
// followed by the case's own words.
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
  // Trailing CR and LF are dropped, but one inside the text is refused with its offset; offsets
  // count from the first raw byte, so the case with a mark before "/srv/\xC3" reports offset 8:
  // three bytes of mark plus five of "/srv/". White space before an absolute path still yields
  // that path and an older reading, together with a refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const StorePathReading reading = judgeStorePathText(c.text, kShown);
    // Text was given, so present holds in every case, refused or not.
    EXPECT_TRUE(reading.present);
    EXPECT_EQ(reading.refusal, c.refusal == nullptr ? std::string() : kShown + std::string(c.refusal));
    EXPECT_EQ(reading.path, c.path);
    EXPECT_EQ(reading.olderReading, c.older);
  }
}

// readStorePath takes no argument and finds "StorePath" relative to the working folder, so each
// test moves into dir_ first.
class StorePathFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old working folder is kept so TearDown can return to it before dir_ is removed.
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(cwd_), 0); }

  std::string shown() const { return dir_ / "StorePath"; }

  testsupport::TempDir dir_;
  char cwd_[PATH_MAX] = {};
};

// readStorePath in a child process that SIGALRM ends after a few seconds: a reading that blocks for
// good fails the test at once, not at the time limit of the whole test run.
struct ChildReading {
  bool blocked = false;
  bool present = false;
  std::string refusal;
  std::string path;
};

// Forks; the child sets a five-second alarm, calls readStorePath and sends the result through a
// pipe, while the parent collects it, waits for the child and decodes it. A child the alarm kills
// sends nothing, so blocked is set and the other fields keep their defaults.
ChildReading readStorePathInBoundedChild() {
  constexpr unsigned kSeconds = 5;
  int fds[2];
  // Without a pipe no result can come back; the test is failed and an empty reading returned.
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return ChildReading();
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::alarm(kSeconds);
    const StorePathReading reading = readStorePath();
    // Layout: one flag byte, the refusal, a zero byte, then the path; present with refusal "R" and
    // path "p" gives "1R\0p".
    const std::string said = (reading.present ? "1" : "0") + reading.refusal + '\0' + reading.path;
    const bool written = ::write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  // Reading stops at end of file, which comes only once every write end is closed: the parent
  // closes its copy first, and the child's goes when it exits.
  std::string said;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  ChildReading reading;
  // blocked holds only when SIGALRM ended the child, that is when readStorePath had not returned
  // within kSeconds.
  reading.blocked = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
  const std::size_t zero = said.find('\0');
  // An empty or undivided message leaves present false and refusal and path empty.
  if (said.empty() || zero == std::string::npos) return reading;
  reading.present = said[0] == '1';
  // With "1R\0p", zero is 2: the refusal is the one byte at offset 1 and the path starts at offset
  // 3.
  reading.refusal = said.substr(1, zero - 1);
  reading.path = said.substr(zero + 1);
  return reading;
}

TEST_F(StorePathFile, OnlyARegularFileIsReadAndNothingWaits) {
  // With no StorePath file at all, present is false.
  EXPECT_FALSE(readStorePath().present);

  // The 16 bytes hold a zero byte at offset 7; the reading ends there, so the rest and its line
  // end are ignored.
  testsupport::writeFile("StorePath", std::string("/srv/ud\0ignored\n", 16));
  StorePathReading reading = readStorePath();
  EXPECT_EQ(reading.path, "/srv/ud");
  EXPECT_EQ(reading.refusal, "");
  ASSERT_EQ(::unlink("StorePath"), 0);

  // A FIFO nobody writes would block a plain open for good; so would reading a device without end.
  const struct {
    const char* what;
    const char* expected;
  } waiting[] = {{"a FIFO", " is no regular file (a FIFO)"}, {"/dev/zero", " is no regular file (a character device)"}};
  for (const auto& c : waiting) {
    SCOPED_TRACE(c.what);
    // Entries starting with '/' are link targets; the other is made as a FIFO.
    if (c.what[0] == '/') {
      ASSERT_EQ(::symlink(c.what, "StorePath"), 0);
    } else {
      ASSERT_EQ(::mkfifo("StorePath", 0644), 0);
    }
    // Run in the child, since a read that waits would otherwise hang the whole test program.
    const ChildReading child = readStorePathInBoundedChild();
    EXPECT_FALSE(child.blocked) << "readStorePath waited on " << c.what;
    EXPECT_TRUE(child.present);
    EXPECT_EQ(child.refusal, shown() + c.expected);
    EXPECT_EQ(child.path, "");
    ASSERT_EQ(::unlink("StorePath"), 0);
  }

  // A folder is refused by its kind, with the same wording as the FIFO and the device.
  ASSERT_EQ(::mkdir("StorePath", 0755), 0);
  EXPECT_EQ(readStorePath().refusal, shown() + " is no regular file (a folder)");
  ASSERT_EQ(::rmdir("StorePath"), 0);

  // A link that leads nowhere fails at open, and the refusal carries the system's error text.
  ASSERT_EQ(::symlink("nowhere", "StorePath"), 0);
  EXPECT_EQ(readStorePath().refusal, "open(" + shown() + ") failed: No such file or directory");
  ASSERT_EQ(::unlink("StorePath"), 0);

  // Root is not stopped by file modes, so the permission case runs only for other users.
  if (::geteuid() != 0) {
    testsupport::writeFile("StorePath", "/srv/ud");
    ASSERT_EQ(::chmod("StorePath", 0), 0);
    EXPECT_EQ(readStorePath().refusal, "open(" + shown() + ") failed: Permission denied");
  }
}

// No more is read than the longest path with a byte-order mark and a line end: a file with a zero
// byte within that bound is cut there however large it is, and one without is refused, never cut.
TEST_F(StorePathFile, NoMoreIsReadThanAPathCanHold) {
  const std::string mark = "\xEF\xBB\xBF";
  // On Linux, where PATH_MAX is 4096, longest is 4095 bytes and text 4100: three of mark, the path
  // and two of line end; tooLong quotes that 4100.
  const std::string longest = "/" + std::string(PATH_MAX - 2, 'p');  // PATH_MAX counts the zero byte
  const std::string text = mark + longest + "\r\n";
  const std::string tooLong = shown() + " holds more than " + std::to_string(text.size()) +
                              " bytes without a zero byte: longer than any path (PATH_MAX is " +
                              std::to_string(PATH_MAX) + ")";
  // truncate extends the file with a hole, so a gigabyte file costs almost no disk yet would take
  // long to read through.
  constexpr off_t kGigabyte = off_t{1} << 30;
  const struct {
    const char* what;
    std::string text;
    off_t size;  // the file is made this long with a hole after the text
    std::string path;
    std::string refusal;
  } cases[] = {
      {"a path, a zero byte and a hole of 1 GB", std::string("/srv/ud\0", 8), kGigabyte, "/srv/ud", ""},
      {"the longest path with a mark and a line end", text, 0, longest, ""},
      {"the same and a zero byte after it", text + '\0' + "more", kGigabyte, longest, ""},
      {"one byte more", text + "x", 0, "", tooLong},
      {"PATH_MAX + 100 bytes", std::string(PATH_MAX + 100, 'a'), 0, "", tooLong},
      {"PATH_MAX + 100 bytes, then a hole of 1 GB", std::string(PATH_MAX + 100, 'a'), kGigabyte, "", tooLong},
  };
  // Each case writes its text, may extend it with a hole, and expects either the path cut at the
  // first zero byte within the bound or tooLong; "one byte more" shows text past the bound is
  // refused, never cut to fit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::writeFile("StorePath", c.text);
    if (c.size > 0) {
      ASSERT_EQ(::truncate("StorePath", c.size), 0);
    }
    // The one-second limit shows the reading stopped near the start instead of going through the
    // hole.
    const auto start = std::chrono::steady_clock::now();
    const StorePathReading reading = readStorePath();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(reading.present);
    EXPECT_EQ(reading.refusal, c.refusal);
    EXPECT_EQ(reading.path, c.path);
    ASSERT_EQ(::unlink("StorePath"), 0);
  }
}

TEST(UserPathFault, TheWholePathAndWhatTheStartMakesBelowFitTheSystemsLimits) {
  // Room below the user data folder that the start may need for names it makes there.
  const std::size_t below = longestPathMadeBelow();
  // A crash dump's name and a pending-change journal entry's, with a temporary name's suffix.
  EXPECT_GE(below, std::string("/logs/00000000-0000-0000-0000-000000000000.dmp").size());
  EXPECT_LT(below, 200u);
  EXPECT_EQ(userPathFault("/srv/ud", below), "");
  // A single name of exactly NAME_MAX bytes passes; one byte more is refused next.
  EXPECT_EQ(userPathFault("/srv/" + std::string(NAME_MAX, 'n'), below), "");

  const std::string longName = "/srv/" + std::string(NAME_MAX + 1, 'n') + "/ud";
  // The message quotes the first 32 bytes of the long name followed by "..." and gives the name's
  // length and the limit.
  EXPECT_EQ(userPathFault(longName, below), "the path " + longName + " has a name of 256 bytes (" +
                                                std::string(32, 'n') + "...), more than NAME_MAX (255)");
  // Fits PATH_MAX alone, not with what is made below it.
  std::string deep = "/srv";
  while (deep.size() + below < PATH_MAX) deep += "/" + std::string(std::min<std::size_t>(100, PATH_MAX - deep.size()), 'd');
  // deep grows by names of up to 100 bytes until, with below added, it reaches PATH_MAX, yet it
  // stays under PATH_MAX on its own.
  EXPECT_LT(deep.size(), static_cast<std::size_t>(PATH_MAX));
  // rfind from position 0 matches only at the start, so this checks how the message begins: the
  // first 64 bytes of deep, its length and the room below.
  EXPECT_EQ(userPathFault(deep, below).rfind("the path " + deep.substr(0, 64) + "... is " +
                                                 std::to_string(deep.size()) + " bytes long: with the " +
                                                 std::to_string(below) + " bytes",
                                             0),
            0u);
  // The loop appends 101 bytes only while the total with below stays under PATH_MAX, so fits plus
  // below ends under PATH_MAX and is accepted.
  std::string fits = "/srv";
  while (fits.size() + 101 + below < PATH_MAX) fits += "/" + std::string(100, 'd');
  EXPECT_EQ(userPathFault(fits, below), "");

  // Invalid UTF-8 is reported with the offending byte and its offset, here the eighth byte at
  // offset 7.
  EXPECT_EQ(userPathFault("/srv/ud\xFF", below), "the path /srv/ud\xFF is not valid UTF-8 (byte 0xff at offset 7)");
}

}  // namespace
