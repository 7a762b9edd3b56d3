/*
 * String helpers: UTF-8 decoding and encoding built on one sequence checker, splitting and
 * trimming, printf-style formatting, random identifiers, and the reduction of mail HTML to plain
 * text. The system code page conversions go through the same UTF-8 routines. The lenient
 * conversions put one U+FFFD in place of each broken sequence. The Exact ones, s2ws and ws2s give
 * up and return empty output instead. html2text uses RE2 expressions compiled once, while
 * fixHtmlBody works on plain byte searches.
 */
#include "runtime/StrUtil.h"

#include <sys/random.h>

#include <re2/re2.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at `i`, or, when it is invalid, of its maximal valid prefix
// as a negative number (at least -1), as the Unicode standard counts replacement characters.
int utf8Sequence(std::string_view text, std::size_t i, char32_t* code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  int length = 0;
  // low and high bound only the second byte. E0 and F0 raise the floor to refuse overlong forms,
  // and ED and F4 lower the ceiling. The loop then resets them, so every later byte must be
  // 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    *code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    *code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    *code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // C0, C1, F5..FF and stray continuation bytes 80..BF start no sequence.
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    // A break at the k-th byte leaves k valid bytes. For example, E2 82 followed by 41 returns -2,
    // and E0 80 returns -1 because 80 is below E0's floor of A0.
    if (i + k >= text.size()) return -k;
    const unsigned char next = byte(i + k);
    if (next < low || next > high) return -k;
    low = 0x80;
    high = 0xBF;
    *code = (*code << 6) | (next & 0x3F);
  }
  return length;
}

// UTF-8 to UTF-32; invalid input becomes U+FFFD, or fails when `strict`.
bool decodeUtf8(const std::string& text, bool strict, std::wstring* out) {
  out->clear();
  // There is at most one code unit per input byte, so the input size is always enough.
  out->reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const int length = utf8Sequence(text, i, &code);
    if (length < 0) {
      if (strict) return false;
      out->push_back(static_cast<wchar_t>(kReplacement));
      // Skipping the maximal prefix gives one U+FFFD per broken sequence, not one per byte.
      i += static_cast<std::size_t>(-length);
    } else {
      out->push_back(static_cast<wchar_t>(code));
      i += static_cast<std::size_t>(length);
    }
  }
  return true;
}

// UTF-32 to UTF-8; surrogates and values above U+10FFFF become U+FFFD, or fail when `strict`.
bool encodeUtf8(const std::wstring& text, bool strict, std::string* out) {
  out->clear();
  // The reserve fits ASCII; longer output grows the string as needed.
  out->reserve(text.size());
  for (wchar_t wide : text) {
    auto code = static_cast<std::uint32_t>(wide);
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      if (strict) return false;
      code = kReplacement;
    }
    // For example, U+20AC becomes E2 82 AC: 0xE0|0x2, then 0x80|0x02, then 0x80|0x2C.
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return true;
}

