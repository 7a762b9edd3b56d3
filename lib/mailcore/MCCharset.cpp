/*
 * Converts between charsets, validates and repairs UTF-8, and decodes the MIME transfer forms:
 * Base64, Q encoding, quoted-printable and encoded words in header values. readerName maps
 * declared charset names to iconv names, and convert runs iconv through a per-thread cache of open
 * descriptors, replacing or dropping bytes it cannot convert. toUTF8 and rawHeaderToUTF8 build on
 * these, and fall back to guessing from the bytes when a charset is missing or unknown.
 * decodeHeaderValue joins adjacent encoded words that share a charset before converting their
 * bytes together.
 */
#include "mailcore/MCCharset.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace mailcore {
namespace charset {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";
const std::string kReplacementText = kReplacement;

// Length of the valid UTF-8 sequence at text[pos], or 0.
size_t utf8SequenceLength(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(pos);
  if (c < 0x80) return 1;
  size_t need;
  unsigned char min2 = 0x80, max2 = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) min2 = 0xA0;
    if (c == 0xED) max2 = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) min2 = 0x90;
    if (c == 0xF4) max2 = 0x8F;
  } else {
    return 0;
  }
  if (pos + need > text.size()) return 0;
  if (byte(pos + 1) < min2 || byte(pos + 1) > max2) return 0;
  for (size_t i = 2; i < need; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
  }
  return need;
}

// Valid UTF-8 with every bad byte replaced by U+FFFD.
std::string sanitizeUTF8(std::string_view bytes) {
  // Each byte that starts no valid sequence becomes one replacement and the scan moves on a single
  // byte. A three-byte lead followed by one continuation byte at the end therefore gives two
  // replacements.
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t len = utf8SequenceLength(bytes, pos);
    if (len == 0) {
      out += kReplacement;
      ++pos;
    } else {
      out.append(bytes.data() + pos, len);
      pos += len;
    }
  }
  return out;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

// iconv descriptors are costly to open: keep one per conversion and thread.
iconv_t cachedConverter(const std::string& to, const std::string& from) {
  // The cache is thread_local, so no locking is needed, and IconvCloser closes each handle when
  // its thread ends. A failed iconv_open is not cached, so an unknown charset is tried again on
  // every call.
  thread_local std::map<std::string, IconvHandle> cache;
  // The '\n' between the two names keeps different to/from pairs from forming the same key.
  const std::string key = to + '\n' + from;
  auto found = cache.find(key);
  if (found != cache.end()) {
    iconv_t cd = static_cast<iconv_t>(found->second.get());
    // A reused descriptor may keep shift state from its last conversion; this call clears it
    // before new input.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
    return cd;
  }
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
  cache.emplace(key, IconvHandle(cd));
  return cd;
}

// Converts with iconv; an undecodable input byte is skipped and `*replacement` written instead, or,
// without a replacement, the conversion fails there. False when the conversion is not available.
bool convert(std::string_view bytes, const std::string& from, const std::string& to,
             const std::string* replacement, std::string& out) {
  iconv_t cd = cachedConverter(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  // Output goes through a 4096-byte buffer. E2BIG only means the buffer filled, so its bytes are
  // appended and the loop goes on.
  out.reserve(bytes.size() * 2);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<size_t>(outPtr - buffer));
    // A normal return means iconv consumed all input, so the loop ends on its own.
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (replacement == nullptr) return false;
    // EILSEQ or EINVAL (truncated sequence at the end): skip one byte and go on.
    out += *replacement;
    ++in;
    --inLeft;
    // After skipping a byte, the shift state is reset so that the next byte starts a fresh
    // sequence.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* outPtr = buffer;
  size_t outLeft = sizeof buffer;
  // A call with null input writes any closing shift sequence a stateful target needs.
  iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
  out.append(buffer, static_cast<size_t>(outPtr - buffer));
  return true;
}

