#pragma once
// Reading the authentication server's reply lines and choosing the answer's mode.

#include <string>
#include <vector>

namespace plimoauth {

// Result codes of the library.
constexpr int kAuthOk = 1;
constexpr int kErrMissingArgument = -2009;
constexpr int kErrNoReply = -2021;
constexpr int kErrNoConnection = -2027;
constexpr int kErrUserTooLong = -221;
constexpr int kErrNoCode = -74;

// Longest user the library takes; reply and request lines are bounded so a hostile peer cannot make
// them grow without end.
constexpr std::size_t kMaxUserLength = 64;
constexpr std::size_t kMaxReplyLine = 8192;

// The reply forms: 0 the library's own ("+OK" only), 1 IMAP tagged ("tag OK"), 2 POP3 ("+OK" only),
// anything else SMTP ("+OK" or "220").
enum ReplyKind { kReplyLibrary = 0, kReplyImap = 1, kReplyPop3 = 2, kReplySmtp = 3 };

bool isOkResponse(const std::string& reply, int kind);
// 1 for "+OK", -2021 for an empty reply, else the reply's code.
int checkResponse(const std::string& reply);
// The second word as a decimal number; -74 when there is none or it reads as 0.
int getResponseCode(const std::string& reply);
// Trims CR and LF at both ends of `text` (in place), then appends its pieces at `delimiter`.
std::size_t splitString(const std::string& delimiter, std::string& text, std::vector<std::string>& pieces);

std::string getFirstToken(const std::string& line);
std::string getToken2(const std::string& line);
std::string getChallenge(const std::string& line);
std::string getToken3(const std::string& line);

enum ResponseMode {
  kModeNone = 0,
  kModeNullHmacSha1 = 1,
  kModeNullHmacSha256 = 2,
  kModeSm9HmacSha1 = 3,
  kModeSm9HmacSha256 = 4,
  kModeSm9HmacUkeySha256 = 5
};
// The mode named by a name (exact, case-sensitive); unknown names select 1.
int modeOfName(const std::string& name);
// The mode named by the reply's third word; fewer than three words select 4.
int getResponseMode(const std::string& reply);
// The mode named by the text's second word; fewer than two words select 4.
int getDataMode(const std::string& text);

// A word that may travel inside a request line: not empty, no CR, LF, NUL or blank.
bool isSafeWord(const std::string& word);

}  // namespace plimoauth
