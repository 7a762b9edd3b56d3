#include "mailcore/session/MCIMAPIdle.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "mailcore/MCConstants.h"
#include "mailcore/session/MCNetStream.h"
#include "mailcore/session/MCSessionCore.h"

namespace mailcore {
namespace imapidle {
namespace {

// The word of line that begins at `at`, up to the next space or the line's end.
std::string wordAt(const std::string& line, std::size_t at) {
  if (at >= line.size()) return std::string();
  const std::size_t end = std::min(line.find(' ', at), line.size());
  return line.substr(at, end - at);
}

bool isWord(const std::string& word, const char* expected) { return ::strcasecmp(word.c_str(), expected) == 0; }

bool isNumber(const std::string& word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Whether an untagged response, given by its first line, may report a change to the selected folder:
// new or removed messages, changed flags, the server leaving, or anything not known to change nothing.
// Status lines (OK, NO, BAD: keep-alives, warnings) and RECENT counts change nothing.
bool reportsChange(const std::string& untaggedLine) {
  if (untaggedLine.compare(0, 2, "* ") != 0) return true;
  const std::string first = wordAt(untaggedLine, 2);
  if (isNumber(first)) return !isWord(wordAt(untaggedLine, 3 + first.size()), "RECENT");
  return !(isWord(first, "OK") || isWord(first, "NO") || isWord(first, "BAD"));
}

enum class Kind { Untagged, GoAhead, Tagged, Unreadable };

Kind kindOf(const std::string& line, const std::string& tag) {
  if (line.compare(0, 2, "* ") == 0) return Kind::Untagged;
  if (!line.empty() && line[0] == '+') return Kind::GoAhead;
  if (line.size() > tag.size() && line.compare(0, tag.size(), tag) == 0 && line[tag.size()] == ' ') return Kind::Tagged;
  return Kind::Unreadable;
}

bool skipLiteral(mailstream* stream, long long size) {
  char buffer[16384];
  while (size > 0) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<long long>(size, sizeof buffer));
    const ssize_t got = mailstream_read(stream, buffer, wanted);
    if (got <= 0) return false;
    size -= got;
  }
  return true;
}

// Reads one response: its first line and, where a line ends by announcing a literal, the literal and the
// line that goes on after it (what they hold is not needed here). False when the stream failed.
bool readResponse(SessionCore& core, mailstream* stream, std::string& firstLine) {
  if (!core.readLine(stream, firstLine)) return false;
  std::string line = firstLine;
  for (long long size = net::announcedLiteral(line); size >= 0; size = net::announcedLiteral(line)) {
    if (!skipLiteral(stream, size) || !core.readLine(stream, line)) return false;
  }
  return true;
}

// The server's completion of the command.
int completion(SessionCore& core, const std::string& line, const std::string& tag) {
  core.lastResponse = line;
  return isWord(wordAt(line, tag.size() + 1), "OK") ? ErrorNone : ErrorIdle;
}

int unreadable(SessionCore& core) {
  core.reportParseError("unreadable IMAP answer to IDLE");
  return ErrorParse;
}

// How the wait ended: with DONE still to send, or with the command over (the server ended it or the
// stream failed) and its result.
struct Outcome {
  bool sendDone;
  int result;
};
constexpr Outcome kSendDone{true, ErrorNone};

// Sends IDLE and reads up to the server's go-ahead. A change the server reports on the way came after the
// last command: `changed` tells, and no wait begins.
Outcome start(SessionCore& core, mailstream* stream, const std::string& tag, bool& changed) {
  if (!core.writeLine(stream, tag + " IDLE", false)) return {false, ErrorConnection};
  std::string line;
  for (;;) {
    if (!readResponse(core, stream, line)) return {false, ErrorConnection};
    switch (kindOf(line, tag)) {
      case Kind::GoAhead: return kSendDone;
      case Kind::Tagged: core.lastResponse = line; return {false, ErrorIdle};  // refused: no wait began
      case Kind::Unreadable: return {false, unreadable(core)};
      case Kind::Untagged: changed = changed || reportsChange(line); break;
    }
  }
}

// Waits in the running IDLE, taking in what changes nothing, until a change, the interrupt or the limit.
Outcome awaitChange(SessionCore& core, mailstream* stream, const Wait& wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(wait.limitSeconds);
  std::string line;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(end - Clock::now()).count();
    // Interrupted, out of time or cancelled: DONE ends the command (or finds the stream gone).
    if (left <= 0 || !net::waitReadable(stream, static_cast<time_t>(left), wait.interruptFd)) return kSendDone;
    core.restartDeadline();  // however long the wait was, reading what came is bounded as usual
    if (!readResponse(core, stream, line)) return {false, ErrorConnection};
    switch (kindOf(line, wait.tag)) {
      case Kind::Tagged: return {false, completion(core, line, wait.tag)};  // the server ended the wait
      case Kind::Unreadable: return {false, unreadable(core)};
      case Kind::GoAhead: break;
      case Kind::Untagged:
        if (reportsChange(line)) return kSendDone;
        break;
    }
  }
}

// Sends DONE and reads up to the completion; what the server reports on the way no longer matters.
int finish(SessionCore& core, mailstream* stream, const std::string& tag) {
  core.restartDeadline();
  if (!core.writeLine(stream, "DONE", false)) return ErrorConnection;
  std::string line;
  for (;;) {
    if (!readResponse(core, stream, line)) return ErrorConnection;
    switch (kindOf(line, tag)) {
      case Kind::Tagged: return completion(core, line, tag);
      case Kind::Unreadable: return unreadable(core);
      case Kind::GoAhead:
      case Kind::Untagged: break;
    }
  }
}

}  // namespace

int waitForChange(SessionCore& core, mailstream* stream, const Wait& wait) {
  bool changed = false;
  Outcome outcome = start(core, stream, wait.tag, changed);
  if (outcome.sendDone && !changed) outcome = awaitChange(core, stream, wait);
  return outcome.sendDone ? finish(core, stream, wait.tag) : outcome.result;
}

}  // namespace imapidle
}  // namespace mailcore
