/*
 * Turns a list of prefixed script lines into a LineServer script. Each line is parsed once into a
 * step. On each connection the steps run in order: peer text is collected until a client line is
 * expected, then sent in one piece, and client lines are read and checked with matchesPattern. The
 * IMAP tag is taken from the last line matched by a pattern starting "* ", and it replaces {tag}
 * in later sends. firstThen and joined combine scripts and line lists.
 */
#include "support/peers/Conversation.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace testpeers {
namespace {

enum class Kind { Send, SendRaw, SendForever, SendRawForever, Expect, ExpectThrough };

struct Step {
  Kind kind;
  std::string text;
};

Step parse(const std::string& line) {
  static const struct {
    const char* prefix;
    Kind kind;
  } kPrefixes[] = {{"S*: ", Kind::SendForever}, {"S*> ", Kind::SendRawForever}, {"C*: ", Kind::ExpectThrough},
                   {"S: ", Kind::Send},         {"S> ", Kind::SendRaw},         {"C: ", Kind::Expect}};
  for (const auto& entry : kPrefixes) {
    const std::string prefix = entry.prefix;
    if (line.compare(0, prefix.size(), prefix) == 0) return {entry.kind, line.substr(prefix.size())};
  }
  // An unknown prefix throws while the script is built, before any connection is served.
  throw std::invalid_argument("not a conversation line: " + line);
}

std::string withTag(std::string text, const std::string& tag) {
  const std::string marker = "{tag}";
  // The search restarts after the inserted tag, so a tag that itself contains "{tag}" is not
  // replaced again.
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + tag.size())) {
    text.replace(at, marker.size(), tag);
  }
  return text;
}

// Sends text over and over, in large pieces, until the client stops taking it.
void sendForever(LineConnection& c, const std::string& text) {
  std::string piece;
  while (piece.size() < 65536) piece += text;
  while (c.send(piece)) {
  }
}

}  // namespace

bool matchesPattern(const std::string& text, const std::string& pattern) {
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t starAt = std::string::npos;
  std::size_t resumeAt = 0;
  // Wildcard matching with one backtrack point: after a mismatch, the last '*' takes one more text
  // character and matching resumes. Example: for text "a1 LOGIN x" and pattern "* LOGIN *", the
  // star first takes nothing and fails at 'a'. It then grows until "a1" is covered and " LOGIN "
  // matches, and the final star takes "x".
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      resumeAt = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (starAt != std::string::npos) {
      p = starAt + 1;
      t = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

LineServer::Script firstThen(LineServer::Script first, LineServer::Script later) {
  // Connections are served one at a time, on the server's thread.
  return [first, later, connections = 0](LineConnection& c) mutable { (connections++ == 0 ? first : later)(c); };
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> pieces) {
  std::vector<std::string> lines;
  for (const auto& piece : pieces) lines.insert(lines.end(), piece.begin(), piece.end());
  return lines;
}

LineServer::Script conversation(std::vector<std::string> lines, ClientLeaving leaving) {
  std::vector<Step> steps;
  for (const std::string& line : lines) steps.push_back(parse(line));
  return [steps, leaving](LineConnection& c) {
    std::string tag;
    std::string line;
    // What the peer says between two client lines goes out in one piece, as a server's reply would.
    std::string pending;
    for (const Step& step : steps) {
      switch (step.kind) {
        case Kind::Send:
          pending += withTag(step.text, tag) + "\r\n";
          break;
        case Kind::SendRaw:
          pending += withTag(step.text, tag);
          break;
        case Kind::SendForever:
        case Kind::SendRawForever:
          if (c.send(pending)) sendForever(c, step.kind == Kind::SendForever ? step.text + "\r\n" : step.text);
          return;
        case Kind::Expect:
        case Kind::ExpectThrough:
          // Pending peer text goes out before the wait, so the client has the whole reply it is
          // waiting on.
          if (!c.send(pending)) return;
          pending.clear();
          for (;;) {
            if (!c.readLine(line)) {
              if (leaving == ClientLeaving::Allowed) return;
              ADD_FAILURE() << "the client went away where the conversation expects \"" << step.text << "\"";
              return;
            }
            if (matchesPattern(line, step.text)) break;
            // Expect fails on the first mismatch, while ExpectThrough skips non-matching lines
            // until one matches.
            if (step.kind == Kind::Expect) {
              ADD_FAILURE() << "the client said \"" << line << "\" where the conversation expects \"" << step.text
                            << "\"";
              return;
            }
          }
          // Only patterns starting with "* " leave the tag open, and the first word of the matched
          // line becomes the tag.
          if (step.text.compare(0, 2, "* ") == 0) tag = line.substr(0, line.find(' '));
          break;
      }
    }
    // Peer text after the last expected client line is sent before the script ends.
    c.send(pending);
  };
}

}  // namespace testpeers
