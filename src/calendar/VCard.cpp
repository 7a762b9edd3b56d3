/*
 * Reads and writes vCard text. Reading goes from `forEachVCard`, which unfolds physical lines into
 * logical ones. It handles both blank-led folding and quoted-printable soft breaks, and skips
 * unwanted properties early. Each logical line goes to a `CardCollector`, which opens and closes
 * cards on BEGIN and END lines and tracks the card's VERSION. It parses every other line with
 * `parseContentLine` into a `vCardProperty` added to the open card. Writing turns each property
 * back into one upper-cased line under a fixed 2.1 header. Quoted-printable helpers convert value
 * bytes and are not applied by the reader or writer.
 */
#include "calendar/VCard.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string_view>

#include "runtime/CallerFile.h"
#include "runtime/FileUtil.h"
#include "runtime/StrUtil.h"

namespace {

// Every written line, the last included, ends with CR LF.
constexpr const char* kLineEnd = "\r\n";
// Skipped only when it opens the whole text; one anywhere else stays in the data.
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Each byte goes through unsigned char, so bytes above 0x7F never reach toupper as negative
// values; all written names and parameters pass through here.
std::string upperAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The size check comes first, so the bounded compare covers the whole text and a longer text never
// matches.
bool equalsNoCase(std::string_view text, const char* expected) {
  const std::size_t length = std::strlen(expected);
  return text.size() == length && ::strncasecmp(text.data(), expected, length) == 0;
}

bool startsWithNoCase(std::string_view text, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  return text.size() >= length && ::strncasecmp(text.data(), prefix, length) == 0;
}

std::string_view trimRight(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Removes every leading blank, so a folded line's space or tab indent is dropped however wide it
// is.
std::string_view trimLeft(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return text;
}

// Splits as StrUtil::split does (an empty last piece is dropped), but never inside double quotes:
// 4.0 parameter values such as TYPE="voice,cell" may hold the separators.
std::vector<std::string> splitOutsideQuotes(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each quote flips the state, so an unmatched quote keeps the rest of the text in one piece.
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == separator && !quoted) {
      pieces.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  return pieces;
}

// Same quote rule as splitOutsideQuotes; npos when the character occurs only inside quotes or not
// at all.
std::size_t findOutsideQuotes(std::string_view text, char wanted) {
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == wanted && !quoted) return i;
  }
  return std::string_view::npos;
}

// Drops every double quote, not only the outer pair.
std::string unquote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