// Base64 digit values by byte; kPad for '=', kSkip for everything outside the alphabet.
constexpr signed char kPad = -2;
constexpr signed char kSkip = -1;
// Built at compile time; values are 0 to 63 for digits, kPad for '=' and kSkip for anything else,
// such as line breaks.
struct Base64Table {
  signed char value[256];
  constexpr Base64Table() : value() {
    for (int c = 0; c < 256; ++c) value[c] = kSkip;
    for (int c = 'A'; c <= 'Z'; ++c) value[c] = static_cast<signed char>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) value[c] = static_cast<signed char>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<signed char>(c - '0' + 52);
    value[static_cast<int>('+')] = 62;
    value[static_cast<int>('/')] = 63;
    value[static_cast<int>('=')] = kPad;
  }
};
constexpr Base64Table kBase64;

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct EncodedWord {
  // The three fields are the position after "?=", the declared charset without its language
  // suffix, and the decoded bytes.
  size_t end;            // position after "?="
  std::string charset;   // as declared, language suffix removed
  std::string bytes;     // decoded bytes
};

// Parses "=?charset?X?text?=" at pos; false when there is none.
bool parseEncodedWord(std::string_view text, size_t pos, EncodedWord& word) {
  // The charset must be non-empty, free of blanks, and end within 80 characters of pos. The
  // encoding letter must be B or Q in either case, and a closing "?=" must follow the payload.
  // Trace of "=?UTF-8*en?Q?a_b?=": the charset is "utf-8", the bytes are "a b", and end is the
  // position just past the closing "?=".
  if (text.compare(pos, 2, "=?") != 0) return false;
  const size_t charsetEnd = text.find('?', pos + 2);
  if (charsetEnd == std::string_view::npos || charsetEnd == pos + 2 || charsetEnd - pos > 80) return false;
  if (charsetEnd + 2 >= text.size() || text[charsetEnd + 2] != '?') return false;
  const char encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(text[charsetEnd + 1])));
  if (encoding != 'B' && encoding != 'Q') return false;
  const size_t textStart = charsetEnd + 3;
  const size_t textEnd = text.find("?=", textStart);
  if (textEnd == std::string_view::npos) return false;
  std::string_view declared = text.substr(pos + 2, charsetEnd - pos - 2);
  for (char c : declared) {
    if (isSpace(c)) return false;
  }
  const size_t star = declared.find('*');  // RFC 2231 language suffix
  if (star != std::string_view::npos) declared = declared.substr(0, star);
  const std::string_view payload = text.substr(textStart, textEnd - textStart);
  word.charset = asciiLower(declared);
  word.bytes = encoding == 'B' ? decodeBase64(payload) : decodeQ(payload);
  word.end = textEnd + 2;
  return true;
}

}  // namespace

void appendUTF8(std::string& out, char32_t cp) {
  // NUL, surrogates and values above 0x10FFFF become U+FFFD. For example, 0xE9 is below 0x800 and
  // gives the two bytes 0xC3 (0xC0|3) and 0xA9 (0x80|0x29).
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool isValidUTF8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII bytes take a fast path; only bytes at 0x80 or above go through the full sequence
    // check.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t len = utf8SequenceLength(bytes, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string readerName(std::string_view declared) {
  // Trace of "\"GB2312\" ": it is lower-cased, its quotes and blanks are stripped, and the alias
  // gives "GB18030". Names without an alias come back lower-case as they are, and an empty name
  // gives an empty result.
  std::string name = asciiLower(declared);
  // Trim quotes and blanks that sloppy mailers leave around the name.
  const auto junk = [](char c) { return c == '"' || c == '\'' || isSpace(c); };
  while (!name.empty() && junk(name.back())) name.pop_back();
  size_t first = 0;
  while (first < name.size() && junk(name[first])) ++first;
  name.erase(0, first);
  if (name.empty()) return {};
  static const std::map<std::string, std::string> kAliases = {
      {"utf8", "UTF-8"},          {"utf-8", "UTF-8"},        {"gb2312", "GB18030"},
      {"gb_2312-80", "GB18030"},  {"euc-cn", "GB18030"},     {"x-gbk", "GB18030"},
      {"gbk", "GB18030"},         {"cp936", "GB18030"},      {"ms936", "GB18030"},
      {"windows-936", "GB18030"}, {"gb18030", "GB18030"},    {"x-euc-cn", "GB18030"},
      {"chinese", "GB18030"},     {"csgb2312", "GB18030"},   {"big5", "CP950"},
      {"x-big5", "CP950"},        {"cp950", "CP950"},        {"big5-hkscs", "BIG5-HKSCS"},
      {"ks_c_5601-1987", "CP949"}, {"euc-kr", "CP949"},      {"us-ascii", "WINDOWS-1252"},
      {"ascii", "WINDOWS-1252"},  {"iso-8859-1", "WINDOWS-1252"}, {"latin1", "WINDOWS-1252"},
      {"unicode-1-1-utf-7", "UTF-7"}, {"shift-jis", "CP932"}, {"shift_jis", "CP932"},
      {"x-sjis", "CP932"},
  };
  const auto alias = kAliases.find(name);
  return alias != kAliases.end() ? alias->second : name;
}

