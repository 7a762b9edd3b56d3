#pragma once
// Charset conversion and header-text decoding used inside the library.

#include <string>
#include <string_view>

namespace mailcore {
namespace charset {

bool isValidUTF8(std::string_view bytes);
// Appends one code point as UTF-8 (U+FFFD for values that are not characters).
void appendUTF8(std::string& out, char32_t cp);
std::string asciiLower(std::string_view text);
// The text without blanks, tabs and line breaks at either end.
std::string_view trimBlanks(std::string_view text);
// The iconv name to read a declared charset with (GB2312 and GBK read as GB18030, Big5 as CP950, ...).
std::string readerName(std::string_view declared);
// bytes in the declared charset as UTF-8; undecodable bytes become U+FFFD. An empty or unknown
// charset reads UTF-8 when the bytes are valid UTF-8, GB18030 otherwise.
std::string toUTF8(std::string_view bytes, std::string_view declared);
// Raw header bytes (8-bit text) as UTF-8: kept when valid UTF-8, else read in `preferred` (the charset
// the message's text declares) when that is a legacy charset the bytes are valid in, else as GB18030.
std::string rawHeaderToUTF8(std::string_view bytes, std::string_view preferred = {});
// UTF-8 text in the named charset (unconvertible characters dropped).
std::string fromUTF8(std::string_view utf8, std::string_view target);

// Decodes RFC 2047 encoded words word by word: each word's bytes are decoded on its own, adjacent words
// of one charset are joined as bytes before conversion, whitespace between encoded words is dropped.
// Text outside encoded words goes through rawHeaderToUTF8. Folding line breaks are removed.
std::string decodeHeaderValue(std::string_view raw);

// Lenient Base64: skips characters outside the alphabet, decodes each 4-character group on its own
// (padding inside the text does not stop it), keeps the bytes of a truncated last group.
std::string decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes, size_t lineLength = 0);
// Quoted-printable content: blanks at line ends removed, soft line breaks joined, "=XX" decoded, a '='
// that starts no escape kept; line breaks stay as they are.
std::string decodeQuotedPrintable(std::string_view text);
// RFC 2047 "Q" decoding ('_' is a space).
std::string decodeQ(std::string_view text);

}  // namespace charset
}  // namespace mailcore