// 3.0 and 4.0 values: split at the ";" that are not escaped, then each piece unescaped. Escapes the
// versions do not define stay as written.
std::vector<std::string> splitEscapedValue(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash as the last character has no follower and is copied as an ordinary character.
    if (c == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      switch (next) {
        case 'n':
        case 'N':
          piece += '\n';
          break;
        case '\\':
        case ',':
        case ';':
        case ':':  // not defined by 3.0, yet exporters write it in every URL
          piece += next;
          break;
        default:
          piece += c;
          piece += next;
      }
    } else if (c == ';') {
      // Each unescaped ";" ends a piece, empty ones included; "Smith\;Jr" gives the single piece
      // "Smith;Jr".
      pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  // A final empty piece is dropped: "Doe;John;;;" gives "Doe", "John", "" and "" (four values).
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// 2.1 values: cut at every ";" as StrUtil::split does, straight from the line.
std::vector<std::string> splitPlainValue(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Backslashes mean nothing here: "Smith\;Jr" gives "Smith\" and "Jr".
  for (std::size_t at = text.find(';'); at != std::string_view::npos; at = text.find(';', start)) {
    pieces.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  return pieces;
}

// -1 marks a character that is no hex digit, which the decoder treats as "not an escape".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "BEGIN:VCARD" or "END:VCARD" in any letter case, blanks after it allowed.
bool isCardLine(std::string_view line, const char* expected) { return equalsNoCase(trimRight(line), expected); }

bool isBeginOrEnd(std::string_view line) { return isCardLine(line, "BEGIN:VCARD") || isCardLine(line, "END:VCARD"); }

// The parameters of a head's text after the name (vCardParameter::parseList).
vCardParameterList parseParameters(std::string_view text) {
  // Elements are cut at ";" outside quotes, so a quoted value may hold ";". Empty elements such as
  // the one between ";;" are skipped.
  vCardParameterList params;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t found = findOutsideQuotes(text.substr(start), ';');
    const std::size_t end = found == std::string_view::npos ? text.size() : start + found;
    const std::string_view element = text.substr(start, end - start);
    // Past the last element this passes the text's size, which ends the loop.
    start = end + 1;
    if (element.empty()) continue;
    if (startsWithNoCase(element, "TYPE=")) {
      // TYPE="voice,cell" becomes two kType parameters, "voice" and "cell"; empty types from ",,"
      // are dropped.
      for (const std::string& type : splitOutsideQuotes(unquote(element.substr(5)), ',')) {
        if (!type.empty()) params.emplace_back(vCardParameter::kType, type);
      }
    } else if (startsWithNoCase(element, "ENCODING=")) {
      params.emplace_back(vCardParameter::kEncoding, unquote(element.substr(9)));
    } else if (startsWithNoCase(element, "CHARSET=")) {
      params.emplace_back(vCardParameter::kCharset, unquote(element.substr(8)));
    } else {
      // Any other element keeps its whole text, name and "=" included, so a bare 2.1
      // "QUOTED-PRINTABLE" or "HOME" lands here.
      params.emplace_back(vCardParameter::kOther, std::string(element));
    }
  }
  return params;
}

// The head of a content line: everything before the first ":" outside quotes (the whole line
// without one).
std::string_view headOf(std::string_view line) { return line.substr(0, findOutsideQuotes(line, ':')); }

// The property name of a content line, without its group prefix ("item1.EMAIL" is "EMAIL").
std::string_view nameOf(std::string_view line) {
  // min handles a missing ";" or ":" as npos; "item1.EMAIL;TYPE=WORK:x" gives "EMAIL", and a line
  // with neither is taken whole.
  std::string_view name = line.substr(0, std::min(line.find(';'), line.find(':')));
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return name;
}

// Whether the line's value is quoted-printable, and so may go on after a final "=" (a soft line break).
bool isQuotedPrintableLine(std::string_view line) {
  const std::string_view head = headOf(line);
  const std::size_t semicolon = head.find(';');
  // Only parameters count, so both "ENCODING=QUOTED-PRINTABLE" and the bare 2.1 form mark the
  // line; a line without parameters never does.
  return semicolon != std::string_view::npos && isQuotedPrintable(parseParameters(head.substr(semicolon + 1)));
}

// Only an exact "3.0" or "4.0" after the colon (right-trimmed) changes the rules; anything else,
// missing or leading blanks included, reads as 2.1.
vCardVersion versionOf(std::string_view line) {
  const std::size_t colon = line.find(':');
  const std::string_view value =
      trimRight(colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1));
  if (value == "3.0") return vCardVersion::k30;
  if (value == "4.0") return vCardVersion::k40;
  return vCardVersion::k21;
}

// One content line (a part without LF) into its property; nothing for VERSION and malformed lines.
void parseContentLine(std::string_view line, vCardVersion version, std::vector<vCardProperty>& out) {
  const std::size_t colon = findOutsideQuotes(line, ':');
  // An empty value after the colon yields no property at all.
  if (colon == std::string_view::npos || colon + 1 >= line.size()) return;
  const std::string_view head = line.substr(0, colon);
  const std::size_t semicolon = head.find(';');
  std::string name(nameOf(head.substr(0, semicolon)));
  if (name.empty() || equalsNoCase(name, "VERSION")) return;
  vCardParameterList params;
  if (semicolon != std::string_view::npos) params = parseParameters(head.substr(semicolon + 1));
  const std::string_view value = line.substr(colon + 1);
  // The card's version decides whether backslashes escape: 2.1 values are cut raw, 3.0 and 4.0
  // values are unescaped.
  if (version == vCardVersion::k21) {
    out.emplace_back(std::move(name), splitPlainValue(value), std::move(params));
  } else {
    out.emplace_back(std::move(name), splitEscapedValue(value), std::move(params));
  }
}

// Collects the cards while the logical lines arrive.
class CardCollector {
 public:
  // Holds references to both arguments, so it must not outlive the names list or the sink.
  CardCollector(const std::vector<std::string>& names, const std::function<void(vCard&&)>& sink)
      : names_(names), sink_(sink) {}

  // Whether a line of this name is built at all; the card structure and VERSION always are.
  bool wanted(std::string_view name) const {
    // An empty list means every property is wanted.
    if (names_.empty() || equalsNoCase(name, "VERSION")) return true;
    return std::any_of(names_.begin(), names_.end(),
                       [name](const std::string& wantedName) { return equalsNoCase(name, wantedName.c_str()); });
  }

  void take(std::string_view line) {
    if (isCardLine(line, "BEGIN:VCARD")) {
      // A second BEGIN inside an open card is ignored, so the open card keeps its properties.
      if (!open_) {
        open_ = true;
        card_ = vCard();
        version_ = vCardVersion::k21;
      }
      return;
    }
    if (isCardLine(line, "END:VCARD")) {
      // An END with no open card sends nothing; a card never closed by END is never sent.
      if (open_) sink_(std::move(card_));
      open_ = false;
      return;
    }
    // Lines outside a card are dropped.
    if (!open_ || line.empty()) return;
    if (equalsNoCase(nameOf(line), "VERSION")) {
      // VERSION only changes how later lines of the card are split; lines before it are read as
      // 2.1, the default that each BEGIN restores.
      version_ = versionOf(line);
      return;
    }
    parsed_.clear();  // reused: one allocation for all lines
    parseContentLine(line, version_, parsed_);
    // addProperty may replace an earlier property of the same name and parameters instead of
    // appending.
    for (vCardProperty& property : parsed_) card_.addProperty(std::move(property));
  }

 private:
  const std::vector<std::string>& names_;
  const std::function<void(vCard&&)>& sink_;
  // Cleared before each line so its capacity is reused.
  std::vector<vCardProperty> parsed_;
  vCard card_;
  bool open_ = false;
  vCardVersion version_ = vCardVersion::k21;
};

}  // namespace

