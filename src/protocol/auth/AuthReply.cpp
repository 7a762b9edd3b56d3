/*
 * Parses the authentication server's reply lines. Words are split at single blanks; the second
 * word carries a reply's code or challenge and the third the answer's mode name. isOkResponse
 * accepts "+OK" everywhere and a protocol's own success form by reply kind. The mode parsers map
 * names to the ResponseMode values through modeOfName.
 */
#include "protocol/auth/AuthReply.h"

#include <cstdlib>

namespace plimoauth {

namespace {

// Two blanks in a row give an empty word, and an index past the last word gives "". For example
// "+OK abc SM9" at index 1 gives "abc". CR and LF are not trimmed here, unlike splitString.
std::string wordAt(const std::string& line, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t blank = line.find(' ', start);
    if (blank == std::string::npos) return std::string();
    start = blank + 1;
  }
  const std::size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// "+OK" counts for every kind. For IMAP, the two characters after the first blank must be "OK", so
// "a1 OK done" is success.
bool isOkResponse(const std::string& reply, int kind) {
  if (startsWith(reply, "+OK")) return true;
  switch (kind) {
    case kReplyImap: {
      const std::size_t blank = reply.find(' ');
      return blank != std::string::npos && reply.compare(blank + 1, 2, "OK") == 0;
    }
    case kReplyLibrary:
    case kReplyPop3:
      return false;
    // Any kind other than 0, 1 and 2 is read as SMTP, where "220" also counts.
    default:
      return startsWith(reply, "220");
  }
}

// For example "-ERR 5549 x" gives 5549, while "-ERR 1" gives -74, because 1 would read as success.
int checkResponse(const std::string& reply) {
  // Only the OK form is success: an "-ERR" whose code happens to be 1 is still a refusal.
  if (isOkResponse(reply, kReplyLibrary)) return kAuthOk;
  if (reply.empty()) return kErrNoReply;
  const int code = getResponseCode(reply);
  return code == kAuthOk ? kErrNoCode : code;
}

// The reply is copied because splitString trims its text in place. strtol reads a non-numeric word
// such as "abc" as 0, which, like values outside the int range, gives -74.
int getResponseCode(const std::string& reply) {
  std::string text = reply;
  std::vector<std::string> words;
  if (splitString(" ", text, words) < 2) return kErrNoCode;
  const long code = std::strtol(words[1].c_str(), nullptr, 10);
  return code == 0 || code > 0x7fffffffL || code < -0x7fffffffL ? kErrNoCode : static_cast<int>(code);
}

// Pieces are appended and not cleared first, so the count includes what `pieces` already held. The
// scan moves one character past each match, which suits the single-blank delimiter used
// throughout. For example "+OK abc MODE\r\n" trims to three pieces, and adjacent blanks yield
// empty pieces.
std::size_t splitString(const std::string& delimiter, std::string& text, std::vector<std::string>& pieces) {
  const std::size_t first = text.find_first_not_of("\r\n");
  if (first == std::string::npos) {
    text.clear();
  } else {
    text.erase(text.find_last_not_of("\r\n") + 1);
    text.erase(0, first);
  }
  if (delimiter.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return pieces.size();
  }
  std::size_t start = 0;
  std::size_t found;
  while ((found = text.find(delimiter, start)) != std::string::npos) {
    pieces.push_back(text.substr(start, found - start));
    start = found + 1;
  }
  const std::string rest = start < text.size() ? text.substr(start) : std::string();
  if (!rest.empty() && rest != delimiter) pieces.push_back(rest);
  return pieces.size();
}

std::string getFirstToken(const std::string& line) { return wordAt(line, 0); }
std::string getToken2(const std::string& line) { return wordAt(line, 1); }
std::string getChallenge(const std::string& line) { return wordAt(line, 1); }
std::string getToken3(const std::string& line) { return wordAt(line, 2); }

// Returns index+1, so the list's order must match ResponseMode values 1 to 5.
int modeOfName(const std::string& name) {
  static const char* const kNames[] = {"NULL_HMAC_SHA1", "NULL_HMAC_SHA256", "SM9_HMAC_SHA1", "SM9_HMAC_SHA256",
                                       "SM9_HMAC_UKEYSHA256"};
  for (int i = 0; i < 5; ++i) {
    if (name == kNames[i]) return i + 1;
  }
  return kModeNullHmacSha1;
}

// For example "+OK abc" gives 4, and "+OK abc FOO" gives 1 because FOO is unknown.
int getResponseMode(const std::string& reply) {
  std::string text = reply;
  std::vector<std::string> words;
  if (splitString(" ", text, words) < 3) return kModeSm9HmacSha256;
  return modeOfName(words[2]);
}

int getDataMode(const std::string& text) {
  std::string copy = text;
  std::vector<std::string> words;
  if (splitString(" ", copy, words) < 2) return kModeSm9HmacSha256;
  return modeOfName(words[1]);
}

// The set is built with an appended '\0' because a string literal cannot carry NUL inside the
// character set.
bool isSafeWord(const std::string& word) {
  return !word.empty() && word.find_first_of(std::string("\r\n ", 3) + '\0') == std::string::npos;
}

}  // namespace plimoauth