namespace {

// The iconv name of a declared charset that raw 8-bit text may be in: empty for none, for ASCII (which
// declares no 8-bit text) and for the Unicode forms (which raw 8-bit text that is not UTF-8 is not in).
std::string legacyReaderName(std::string_view declared) {
  // A name that reads as ASCII gives an empty result, and so does any name whose iconv form begins
  // with utf, ucs or unicode. "UTF-8" and "utf-16" both end up empty; "iso-8859-1" gives
  // WINDOWS-1252.
  std::string name = asciiLower(trimBlanks(declared));
  name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c == '"' || c == '\''; }), name.end());
  if (name == "us-ascii" || name == "ascii") return {};
  const std::string reader = readerName(declared);
  const std::string lowerReader = asciiLower(reader);
  for (const std::string_view unicode : {"utf", "ucs", "unicode"}) {
    if (lowerReader.compare(0, unicode.size(), unicode) == 0) return {};
  }
  return reader;
}

}  // namespace

std::string toUTF8(std::string_view bytes, std::string_view declared) {
  const std::string reader = readerName(declared);
  // With no declared charset, invalid bytes are guessed at through rawHeaderToUTF8. With a
  // declared UTF-8, bad bytes are simply replaced.
  if (reader.empty() || reader == "UTF-8") {
    if (isValidUTF8(bytes)) return std::string(bytes);
    return reader.empty() ? rawHeaderToUTF8(bytes) : sanitizeUTF8(bytes);
  }
  // Pure ASCII is the same in WINDOWS-1252 and UTF-8, so such text skips iconv.
  if (reader == "WINDOWS-1252" &&
      std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(bytes);
  }
  std::string out;
  if (convert(bytes, reader, "UTF-8", &kReplacementText, out)) return out;
  // A charset iconv does not know: the bytes' own look decides.
  return rawHeaderToUTF8(bytes);
}