// ---- parameters ----

std::string vCardParameter::toString() const {
  // Values are upper-cased too; a kOther element "X-FOO=bar" is written "X-FOO=BAR", and TYPE
  // values are written bare, as in 2.1.
  switch (kind) {
    case kEncoding:
      return upperAscii("ENCODING=" + value);
    case kCharset:
      return upperAscii("CHARSET=" + value);
    default:
      return upperAscii(value);
  }
}

std::string vCardParameter::listToString(const std::vector<vCardParameter>& params) {
  std::vector<std::string> texts;
  texts.reserve(params.size());
  for (const vCardParameter& param : params) texts.push_back(param.toString());
  return StrUtil::join(texts, ";");
}

std::vector<vCardParameter> vCardParameter::parseList(const std::string& text) { return parseParameters(text); }

// kOther counts because the bare 2.1 form is stored as a kOther element.
bool isQuotedPrintable(const vCardParameterList& params) {
  return std::any_of(params.begin(), params.end(), [](const vCardParameter& param) {
    return (param.kind == vCardParameter::kEncoding || param.kind == vCardParameter::kOther) &&
           equalsNoCase(param.value, "QUOTED-PRINTABLE");
  });
}

// ---- properties and cards ----

vCardProperty::vCardProperty(std::string name, const std::string& valueText, vCardParameterList params)
    : name_(std::move(name)), values_(StrUtil::split(valueText, ";")), params_(std::move(params)) {}

// The parameter text is parsed with the same rules the reader uses.
vCardProperty::vCardProperty(std::string name, const std::string& valueText, const std::string& paramText)
    : vCardProperty(std::move(name), valueText, vCardParameter::parseList(paramText)) {}

