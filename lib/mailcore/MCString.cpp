/*
 * Implements String, a reference-counted holder of UTF-8 text in a std::string, with its
 * factories, editing, comparison and conversion helpers. Factory functions create with new and
 * autorelease; copy returns a new owned object. Lengths count code points, while comparisons and
 * case changes work on bytes or ASCII. Charset work is delegated to the charset and html helpers.
 * This file also holds the encoder and decoder for modified UTF-7, in which a run of non-ASCII
 * characters is written as "&" plus base64 of UTF-16 units plus "-". utf8SequenceAt is used to
 * validate input while encoding it.
 */
#include "mailcore/MCString.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "mailcore/MCArray.h"
#include "mailcore/MCCharset.h"
#include "mailcore/MCData.h"
#include "mailcore/MCHTMLText.h"

namespace mailcore {

namespace {

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The first pass works on a copy of the argument list, because va_list is used up by a call; it
  // only measures the output.
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return {};
  // One extra byte holds vsnprintf's terminator, which the resize then drops. A format error or
  // empty output gives "".
  std::string out(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), format, args);
  out.resize(static_cast<size_t>(needed));
  return out;
}

// The length of the valid UTF-8 sequence at pos (its code point in cp), or 0 where the bytes there
// are no UTF-8: an overlong form, a surrogate, a code point above U+10FFFF, a stray or cut sequence.
size_t utf8SequenceAt(const std::string& text, size_t pos, char32_t& cp) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  // Lead bytes C0, C1 and above F4 can only start overlong or out-of-range sequences, so they are
  // rejected straight away.
  const size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || pos + length > text.size()) return 0;
  // Keeps the lead's payload bits. For "é" (C3 A9): length 2, 0xC3 & 0x1F = 0x03, then (0x03 << 6)
  // | 0x29 = 0xE9.
  cp = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // The smallest code point that needs this length; anything below it is overlong, e.g. E0 80 80
  // decoding to 0.
  const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// The base64 alphabet with ',' in place of '/', as modified UTF-7 uses it.
const char kModifiedBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

std::string encodeModifiedUTF7(const std::string& utf8) {
  std::string out;
  std::vector<uint16_t> pending;  // UTF-16 units of the current non-ASCII run
  // Writes the pending UTF-16 units as big-endian bytes in base64 between '&' and '-'. For
  // example, "é" (unit 00E9) becomes "&AOk-".
  const auto flush = [&]() {
    if (pending.empty()) return;
    out += '&';
    uint32_t bits = 0;
    int count = 0;
    for (uint16_t unit : pending) {
      for (int shift = 8; shift >= 0; shift -= 8) {
        bits = (bits << 8) | ((unit >> shift) & 0xFF);
        count += 8;
        while (count >= 6) {
          count -= 6;
          out += kModifiedBase64[(bits >> count) & 0x3F];
        }
      }
    }
    // Leftover bits (2 or 4) are padded with zeros into one last digit; no '=' padding is written.
    if (count > 0) out += kModifiedBase64[(bits << (6 - count)) & 0x3F];
    out += '-';
    pending.clear();
  };
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = 0;
    const size_t length = utf8SequenceAt(utf8, pos, cp);
    if (length == 0) {
      // A byte that is no UTF-8 came from the server's own name (decoding passes such bytes on):
      // it goes back as it came, so that the server is addressed by the name it listed.
      flush();
      out += utf8[pos++];
      continue;
    }
    pos += length;
    // Printable ASCII is written as itself, except that '&' becomes "&-". Controls and every other
    // code point go into a base64 run.
    if (cp >= 0x20 && cp <= 0x7E) {
      flush();
      out += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
    } else if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      pending.push_back(static_cast<uint16_t>(0xD800 | (v >> 10)));
      pending.push_back(static_cast<uint16_t>(0xDC00 | (v & 0x3FF)));
    } else {
      pending.push_back(static_cast<uint16_t>(cp));
    }
  }
  flush();
  return out;
}