std::string rawHeaderToUTF8(std::string_view bytes, std::string_view preferred) {
  if (isValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  const std::string reader = legacyReaderName(preferred);
  // The preferred charset is tried strictly, failing on the first bad byte, so a wrong guess
  // cannot pass through. GB18030 is tried next with replacement, and sanitizeUTF8 is used only
  // when that converter cannot be opened.
  if (!reader.empty() && convert(bytes, reader, "UTF-8", nullptr, out)) return out;
  if (convert(bytes, "GB18030", "UTF-8", &kReplacementText, out)) return out;
  return sanitizeUTF8(bytes);
}

std::string fromUTF8(std::string_view utf8, std::string_view target) {
  std::string reader = readerName(target);
  // With an empty or UTF-8 target the input is returned unchanged. The empty replacement drops
  // what the target cannot hold. When the converter is unavailable, the UTF-8 text is returned as
  // it is.
  if (reader.empty() || reader == "UTF-8") return std::string(utf8);
  std::string out;
  const std::string dropped;
  if (convert(utf8, "UTF-8", reader, &dropped, out)) return out;
  return std::string(utf8);
}

std::string decodeBase64(std::string_view text) {
  // Written through a pointer into room for the most the text can give (each group of n digits makes
  // at most 3n/4 bytes): a byte appended at a time cost more than the decoding itself.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* to = &out[0];
  int group[4];
  int filled = 0;
  const auto flush = [&]() {
    // A group of one digit yields nothing; two digits give one byte, three give two, four give
    // three.
    if (filled >= 2) *to++ = static_cast<char>((group[0] << 2) | (group[1] >> 4));
    if (filled >= 3) *to++ = static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2));
    if (filled == 4) *to++ = static_cast<char>(((group[2] & 0x03) << 6) | group[3]);
    filled = 0;
  };
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = at + text.size();
  while (at < end) {
    // Four digits in a row at a group's start, the common case, make three bytes at once.
    if (filled == 0 && end - at >= 4) {
      const int a = kBase64.value[at[0]], b = kBase64.value[at[1]], c = kBase64.value[at[2]], d = kBase64.value[at[3]];
      // Negative table values have the sign bit set, so the OR is non-negative only when all four
      // are digits. "QQ==" fails this check and goes digit by digit: its two 16s are flushed at
      // the first '=' into one byte, (16<<2)|(16>>4) = 65.
      if ((a | b | c | d) >= 0) {
        to[0] = static_cast<char>((a << 2) | (b >> 4));
        to[1] = static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
        to[2] = static_cast<char>(((c & 0x03) << 6) | d);
        to += 3;
        at += 4;
        continue;
      }
    }
    const int value = kBase64.value[*at++];
    // Bytes outside the alphabet, such as CR and LF, are skipped without ending the group.
    if (value >= 0) {
      group[filled++] = value;
      if (filled == 4) flush();
    } else if (value == kPad) {
      // Padding ends the current group; whatever follows starts a new one.
      flush();
    }
  }
  // A last group without its padding still holds one or two bytes.
  flush();
  // Trims the spare room; eight input digits, for example, reserve 9 bytes and use at most 6.
  out.resize(static_cast<size_t>(to - out.data()));
  return out;
}

std::string encodeBase64(std::string_view bytes, size_t lineLength) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The reserve is an estimate: four digits for every three bytes, plus two bytes of line break
  // per lineLength input bytes.
  out.reserve((bytes.size() + 2) / 3 * 4 + (lineLength ? bytes.size() / lineLength * 2 + 2 : 0));
  size_t column = 0;
  const auto put = [&](char c) {
    // The CRLF is written before the character that would exceed lineLength, so the output never
    // ends with a line break. A lineLength of 0 means no wrapping.
    if (lineLength != 0 && column == lineLength) {
      out += "\r\n";
      column = 0;
    }
    out += c;
    ++column;
  };
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  // One leftover byte gives two digits and "=="; two leftover bytes give three digits and "=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

