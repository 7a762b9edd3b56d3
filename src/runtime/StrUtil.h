#pragma once
// Static string utilities: conversions between UTF-8, the system code page and wide strings,
// splitting and joining, trimming and replacing, unique ids, formatting, and two repairs of mail
// bodies. On Linux the system code page is UTF-8 and wide strings hold UTF-32; these conversions
// are the only places where one form becomes another.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class StrUtil {
 public:
  // Conversions. An empty input gives an empty output. The "ansi" forms are the system code page,
  // which is UTF-8 here. Invalid UTF-8 bytes and invalid code points become U+FFFD, as the system
  // conversion does.
  static std::wstring ansiToWide(const std::string& text);
  static std::string wideToAnsi(const std::wstring& text);
  static std::wstring utf8ToWide(const std::string& text);
  static std::string wideToUtf8(const std::wstring& text);
  static std::string ansiToUtf8(const std::string& text);
  static std::string utf8ToAnsi(const std::string& text);

  // Exact forms for paths, which name one file only in their own bytes: a substituted character
  // would name another file, one that anybody may have made. False (and an empty output) where the
  // input holds bytes that are no UTF-8, or a code point UTF-8 cannot carry; valid input is kept
  // byte for byte, the system code page being UTF-8 here.
  static bool utf8ToWideExact(const std::string& text, std::wstring* out);
  static bool wideToUtf8Exact(const std::wstring& text, std::string* out);
  static bool ansiToUtf8Exact(const std::string& text, std::string* out);
  static bool utf8ToAnsiExact(const std::string& text, std::string* out);
  // Where `text` stops being UTF-8: empty when it is valid, else "byte 0xNN at offset N".
  static std::string utf8Fault(const std::string& text);
  // Whether `text` is valid UTF-8 (no overlong form, surrogate or code point above U+10FFFF; a NUL
  // is a character like any other). Quick on ASCII, which most text is.
  static bool isUtf8(std::string_view text);
  // `text` with each invalid sequence (its maximal valid prefix, as the Unicode standard counts
  // them) replaced by U+FFFD; valid text comes back byte for byte.
  static std::string validUtf8(const std::string& text);

  // Narrow text of the user's default locale and wide text. The first call sets the process's
  // character-type locale to the user's default, so character classification follows it from then
  // on. Narrow text is UTF-8 (the system code page) whatever the environment says; text that cannot
  // be converted gives the empty text.
  static std::wstring s2ws(const std::string& text);
  static std::string ws2s(const std::wstring& text);

  // The pieces between occurrences of `delimiter`; empty pieces between delimiters are kept, an
  // empty piece after the last delimiter is not; an empty text gives no piece.
  static std::vector<std::string> split(const std::string& text, const std::string& delimiter);
  // The non-empty tokens between any of the characters of `delimiters`.
  static std::vector<std::string> tokenize(const std::string& text, const std::string& delimiters);
  static std::string join(const std::vector<std::string>& pieces, const std::string& separator);

  // Copies without leading and trailing (or only leading) white space.
  static std::string trim(const std::string& text);
  static std::string trimLeft(const std::string& text);

  // Replaces every occurrence of `from`, scanning on after each inserted `to`; an empty `from`
  // changes nothing.
  static void replaceAll(std::string& text, const std::string& from, const std::string& to);
  static void strReplace(const std::string& from, const std::string& to, std::string& text);

  static bool startsWith(const std::string& text, const std::string& prefix);
  // The first case-insensitive (ASCII) occurrence of `needle`: `text` itself for an empty needle,
  // null when absent.
  static const char* stristr(const char* text, const char* needle);
  // False for an empty text; true when every character is a digit or, in a text of two or more
  // characters, a "-".
  static bool isNumber(const std::string& text);
  // 1 when `text` equals an element of `list` after both are upper-cased, else -1.
  static int inListNoCase(const std::string& text, const std::vector<std::string>& list);
  // Two lower-case hexadecimal digits per byte.
  static std::string toHex(const void* data, std::size_t length);
  // The first UTF-8 no-break space (C2 A0) replaced by one blank.
  static std::string replaceNbsp(const std::string& text);
  static std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // A new random GUID, "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X"; empty when none can be made.
  static std::string newGuid();
  // newGuid() with its first character replaced by "S" ("S" alone when no GUID can be made).
  static std::string newUniqueId();

  // Removes blanks, CR, LF, '"', '/', '\', ':', '*', '?', '<', '>', '|'; an empty name or one that
  // begins with "." gets a new unique id in front.
  static void sanitizeFileName(std::string& name);

  // Reduces an HTML body to plain text in place: inline images, entities, white space, comments,
  // style and script blocks and tags go. Linear time whatever the input.
  static void html2text(std::string& html);
  // Removes runs of repeated lines from a degenerate HTML body. 0 when nothing qualified (text
  // unchanged), otherwise 1 + the number of pieces removed.
  static int fixHtmlBody(std::string& html);
};
