#pragma once
// A scripted peer written as the conversation it holds, one line each:
//   "S: text"      the peer sends text and CR LF; "{tag}" in text stands for the IMAP tag of the
//                  client's last command: the first word of the last client line matched by a pattern
//                  that leaves the tag open ("C: * LOGIN *")
//   "S> text"      the peer sends text as it is: part of a line, or lines with their own CR LF
//   "S*: text"     the peer sends text and CR LF again and again until the client goes away
//   "S*> text"     the same without CR LF: a line that never ends
//   "C: pattern"   the client's next line must match pattern, in which "*" stands for any text
//   "C*: pattern"  client lines up to and including the first that matches (a message up to ".")
// The peer hangs up where the conversation ends. A client line that does not match, or a client that
// goes away while the conversation expects a line from it, fails the running test.

#include <initializer_list>
#include <string>
#include <vector>

#include "support/peers/LineServer.h"

namespace testpeers {

// Whether the client may go away in the middle (a test that cancels at random moments).
enum class ClientLeaving { Fails, Allowed };

LineServer::Script conversation(std::vector<std::string> lines, ClientLeaving leaving = ClientLeaving::Fails);

// The first script on the first connection and the second on every later one (a client that reconnects).
LineServer::Script firstThen(LineServer::Script first, LineServer::Script later);

// Conversation pieces one after the other (a login, then what the test is about).
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> pieces);

// True when text matches pattern, where "*" stands for any run of characters.
bool matchesPattern(const std::string& text, const std::string& pattern);

}  // namespace testpeers