std::string decodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // In Q encoding '_' means a space, =XX is a byte with hex digits in either case, and anything
    // else, a bare '=' included, is copied as is.
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && hexValue(static_cast<unsigned char>(text[i + 1])) >= 0 &&
               hexValue(static_cast<unsigned char>(text[i + 2])) >= 0) {
      out += static_cast<char>(hexValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hexValue(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string decodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // Works line by line. Trailing blanks are dropped, and a final '=' is a soft break that joins
  // this line to the next. For example, "ab=\r\ncd" gives "abcd" and "x=3D \n" gives "x=\n".
  while (pos < text.size()) {
    const size_t newline = text.find('\n', pos);
    const size_t lineEnd = newline == std::string_view::npos ? text.size() : newline;
    size_t breakStart = lineEnd;
    if (newline != std::string_view::npos && breakStart > pos && text[breakStart - 1] == '\r') --breakStart;
    // Blanks at the end of a line were added on the way, never encoded: they go first.
    size_t contentEnd = breakStart;
    while (contentEnd > pos && (text[contentEnd - 1] == ' ' || text[contentEnd - 1] == '\t')) --contentEnd;
    const bool softBreak = contentEnd > pos && text[contentEnd - 1] == '=';
    if (softBreak) --contentEnd;
    size_t i = pos;
    while (i < contentEnd) {
      const void* found = std::memchr(text.data() + i, '=', contentEnd - i);
      const size_t at = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - text.data()) : contentEnd;
      out.append(text.data() + i, at - i);
      if (at == contentEnd) break;
      const int high = at + 2 < contentEnd ? hexValue(static_cast<unsigned char>(text[at + 1])) : -1;
      const int low = at + 2 < contentEnd ? hexValue(static_cast<unsigned char>(text[at + 2])) : -1;
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i = at + 3;
      } else {
        // Not an escape: the '=' stands for itself.
        out += '=';
        i = at + 1;
      }
    }
    const size_t breakEnd = newline == std::string_view::npos ? lineEnd : newline + 1;
    // Hard line breaks are kept exactly as written, CRLF or bare LF; a soft break drops its line
    // break.
    if (!softBreak) out.append(text.data() + breakStart, breakEnd - breakStart);
    pos = newline == std::string_view::npos ? text.size() : newline + 1;
  }
  return out;
}

std::string decodeHeaderValue(std::string_view raw) {
  // Most values are plain ASCII on one line: nothing to do.
  if (raw.find("=?") == std::string_view::npos &&
      std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r' && c != '\n'; })) {
    return std::string(raw);
  }
  // Unfold: line breaks go; the blank that follows each stays.
  std::string unfolded;
  unfolded.reserve(raw.size());
  for (char c : raw) {
    // Only CR and LF are removed; the blank that starts each continuation line stays.
    if (c != '\r' && c != '\n') unfolded += c;
  }
  const std::string_view text(unfolded);

  std::string out;
  out.reserve(text.size());
  std::string pendingCharset;  // charset of the encoded-word run being collected
  std::string pendingBytes;
  bool inRun = false;
  const auto flushRun = [&]() {
    // Bytes from a run of encoded words are converted together, so a multibyte character split
    // across two words still decodes. A run with an empty charset is read as utf-8.
    if (inRun) out += toUTF8(pendingBytes, pendingCharset.empty() ? "utf-8" : pendingCharset);
    pendingBytes.clear();
    pendingCharset.clear();
    inRun = false;
  };

  size_t pos = 0;
  size_t plainStart = 0;  // start of text not yet copied
  const auto copyPlain = [&](size_t end) {
    if (end > plainStart) out += rawHeaderToUTF8(text.substr(plainStart, end - plainStart));
  };
  while (pos < text.size()) {
    const size_t start = text.find("=?", pos);
    if (start == std::string_view::npos) break;
    EncodedWord word;
    // A "=?" that is not a well-formed word stays in the plain text, and the search resumes two
    // characters later.
    if (!parseEncodedWord(text, start, word)) {
      pos = start + 2;
      continue;
    }
    const std::string_view between = text.substr(plainStart, start - plainStart);
    const bool onlyBlanks = std::all_of(between.begin(), between.end(), isSpace);
    // Blanks between two encoded words are dropped in both cases; a change of charset, compared by
    // readerName, only starts a new run. "=?utf-8?B?..?= =?UTF-8?Q?..?=" forms one run, because
    // both names map to UTF-8.
    if (inRun && onlyBlanks) {
      // Blanks between two encoded words are not part of the text.
      if (readerName(word.charset) != readerName(pendingCharset)) {
        flushRun();
      }
    } else {
      flushRun();
      // Plain text between words is decoded with rawHeaderToUTF8, so raw 8-bit bytes there become
      // UTF-8 as well.
      copyPlain(start);
    }
    if (!inRun) {
      pendingCharset = word.charset;
      inRun = true;
    }
    pendingBytes += word.bytes;
    pos = word.end;
    plainStart = pos;
  }
  // The final run and any plain text after the last word are written out last.
  flushRun();
  copyPlain(text.size());
  return out;
}

}  // namespace charset
}  // namespace mailcore