std::string decodeModifiedUTF7(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c != '&') {
      out += c;
      ++pos;
      continue;
    }
    // A run ends at the next '-'; a '&' with none after it is copied as literal text.
    const size_t end = text.find('-', pos + 1);
    if (end == std::string::npos) {  // unterminated shift: keep the rest as it is
      out.append(text, pos, std::string::npos);
      break;
    }
    // "&-" is the escaped ampersand.
    if (end == pos + 1) {
      out += '&';
      pos = end + 1;
      continue;
    }
    uint32_t bits = 0;
    int count = 0;
    std::vector<uint16_t> units;
    bool valid = true;
    for (size_t i = pos + 1; i < end && valid; ++i) {
      const char* found = std::strchr(kModifiedBase64, text[i]);
      if (found == nullptr || text[i] == '\0') {
        valid = false;
        break;
      }
      // Bits build up six at a time, and a UTF-16 unit is taken each time 16 are ready. Fewer than
      // 16 bits left at the '-' are dropped.
      bits = (bits << 6) | static_cast<uint32_t>(found - kModifiedBase64);
      count += 6;
      // After the unit is taken the accumulator is never cleared, and uint32_t keeps only its low
      // 32 bits; the mask below reads just the 16 bits needed.
      if (count >= 16) {
        count -= 16;
        units.push_back(static_cast<uint16_t>((bits >> count) & 0xFFFF));
      }
    }
    // A run holding any character outside the alphabet is copied unchanged, '&' and '-' included.
    if (!valid) {
      out.append(text, pos, end + 1 - pos);
      pos = end + 1;
      continue;
    }
    for (size_t i = 0; i < units.size(); ++i) {
      char32_t cp = units[i];
      // A high surrogate followed by a low one joins into one code point, e.g. D83D DE00 gives
      // U+1F600.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      charset::appendUTF8(out, cp);
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

String::String() = default;
String::String(const char* utf8) : mText(utf8 != nullptr ? utf8 : "") {}
String::String(std::string utf8) : mText(std::move(utf8)) {}

String* String::string() { return autoreleased(new String()); }

String* String::stringWithUTF8Characters(const char* utf8) { return autoreleased(new String(utf8)); }

String* String::stringWithUTF8Bytes(const char* bytes, size_t length) {
  return autoreleased(new String(bytes != nullptr ? std::string(bytes, length) : std::string()));
}

String* String::stringWithStdString(std::string utf8) { return autoreleased(new String(std::move(utf8))); }

// Returns the same object for equal text on every call. It is not autoreleased: the table keeps
// its reference, so callers must not release it.
String* String::uniquedStringWithUTF8Characters(const char* utf8) {
  // Never freed: the strings are process-wide constants.
  static std::mutex* lock = new std::mutex;
  static auto* table = new std::unordered_map<std::string, String*>;
  const std::string key(utf8 != nullptr ? utf8 : "");
  std::lock_guard<std::mutex> guard(*lock);
  auto found = table->find(key);
  if (found != table->end()) return found->second;
  String* shared = new String(key);
  table->emplace(key, shared);
  return shared;
}

String* String::stringWithUTF8Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return stringWithStdString(std::move(text));
}

String* String::stringWithData(const Data* data, const char* charset) {
  if (data == nullptr) return string();
  return stringWithStdString(charset::toUTF8(data->str(), charset != nullptr ? charset : ""));
}

String* String::uuidString() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  uint64_t high = generator();
  uint64_t low = generator();
  high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;    // RFC 4122 variant
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return stringWithUTF8Characters(text);
}

String* String::stringByDecodingMIMEHeaderValue(const char* phrase) {
  if (phrase == nullptr) return string();
  return stringWithStdString(charset::decodeHeaderValue(phrase));
}

// Counts every byte that is not a continuation byte (10xxxxxx). For valid UTF-8 this is the number
// of code points: "é!" is 3 bytes and 2 characters.
unsigned int String::length() const {
  unsigned int count = 0;
  for (char c : mText) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

void String::appendString(const String* other) {
  if (other != nullptr) mText += other->mText;
}

void String::appendUTF8Characters(const char* utf8) {
  if (utf8 != nullptr) mText += utf8;
}

void String::appendUTF8Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  mText += vformat(format, args);
  va_end(args);
}