// setlocale is not thread-safe, so the user's default is set once rather than on every call; the
// effect on the process is the same.
void useUserLocale() {
  static std::once_flag once;
  std::call_once(once, [] { std::setlocale(LC_CTYPE, ""); });
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string upper(const std::string& text) {
  std::string result = text;
  // Byte by byte through std::toupper under the current C locale.
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

// The expressions of html2text, compiled once. Latin-1 makes every byte one character, so mail in
// any charset is matched byte by byte, and RE2 keeps the matching linear in the text's length.
struct HtmlExpressions {
  // Options shared by every expression. With log_errors off, a bad pattern shows only as ok()
  // being false, which globalReplace turns into an exception.
  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  // "\s" and "." as the ECMAScript grammar reads them for narrow text.
  RE2 entity{"&nbsp;|&#[^\\t\\n\\v\\f\\r ][^\\n\\r]*?;", options()};
  RE2 space{"[\\t\\n\\v\\f\\r ]+", options()};
  RE2 comment{"(?s)<!--.*?-->", options()};
  RE2 style{"(?s)<style.*?</style>", options()};
  RE2 script{"(?s)<script.*?</script>", options()};
  RE2 tag{"<[^>]+>", options()};
};

const HtmlExpressions& htmlExpressions() {
  // Built on first use; C++ runs this initialisation once, even when several threads arrive
  // together.
  static const HtmlExpressions expressions;
  return expressions;
}

void globalReplace(std::string& text, const RE2& expression, const char* rewrite) {
  if (!expression.ok()) throw std::runtime_error("bad expression");
  RE2::GlobalReplace(&text, expression, rewrite);
}

// Each "<img src=\"data:" up to and including the next ">" (or the end) goes. A removal can join two
// halves of a new match, so the kept text's tail is matched again with what follows. One pass, so
// that a body made of thousands of such images costs linear time, not one copy per image.
void removeInlineImages(std::string& html) {
  static const std::string kInlineImage = "<img src=\"data:";
  if (html.find(kInlineImage) == std::string::npos) return;
  std::string kept;
  kept.reserve(html.size());
  // Each byte is copied first and only then is the tail of `kept` compared. So a match formed
  // across a removal is found too: "<img src=\"da" kept before a removed image, followed by "ta:"
  // after it.
  for (std::size_t at = 0; at < html.size();) {
    kept += html[at++];
    if (kept.size() >= kInlineImage.size() &&
        kept.compare(kept.size() - kInlineImage.size(), kInlineImage.size(), kInlineImage) == 0) {
      // The marker's own bytes are taken back. The skip then drops everything through the next
      // '>', or everything to the end when no '>' follows.
      kept.resize(kept.size() - kInlineImage.size());
      const std::size_t close = html.find('>', at);
      at = close == std::string::npos ? html.size() : close + 1;
    }
  }
  html.swap(kept);
}

// The line end of a degenerate body: a character whose pieces are mostly of near-equal length.
bool findRepeatedLineEnd(const std::string& html, char* lineEnd) {
  std::size_t total = 0;
  std::size_t similar = 0;
  std::size_t previousLength = 0;
  std::size_t pieceStart = 0;
  // '\n' is tried before '>'. A piece is the text between two occurrences of the candidate.
  for (const char candidate : {'\n', '>'}) {
    for (std::size_t at = html.find(candidate, pieceStart); at != std::string::npos;
         at = html.find(candidate, pieceStart)) {
      ++total;
      const std::size_t length = at - pieceStart;
      // A piece counts as similar when it is as long as the previous piece, or up to 2 bytes
      // longer.
      if (length >= previousLength && length <= previousLength + 2) ++similar;
      previousLength = length;
      pieceStart = at + 1;
      // It needs more than 100 similar pieces that are also over 80% of all pieces counted. 120 of
      // 140 passes (12000 > 11200); 120 of 160 does not (12000 < 12800).
      if (similar > 100 && similar * 100 > total * 80) {
        *lineEnd = candidate;
        return true;
      }
    }
  }
  return false;
}

std::string withoutTabs(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c != '\t') result += c;
  }
  return result;
}

}  // namespace

// The code page text is read as UTF-8, so these calls are the UTF-8 routines.
std::wstring StrUtil::ansiToWide(const std::string& text) { return utf8ToWide(text); }

std::string StrUtil::wideToAnsi(const std::wstring& text) { return wideToUtf8(text); }

std::wstring StrUtil::utf8ToWide(const std::string& text) {
  std::wstring wide;
  // The return value can be ignored: in lenient mode, bad input only produces U+FFFD and never
  // stops the decoding.
  decodeUtf8(text, false, &wide);
  return wide;
}

std::string StrUtil::wideToUtf8(const std::wstring& text) {
  std::string narrow;
  encodeUtf8(text, false, &narrow);
  return narrow;
}

// The round trip through UTF-32 replaces each invalid sequence with U+FFFD.
std::string StrUtil::ansiToUtf8(const std::string& text) { return wideToUtf8(ansiToWide(text)); }