vCardProperty::vCardProperty(std::string name, std::vector<std::string> values, vCardParameterList params)
    : name_(std::move(name)), values_(std::move(values)), params_(std::move(params)) {}

// Values are joined without escaping, so a value holding ";" reads back as more than one value.
std::string vCardProperty::value() const { return StrUtil::join(values_, ";"); }

// Names are upper-cased; "tel" with TYPE "cell" and value "1" gives "TEL;CELL:1".
std::string vCardProperty::toString() const {
  std::string line = upperAscii(name_);
  if (!params_.empty()) line += ";" + vCardParameter::listToString(params_);
  line += ":";
  line += value();
  return line;
}

void vCard::addProperty(const vCardProperty& property) { addProperty(vCardProperty(property)); }

// Names compare exactly, case included, and parameters must match in kind, value and order; the
// first match is overwritten in place.
void vCard::addProperty(vCardProperty&& property) {
  for (vCardProperty& existing : properties_) {
    if (existing.name() == property.name() && existing.paramList() == property.paramList()) {
      existing = std::move(property);
      return;
    }
  }
  properties_.push_back(std::move(property));
}

void vCard::addProperties(const std::vector<vCardProperty>& properties) {
  for (const vCardProperty& property : properties) addProperty(property);
}

// ---- writing ----

std::string writeVCards(const vCard& card) {
  // The header is fixed at 2.1; stored cards hold no VERSION property, since the reader drops it.
  std::string text = "BEGIN:VCARD";
  text += kLineEnd;
  text += "VERSION:2.1";
  text += kLineEnd;
  for (const vCardProperty& property : card.properties()) {
    text += property.toString();
    text += kLineEnd;
  }
  text += "END:VCARD";
  text += kLineEnd;
  return text;
}

bool saveVCardFile(const vCard& card, const std::wstring& path) {
  const std::string text = writeVCards(card);
  // The file is written whole from one buffer; only a result of 0 counts as written.
  return caller_file::writeCallerFile(StrUtil::wideToUtf8(path), text.data(), text.size()) == 0;
}

std::vector<vCard> loadVCardFile(const std::wstring& path) {
  std::string bytes;
  // The read's result is not checked; an unreadable file leaves the bytes empty, which yields no
  // cards.
  FileUtil::readFileW(path, bytes);
  // When there is no zero byte, find gives npos and min keeps the whole size.
  bytes.resize(std::min(bytes.size(), bytes.find('\0')));
  return parseVCards(bytes);
}

// ---- reading ----

std::vector<vCard> parseVCards(const std::string& text, const std::vector<std::string>& names) {
  std::vector<vCard> cards;
  forEachVCard(text, names, [&cards](vCard&& card) { cards.push_back(std::move(card)); });
  return cards;
}