void String::setString(const String* other) { mText = other != nullptr ? other->mText : std::string(); }

int String::compare(const String* other) const {
  // A null argument compares as the empty string; the result is clamped to -1, 0 or 1.
  const int rc = mText.compare(other != nullptr ? other->mText : std::string());
  return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

int String::caseInsensitiveCompare(const String* other) const {
  const int rc = strcasecmp(mText.c_str(), other != nullptr ? other->UTF8Characters() : "");
  return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

bool String::isEqualCaseInsensitive(const String* other) const { return caseInsensitiveCompare(other) == 0; }

bool String::hasPrefix(const String* prefix) const {
  // When the prefix is longer than the text, compare sees a shorter text and reports a mismatch,
  // so that case is false.
  return prefix != nullptr && mText.compare(0, prefix->mText.size(), prefix->mText) == 0;
}

bool String::hasSuffix(const String* suffix) const {
  return suffix != nullptr && mText.size() >= suffix->mText.size() &&
         mText.compare(mText.size() - suffix->mText.size(), std::string::npos, suffix->mText) == 0;
}

String* String::lowercaseString() const { return stringWithStdString(charset::asciiLower(mText)); }

String* String::uppercaseString() const {
  std::string text = mText;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return stringWithStdString(std::move(text));
}

String* String::lastPathComponent() const {
  const size_t slash = mText.rfind('/');
  return stringWithStdString(slash == std::string::npos ? mText : mText.substr(slash + 1));
}

String* String::pathExtension() const {
  const std::string name = lastPathComponent()->mText;
  const size_t dot = name.rfind('.');
  return stringWithStdString(dot == std::string::npos ? std::string() : name.substr(dot + 1));
}

String* String::stringByAppendingString(const String* other) const {
  return stringWithStdString(mText + (other != nullptr ? other->mText : std::string()));
}

String* String::stripWhitespace() const {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  size_t first = 0;
  while (first < mText.size() && blank(mText[first])) ++first;
  size_t last = mText.size();
  while (last > first && blank(mText[last - 1])) --last;
  return stringWithStdString(mText.substr(first, last - first));
}

// An empty separator, or a null one, gives one component with the whole text. Otherwise splitting
// "a,,b" on "," gives "a", "" and "b", and "" gives one empty component.
Array* String::componentsSeparatedByString(const String* separator) const {
  Array* parts = Array::array();
  const std::string sep = separator != nullptr ? separator->mText : std::string();
  if (sep.empty()) {
    parts->addObject(stringWithStdString(mText));
    return parts;
  }
  size_t start = 0;
  while (true) {
    const size_t found = mText.find(sep, start);
    // The last piece runs to the end of the text, so the component count is always the separator
    // count plus one.
    parts->addObject(stringWithStdString(mText.substr(start, found == std::string::npos ? std::string::npos : found - start)));
    if (found == std::string::npos) break;
    start = found + sep.size();
  }
  return parts;
}

String* String::htmlEncodedString() const { return stringWithStdString(html::escapeText(mText)); }

String* String::flattenHTML() const { return stringWithStdString(html::flatten(mText)); }

String* String::mUTF7EncodedString() const { return stringWithStdString(encodeModifiedUTF7(mText)); }

String* String::mUTF7DecodedString() const { return stringWithStdString(decodeModifiedUTF7(mText)); }

Data* String::dataUsingEncoding(const char* charset) const {
  return Data::dataWithStdString(charset::fromUTF8(mText, charset != nullptr ? charset : ""));
}

// Gives the object itself, not autoreleased and with no extra reference.
String* String::description() const { return const_cast<String*>(this); }

bool String::isEqual(const Object* other) const {
  const auto* text = dynamic_cast<const String*>(other);
  return text != nullptr && text->mText == mText;
}

unsigned int String::hash() const { return static_cast<unsigned int>(std::hash<std::string>()(mText)); }

// A new String with the same text, owned by the caller, so later edits to either do not affect the
// other.
Object* String::copy() const { return new String(mText); }

}  // namespace mailcore