std::string StrUtil::utf8ToAnsi(const std::string& text) { return wideToAnsi(utf8ToWide(text)); }

// The output is cleared on failure, so callers never see a partial conversion.
bool StrUtil::utf8ToWideExact(const std::string& text, std::wstring* out) {
  if (decodeUtf8(text, true, out)) return true;
  out->clear();
  return false;
}

bool StrUtil::wideToUtf8Exact(const std::wstring& text, std::string* out) {
  if (encodeUtf8(text, true, out)) return true;
  out->clear();
  return false;
}

bool StrUtil::ansiToUtf8Exact(const std::string& text, std::string* out) {
  // Both sides are UTF-8: the conversion checks and copies.
  if (!utf8Fault(text).empty()) {
    out->clear();
    return false;
  }
  *out = text;
  return true;
}

// Both sides are UTF-8, so this is the same check and copy.
bool StrUtil::utf8ToAnsiExact(const std::string& text, std::string* out) { return ansiToUtf8Exact(text, out); }

std::string StrUtil::utf8Fault(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const int length = utf8Sequence(text, i, &code);
    if (length < 0) {
      // A valid lead byte is followed by what breaks its sequence, or by the end of the text.
      const auto lead = static_cast<unsigned char>(text[i]);
      const bool validLead = lead >= 0xC2 && lead <= 0xF4;
      const std::size_t next = i + static_cast<std::size_t>(-length);
      // For example, C3 41 reports byte 0x41 at offset 1. A lone C3 at the end, or a bad lead such
      // as FF, reports the lead byte itself.
      const std::size_t at = validLead && next < text.size() ? next : i;
      char fault[64];
      std::snprintf(fault, sizeof fault, "byte 0x%02x at offset %zu", static_cast<unsigned char>(text[at]), at);
      return fault;
    }
    i += static_cast<std::size_t>(length);
  }
  return std::string();
}

bool StrUtil::isUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time: no byte has its high bit set.
    std::uint64_t word = 0;
    // Only whole 8-byte words take this path. The tail, and any word with a high bit set, go byte
    // by byte.
    if (text.size() - i >= sizeof word) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    char32_t code = 0;
    const int length = utf8Sequence(text, i, &code);
    if (length < 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

std::string StrUtil::validUtf8(const std::string& text) {
  // Valid text is returned unchanged, without a second pass.
  if (isUtf8(text)) return text;
  static const char kReplacementBytes[] = "\xEF\xBF\xBD";
  std::string out;
  // Each replacement is three bytes for as little as one input byte, so the output can outgrow
  // this reserve.
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const int length = utf8Sequence(text, i, &code);
    if (length < 0) {
      out += kReplacementBytes;
      i += static_cast<std::size_t>(-length);
    } else {
      out.append(text, i, static_cast<std::size_t>(length));
      i += static_cast<std::size_t>(length);
    }
  }
  return out;
}

std::wstring StrUtil::s2ws(const std::string& text) {
  // The locale is set first. The conversion itself is strict UTF-8 and gives an empty string on
  // any invalid input.
  useUserLocale();
  std::wstring wide;
  if (!decodeUtf8(text, true, &wide)) wide.clear();
  return wide;
}

std::string StrUtil::ws2s(const std::wstring& text) {
  useUserLocale();
  std::string narrow;
  if (!encodeUtf8(text, true, &narrow)) narrow.clear();
  return narrow;
}