void forEachVCard(const std::string& text, const std::vector<std::string>& names,
                  const std::function<void(vCard&&)>& visit) {
  std::string_view rest(text);
  if (rest.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark) rest.remove_prefix(kUtf8ByteOrderMark.size());
  CardCollector collector(names, visit);
  // The logical line being gathered, when it is wanted: a view of the text while it is one physical
  // line (most are), a copy once folded lines are joined to it.
  std::string_view current;
  std::string joined;
  bool isJoined = false;
  // A view into the text while the logical line is one physical line; the copy only once a
  // continuation has been appended.
  const auto gathered = [&]() -> std::string_view { return isJoined ? std::string_view(joined) : current; };
  const auto startJoining = [&] {
    if (!isJoined) joined.assign(current.data(), current.size());
    isJoined = true;
  };
  bool haveLine = false;  // whether a logical line is being gathered at all
  bool keep = false;      // whether it is wanted
  bool quotedPrintable = false;
  bool softBreak = false;  // its last physical line ended in "=" (quoted-printable only)
  for (;;) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Under a pending soft break, the next physical line continues the value whatever it starts
    // with, unless it is a BEGIN or END line.
    if (haveLine && quotedPrintable && softBreak && !isBeginOrEnd(line)) {
      if (keep) {
        startJoining();
        // Removes the "=" that ended the previous physical line; a copied line still ends with it.
        joined.pop_back();
        joined.append(line);
      }
      // An empty continuation line ends the soft-break chain.
      softBreak = !line.empty() && line.back() == '=';
    } else if (haveLine && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (keep) {
        startJoining();
        joined.append(trimLeft(line));
        // Parameters may arrive on a folded line, so a joined line ending in "=" is checked again
        // for quoted-printable.
        if (line.back() == '=' && !quotedPrintable) quotedPrintable = isQuotedPrintableLine(joined);
      }
      softBreak = quotedPrintable && line.back() == '=';
    } else {
      // A new logical line starts here, so the previous one is complete and is handed over when
      // wanted.
      if (haveLine && keep) collector.take(gathered());
      haveLine = true;
      isJoined = false;
      current = line;
      // BEGIN and END lines are always kept so cards open and close even when no property is
      // wanted.
      keep = isBeginOrEnd(line) || collector.wanted(nameOf(line));
      // A line ending in "=" with quoted-printable parameters expects soft-break continuations.
      quotedPrintable = !line.empty() && line.back() == '=' && isQuotedPrintableLine(line);
      softBreak = quotedPrintable;
      // Unwanted quoted-printable lines are not skipped here; their soft-break lines go through
      // the first branch unjoined.
      if (!keep && !quotedPrintable) {
        // An unwanted property's folded lines (a photo is thousands of them) are passed over whole.
        while (end != std::string_view::npos && end + 1 < rest.size() &&
               (rest[end + 1] == ' ' || rest[end + 1] == '\t')) {
          // end moves to the newline of each following blank-led line, so the whole folded run is
          // consumed in one pass.
          end = rest.find('\n', end + 1);
        }
      }
    }
    // Without a final newline, the last physical line has just been handled and the loop stops.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The last logical line has no following line to flush it, so it is taken here.
  if (haveLine && keep) collector.take(gathered());
}

std::vector<vCardProperty> parseVCardLines(const std::string& line, vCardVersion version) {
  std::vector<vCardProperty> properties;
  // Each "\n" part is taken as one content line; parts are not unfolded.
  for (const std::string& part : StrUtil::split(line, "\n")) {
    // Parsing stops at the first BEGIN or END line; the properties before it are returned.
    if (isBeginOrEnd(part)) break;
    parseContentLine(part, version, properties);
  }
  return properties;
}

// ---- quoted-printable ----

void decodeQuotedPrintable(const std::string& text, std::string& out) {
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (c != '=') {
      out += c;
      continue;
    }
    // "=" followed by CR LF or by a bare LF is a soft line break; both vanish from the output.
    if (i + 2 < size && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;
      continue;
    }
    if (i + 1 < size && text[i + 1] == '\n') {
      i += 1;
      continue;
    }
    // "=" within two characters of the end has too few digits and counts as no escape.
    const int high = i + 1 < size ? hexValue(text[i + 1]) : -1;
    const int low = i + 2 < size ? hexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      out += c;  // not an escape: the "=" is kept, nothing after it is swallowed
      continue;
    }
    // "A=3DB" gives high 3 and low 13, byte 0x3D, so the output is "A=B".
    const char byte = static_cast<char>(high * 16 + low);
    // "=00" consumes three characters and adds nothing.
    if (byte != '\0') out += byte;
    i += 2;
  }
}

std::string encodeQuotedPrintable(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Only a blank that is the very last byte is escaped: "a b " becomes "a b=20".
    const bool finalBlank = byte == ' ' && i + 1 == text.size();
    // ";" is escaped so an encoded value never holds the value separator; "a;b" becomes "a=3Bb".
    if (byte >= 0x20 && byte < 0x7F && byte != '=' && byte != ';' && !finalBlank) {
      out += static_cast<char>(byte);
    } else {
      out += '=';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}
