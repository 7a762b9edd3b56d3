// A line the service or the launcher writes stays one line whatever text it carries: its control
// characters are spelled out, the rest of its bytes kept.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/OneLine.h"
#include "support/TestSupport.h"

namespace {

struct Spelling {
  std::string text;
  std::string shown;
};

const Spelling kSpellings[] = {
    {"line\nfeed", "line\\nfeed"},
    {"carriage\rreturn", "carriage\\rreturn"},
    {"crlf\r\n", "crlf\\r\\n"},
    {"escape\x1b[2Jclear", "escape\\x1b[2Jclear"},
    {std::string("nul\0end", 7), "nul\\x00end"},
    {"bell\a back\b vt\v ff\f us\x1f", "bell\\x07 back\\x08 vt\\x0b ff\\x0c us\\x1f"},
    {"del\x7f", "del\\x7f"},
    {"tab\tkept", "tab\tkept"},
    {"\xe8\xae\xa4\xe8\xaf\x81 caf\xc3\xa9", "\xe8\xae\xa4\xe8\xaf\x81 caf\xc3\xa9"},
    // A backslash stays: a name may look like an escape, but it never ends the line.
    {"a\\nb C:\\dir", "a\\nb C:\\dir"},
    {"", ""},
};

TEST(OneLine, ControlCharactersAreSpelledOutAndTheRestKept) {
  for (const Spelling& s : kSpellings) {
    EXPECT_EQ(platform::oneLine(s.text), s.shown) << s.shown;
    // Spelled out again, it stays as it is.
    EXPECT_EQ(platform::oneLine(s.shown), s.shown) << s.shown;
    std::string line = "kept: ";
    platform::appendOneLine(line, s.text);
    EXPECT_EQ(line, "kept: " + s.shown);
  }
}

TEST(OneLine, EachTextIsOneLineOnStandardError) {
  testsupport::TempDir dir;
  std::string expected;
  // Longer than the writer's buffer, with spelled-out bytes across its end.
  const std::string longText = std::string(1021, 'a') + "\n\x1b\x7f" + std::string(3000, 'b');
  errno = EINTR;
  {
    testsupport::StandardErrorToFile redirect(dir / "stderr");
    for (const Spelling& s : kSpellings) {
      platform::tellStandardError("plimo FATAL: " + s.text);
      expected += "plimo FATAL: " + s.shown + "\n";
    }
    platform::tellStandardError(longText);
  }
  EXPECT_EQ(errno, EINTR);
  expected += platform::oneLine(longText) + "\n";
  EXPECT_EQ(testsupport::readFile(dir / "stderr"), expected);
}

// The texts tellStandardError writes in a child of its own, whose standard error is a pipe: what the
// child wrote, its sanitizer's report included, and whether it ended well.
struct ChildOutput {
  std::string text;
  bool ended = false;
};

ChildOutput tellInAChild(const std::vector<std::string>& texts) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    // Nothing but the writer (which a signal handler may call) and _exit, as fits a child of a
    // program that may hold threads.
    ::dup2(ends[1], STDERR_FILENO);
    for (const std::string& text : texts) platform::tellStandardError(text);
    ::_exit(0);
  }
  ::close(ends[1]);
  ChildOutput output;
  char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) output.text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(ends[0]);
  int status = 0;
  output.ended = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return output;
}

// The writer spells into a stack buffer and writes it out when the next byte's spelling might not
// fit: a spelled-out byte that ran past the buffer's end would go unseen in its output, but not by
// AddressSanitizer. Each escape is made to end on every one of the buffer's last bytes, in the first
// fill and the next, with the line end after it; runs of escapes alone meet the end at each alignment.
TEST(OneLine, EscapesEndingOnEachOfTheBuffersLastBytesAreWrittenWhole) {
  constexpr std::size_t kBuffer = platform::kStandardErrorBuffer;
  std::vector<std::string> texts;
  // "\n" is spelled in two bytes, escape in four.
  for (const std::string escape : {"\n", "\x1b"}) {
    for (std::size_t lead = kBuffer - 8; lead <= 2 * kBuffer + 8; ++lead) {
      texts.push_back(std::string(lead, 'a') + escape);
    }
    std::string run;
    while (run.size() < 2 * kBuffer) run += escape;
    for (std::size_t lead = 0; lead < 8; ++lead) texts.push_back(std::string(lead, 'a') + run);
  }
  std::string expected;
  for (const std::string& text : texts) expected += platform::oneLine(text) + "\n";
  const ChildOutput output = tellInAChild(texts);
  const std::size_t same = static_cast<std::size_t>(
      std::mismatch(expected.begin(), expected.end(), output.text.begin(), output.text.end()).first - expected.begin());
  EXPECT_TRUE(output.ended && same == expected.size() && same == output.text.size())
      << "the writer's output differs from byte " << same << " on: " << output.text.substr(same, 4096);
}

}  // namespace
