#pragma once
// Header-field text helpers shared by the parser, the header and the builder.

#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mailcore {
namespace mime {

// A structured field value such as "text/plain; charset=gbk; name*0*=utf-8''%E6%B5; name*1*=%8B":
// the value before the first ';' and its parameters (names lower-cased). RFC 2231 sections are joined
// and decoded; plain values have their RFC 2047 words and 8-bit text decoded. All values are UTF-8.
struct FieldValue {
  std::string value;
  std::map<std::string, std::string> params;
  // Parameter names in their first order of appearance (sections collapsed into one name).
  std::vector<std::string> order;
};
FieldValue parseFieldValue(std::string_view raw);

// Message ids ("<a@b> <c@d>") without their angle brackets; a bare id without brackets is taken whole.
std::vector<std::string> parseMessageIDs(std::string_view raw);

// The value with CR, LF and NUL replaced by spaces: header text can never start a new field.
std::string singleLine(std::string_view value);

bool isASCII(std::string_view text);

// The last path component of a file name a message declares ("../../a.txt", "C:\\x\\a.txt" -> "a.txt"),
// on one line; "" when that is empty, "." or "..". A name from a message never leads out of the folder
// it is saved in.
std::string lastPathComponent(std::string_view name);

// UTF-8 text as RFC 2047 "B" words in UTF-8, each at most 75 characters, never splitting a character,
// separated by `separator` (a space, or "\r\n " to fold). ASCII text is returned unchanged.
std::string encodeWords(std::string_view utf8, std::string_view separator);

// A display name as a phrase: ASCII without specials as is, ASCII with specials quoted, other text as
// encoded words (encoded == false keeps UTF-8 as is, quoted when needed).
std::string phrase(std::string_view name, bool encoded);

// RFC 5322 date text in the local time zone: "Mon, 14 Dec 2026 14:08:33 +0800".
std::string formatDate(time_t when);

// A field name that may be written: printable ASCII without ':' and not empty.
bool isValidFieldName(std::string_view name);

// Folds a "Name: value" line at blanks so that lines stay within 78 characters where possible.
std::string foldField(std::string_view name, std::string_view value);

}  // namespace mime
}  // namespace mailcore