std::vector<std::string> StrUtil::split(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  // Empty text gives no pieces, and an empty delimiter gives the whole text. Leading or repeated
  // delimiters give empty pieces but a trailing one gives none, so "a,,b," split on "," is "a",
  // "", "b".
  if (text.empty()) return pieces;
  if (delimiter.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  std::size_t start = 0;
  for (std::size_t at = text.find(delimiter); at != std::string::npos;
       at = text.find(delimiter, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + delimiter.size();
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string> StrUtil::tokenize(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> tokens;
  // Runs of delimiter characters count as one, and leading or trailing ones give nothing, so no
  // token is ever empty.
  std::size_t start = text.find_first_not_of(delimiters);
  while (start != std::string::npos) {
    const std::size_t end = text.find_first_of(delimiters, start);
    tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = text.find_first_not_of(delimiters, end);
  }
  return tokens;
}

std::string StrUtil::join(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += separator;
    joined += pieces[i];
  }
  return joined;
}

std::string StrUtil::trim(const std::string& text) {
  // isSpace reads the byte as unsigned, as std::isspace requires, under the current C locale.
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  std::size_t end = text.size();
  while (end > start && isSpace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

std::string StrUtil::trimLeft(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  return text.substr(start);
}

void StrUtil::replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern would match everywhere, so it changes nothing.
  if (from.empty()) return;
  std::string result;
  std::size_t start = 0;
  // Matches are found left to right in the original text and never overlap. Replacing "aa" in
  // "aaa" with "b" gives "ba".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    result.append(text, start, at - start);
    result += to;
    start = at + from.size();
  }
  // start stays 0 only when nothing matched; `text` is then left as it is.
  if (start == 0) return;
  result.append(text, start, std::string::npos);
  text.swap(result);
}

void StrUtil::strReplace(const std::string& from, const std::string& to, std::string& text) {
  replaceAll(text, from, to);
}

bool StrUtil::startsWith(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares its whole self against it, so it never matches.
  return text.compare(0, prefix.size(), prefix) == 0;
}

const char* StrUtil::stristr(const char* text, const char* needle) {
  if (text == nullptr || needle == nullptr) return nullptr;
  // An empty needle matches at the start, as strstr does.
  if (*needle == '\0') return text;
  const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  for (const char* start = text; *start != '\0'; ++start) {
    const char* t = start;
    const char* n = needle;
    while (*t != '\0' && *n != '\0' && lower(*t) == lower(*n)) {
      ++t;
      ++n;
    }
    if (*n == '\0') return start;
    // Once the text runs out during a comparison, no later start can be long enough, so the search
    // stops.
    if (*t == '\0') return nullptr;
  }
  return nullptr;
}

bool StrUtil::isNumber(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(c == '-' && text.size() >= 2)) return false;
  }
  return true;
}

// Returns 1 when any element equals the text ignoring case as std::toupper sees it, and -1
// otherwise.
int StrUtil::inListNoCase(const std::string& text, const std::vector<std::string>& list) {
  const std::string wanted = upper(text);
  for (const std::string& element : list) {
    if (upper(element) == wanted) return 1;
  }
  return -1;
}

std::string StrUtil::toHex(const void* data, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string hex;
  hex.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

std::string StrUtil::replaceNbsp(const std::string& text) {
  std::string result = text;
  const std::size_t at = result.find("\xC2\xA0");
  if (at != std::string::npos) result.replace(at, 2, " ");
  return result;
}

std::string StrUtil::format(const char* format, ...) {
  if (format == nullptr || *format == '\0') return std::string();
  // The first guess is three bytes per format byte. vsnprintf gets one byte more than the size,
  // because it writes its terminating zero into the string's own terminator slot.
  std::string buffer(std::strlen(format) * 3, '\0');
  va_list arguments;
  va_start(arguments, format);
  va_list retry;
  // The first vsnprintf uses up `arguments`, so the retry needs its own copy.
  va_copy(retry, arguments);
  int length = std::vsnprintf(buffer.data(), buffer.size() + 1, format, arguments);
  va_end(arguments);
  // Output longer than the guess is formatted again into exactly its length. For example, "%s"
  // gives a 6-byte guess; a 10-byte argument returns 10, and the second call writes all of it.
  if (length >= 0 && static_cast<std::size_t>(length) > buffer.size()) {
    buffer.assign(static_cast<std::size_t>(length), '\0');
    length = std::vsnprintf(buffer.data(), buffer.size() + 1, format, retry);
  }
  va_end(retry);
  // A formatting error gives an empty string.
  if (length < 0) return std::string();
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

std::string StrUtil::newGuid() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop collects all 16.
  // Any other error gives an empty id.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string();
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The bytes are printed in order, grouped 4-2-2-2-6 as a GUID is written.
  const unsigned long data1 = (static_cast<unsigned long>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  const unsigned data2 = static_cast<unsigned>((b[4] << 8) | b[5]);
  const unsigned data3 = static_cast<unsigned>((b[6] << 8) | b[7]);
  char text[40];
  std::snprintf(text, sizeof text, "%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2,
                data3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string StrUtil::newUniqueId() {
  std::string id = newGuid();
  // Without random bytes the id is just "S"; otherwise the GUID's first hex digit is replaced by
  // 'S'.
  if (id.empty()) return "S";
  id[0] = 'S';
  return id;
}

void StrUtil::sanitizeFileName(std::string& name) {
  static const char kRemoved[] = " \r\n\"/\\:*?<>|";
  std::string kept;
  kept.reserve(name.size());
  for (char c : name) {
    // std::strchr also finds the terminating zero when c is '\0', so the second test is what keeps
    // zero bytes. Every listed character is dropped.
    if (std::strchr(kRemoved, c) == nullptr || c == '\0') kept += c;
  }
  // An empty name, or one left starting with '.', gets a unique-id prefix, so the result is never
  // empty and never starts with '.'.
  if (kept.empty() || kept[0] == '.') kept = newUniqueId() + kept;
  name.swap(kept);
}

void StrUtil::html2text(std::string& html) {
  try {
    // If removing the images throws, the body is replaced with a single space.
    removeInlineImages(html);
  } catch (const std::exception&) {
    html = " ";
    return;
  }
  try {
    const HtmlExpressions& re = htmlExpressions();
    // The order matters. Entities become spaces and &lt / &gt become brackets before tags are
    // stripped, so brackets made here are removed with the tags. White space is collapsed before
    // comments, style and script blocks are removed.
    globalReplace(html, re.entity, " ");
    replaceAll(html, "&lt", "<");
    replaceAll(html, "&gt", ">");
    globalReplace(html, re.space, " ");
    globalReplace(html, re.comment, "");
    globalReplace(html, re.style, "");
    globalReplace(html, re.script, "");
    globalReplace(html, re.tag, "");
  } catch (const std::exception&) {
    // A failed step leaves the earlier steps applied and skips the rest.
    std::fputs("StrUtil::html2text Exception \n", stdout);
  }
  // The result is never empty.
  if (html.empty()) html = " ";
}

int StrUtil::fixHtmlBody(std::string& html) {
  char lineEnd = '\n';
  // A body without a repeated line end is left unchanged.
  if (!findRepeatedLineEnd(html, &lineEnd)) return 0;
  int removed = 0;
  try {
    std::string kept;
    kept.reserve(html.size());
    std::string lastKept;
    std::size_t start = 0;
    for (std::size_t at = html.find(lineEnd); at != std::string::npos; at = html.find(lineEnd, start)) {
      // Each piece includes its line end. Tabs and surrounding white space are ignored when pieces
      // are compared.
      const std::size_t length = at - start + 1;
      const std::string treated = trim(withoutTabs(html.substr(start, length)));
      // Only a piece equal to the last kept one, and at least 6 bytes after that treatment, is
      // dropped. So short pieces such as blank lines stay, and only runs of repeats shrink. Three
      // equal lines keep one and return 3.
      if (treated.size() >= 6 && treated == lastKept) {
        ++removed;
      } else {
        kept.append(html, start, length);
        lastKept = treated;
      }
      start = at + 1;
    }
    // The tail after the last line end is always kept.
    kept.append(html, start, std::string::npos);
    html.swap(kept);
  } catch (const std::exception&) {
    return removed;  // `html` is untouched until the final swap
  }
  // Returns 1 plus the removed count, so a detected body with nothing removed still returns 1.
  return 1 + removed;
}
