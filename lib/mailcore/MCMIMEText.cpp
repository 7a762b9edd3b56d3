/*
 * Parses and builds header field text. parseFieldValue splits a structured value such as
 * Content-Type into its main value and its parameters, joining RFC 2231 sections and converting
 * charsets through the charset helpers. parseMessageIDs reads Message-ID lists. The other
 * functions build outgoing text: encoded words, quoted phrases, dates and folded fields. Most of
 * the builders pass their text through singleLine so that CR, LF and NUL become spaces.
 */
#include "mailcore/MCMIMEText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "mailcore/MCCharset.h"

namespace mailcore {
namespace mime {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded. Any other '%' passes through, so "100%"
    // stays as it is.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits at ';' outside quotes; a quoted value keeps its quotes for the caller.
std::vector<std::string_view> splitParameters(std::string_view raw) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Inside quotes a backslash skips the next character, so an escaped quote or ';' neither ends
    // the quote nor splits the piece.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      pieces.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is always pushed, so the result has at least one piece, which parseFieldValue
  // reads as the main value.
  pieces.push_back(raw.substr(start));
  return pieces;
}

std::string unquote(std::string_view value, bool& wasQuoted) {
  value = charset::trimBlanks(value);
  // A value counts as quoted only when it starts with '"'. Text after the closing quote is
  // dropped, and a missing closing quote takes the rest of the value.
  wasQuoted = value.size() >= 2 && value.front() == '"';
  if (!wasQuoted) return std::string(value);
  std::string out;
  for (size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      out += value[++i];
    } else if (c == '"') {
      break;
    } else {
      out += c;
    }
  }
  return out;
}

struct Section {
  std::string text;
  bool extended = false;
};

}  // namespace

FieldValue parseFieldValue(std::string_view raw) {
  std::string unfolded;
  for (char c : raw) {
    // Unfolding drops only CR and LF, so the blank that began each continuation line stays.
    if (c != '\r' && c != '\n') unfolded += c;
  }
  FieldValue field;
  const std::vector<std::string_view> pieces = splitParameters(unfolded);
  field.value = std::string(charset::trimBlanks(pieces.front()));
  // name -> section number -> text; plain (unsectioned) values separately.
  std::map<std::string, std::map<int, Section>> sectioned;
  std::map<std::string, Section> plain;
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name = charset::asciiLower(charset::trimBlanks(piece.substr(0, equals)));
    if (name.empty()) continue;
    bool quoted = false;
    Section section;
    section.text = unquote(piece.substr(equals + 1), quoted);
    // A trailing '*' marks an extended value (charset'language'percent-encoded). After that, a '*'
    // followed by one to three digits is the section number: "title*1*" gives the name "title",
    // section 1, extended.
    if (name.back() == '*') {
      section.extended = true;
      name.pop_back();
    }
    int number = -1;
    const size_t star = name.rfind('*');
    if (star != std::string::npos && star + 1 < name.size() &&
        std::all_of(name.begin() + static_cast<long>(star) + 1, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) &&
        name.size() - star <= 4) {
      number = std::stoi(name.substr(star + 1));
      name.erase(star);
    }
    // Names keep the order of their first appearance.
    if (std::find(field.order.begin(), field.order.end(), name) == field.order.end()) field.order.push_back(name);
    if (number >= 0) {
      // Sections are keyed by number, so they join in numeric order whatever their order in the
      // field, and a repeated number keeps the first. Among plain values the first wins unless a
      // later one is extended.
      sectioned[name].emplace(number, std::move(section));
    } else if (plain.count(name) == 0 || section.extended) {
      plain[name] = std::move(section);
    }
  }
  for (const std::string& name : field.order) {
    const auto sections = sectioned.find(name);
    const auto simple = plain.find(name);
    // RFC 2231 forms take precedence over a plain value of the same name.
    if (sections != sectioned.end()) {
      std::string charsetName;
      std::string bytes;
      bool first = true;
      for (const auto& entry : sections->second) {
        std::string text = entry.second.text;
        if (entry.second.extended) {
          // Only the lowest-numbered section may carry the charset and language prefix, and only
          // when it is extended and has both quotes. Example: name*0*=us-ascii''a%20b and name*1=c
          // give "a bc".
          if (first) {
            const size_t quote1 = text.find('\'');
            const size_t quote2 = quote1 == std::string::npos ? std::string::npos : text.find('\'', quote1 + 1);
            if (quote2 != std::string::npos) {
              charsetName = text.substr(0, quote1);
              text.erase(0, quote2 + 1);
            }
          }
          bytes += percentDecode(text);
        } else {
          bytes += text;
        }
        first = false;
      }
      // Without a charset the joined bytes go to decodeHeaderValue, as plain values do.
      field.params[name] = charsetName.empty() ? charset::decodeHeaderValue(bytes) : charset::toUTF8(bytes, charsetName);
    } else if (simple != plain.end()) {
      std::string text = simple->second.text;
      if (simple->second.extended) {
        const size_t quote1 = text.find('\'');
        const size_t quote2 = quote1 == std::string::npos ? std::string::npos : text.find('\'', quote1 + 1);
        if (quote2 != std::string::npos) {
          field.params[name] = charset::toUTF8(percentDecode(text.substr(quote2 + 1)), text.substr(0, quote1));
          continue;
        }
        // An extended value that lacks the two quotes is only percent-decoded.
        text = percentDecode(text);
      }
      field.params[name] = charset::decodeHeaderValue(text);
    }
  }
  return field;
}

std::vector<std::string> parseMessageIDs(std::string_view raw) {
  std::vector<std::string> ids;
  size_t pos = 0;
  bool sawBracket = false;
  while (pos < raw.size()) {
    const size_t open = raw.find('<', pos);
    if (open == std::string_view::npos) break;
    const size_t close = raw.find('>', open + 1);
    // An unclosed '<' ends the scan. If no pair closed at all, the word fallback below runs.
    if (close == std::string_view::npos) break;
    sawBracket = true;
    // Blanks inside the brackets are trimmed and empty ids are skipped, so "<a@b> <>" gives one
    // id.
    const std::string id = singleLine(charset::trimBlanks(raw.substr(open + 1, close - open - 1)));
    if (!id.empty()) ids.push_back(id);
    pos = close + 1;
  }
  if (!sawBracket) {
    // Sloppy mailers write ids without brackets: take the blank-separated words.
    std::string word;
    for (char c : raw) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
        if (!word.empty()) ids.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) ids.push_back(word);
  }
  return ids;
}

std::string singleLine(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string lastPathComponent(std::string_view name) {
  const size_t separator = name.find_last_of("/\\");
  // Everything up to the last '/' or '\' is dropped, and "." or ".." gives an empty name, so the
  // result contains no separator. Example: "dir\..\x.pdf" gives "x.pdf".
  if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
  const std::string component = singleLine(charset::trimBlanks(name));
  if (component == "." || component == "..") return {};
  return component;
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string encodeWords(std::string_view utf8, std::string_view separator) {
  if (isASCII(utf8)) return std::string(utf8);
  // "=?UTF-8?B?" + text + "?=" within 75 characters leaves 63 Base64 characters: 45 bytes.
  constexpr size_t kMaxBytes = 45;
  std::string out;
  size_t pos = 0;
  while (pos < utf8.size()) {
    size_t end = std::min(utf8.size(), pos + kMaxBytes);
    // Back up to a character boundary.
    while (end < utf8.size() && end > pos && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    if (end == pos) end = std::min(utf8.size(), pos + kMaxBytes);
    if (!out.empty()) out += separator;
    out += "=?UTF-8?B?";
    out += charset::encodeBase64(utf8.substr(pos, end - pos));
    out += "?=";
    pos = end;
  }
  return out;
}

std::string phrase(std::string_view name, bool encoded) {
  const std::string text = singleLine(name);
  // Non-ASCII text becomes encoded words only when encoded is set. Otherwise it passes as raw
  // UTF-8, provided every other byte is an atom character or a space.
  if (encoded && !isASCII(text)) return encodeWords(text, " ");
  const bool plainAtoms = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-/=?^_`{|}~ ").find(c) != std::string_view::npos;
  });
  // Text containing "=?" is quoted so that a reader does not take it for an encoded word. A comma
  // also forces quoting: Smith, John becomes "Smith, John" within quotes.
  if (plainAtoms && text.find("=?") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string formatDate(time_t when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm local {};
  localtime_r(&when, &local);
  // tm_gmtoff is in seconds east of UTC: -18000 gives -300 minutes and the suffix -0500.
  long offset = local.tm_gmtoff / 60;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[64];
  // The modulo operations keep the table indexes in range.
  std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday % 7],
                local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, sign, offset / 60, offset % 60);
  return text;
}

bool isValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    // Accepts printable ASCII from 33 to 126 except ':'.
    return static_cast<unsigned char>(c) > 32 && static_cast<unsigned char>(c) < 127 && c != ':';
  });
}

std::string foldField(std::string_view name, std::string_view value) {
  constexpr size_t kWidth = 78;
  std::string out(name);
  out += ':';
  size_t column = out.size();
  size_t pos = 0;
  const std::string text = singleLine(value);
  // Words are separated by single blanks; a fold replaces a blank by CR LF + blank.
  while (pos <= text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view word(text.data() + pos, end - pos);
    // Folds before a word that would pass column 78, but never before the first word, which stays
    // on the name's line. A word longer than the width is not split.
    if (column + 1 + word.size() > kWidth && column > name.size() + 1) {
      // The fold goes before the blank written next, so each continuation line starts with a
      // blank.
      out += "\r\n";
      column = 0;
    }
    out += ' ';
    out += word;
    column += 1 + word.size();
    pos = end + 1;
  }
  return out;
}

}  // namespace mime
}  // namespace mailcore
