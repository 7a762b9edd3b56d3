#include "calendar/VCard.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "runtime/FileUtil.h"
#include "runtime/StrUtil.h"

namespace {

constexpr const char* kLineEnd = "\r\n";
constexpr const char* kUtf8ByteOrderMark = "\xEF\xBB\xBF";

std::string upperAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

bool equalsNoCase(const std::string& text, const char* expected) { return ::strcasecmp(text.c_str(), expected) == 0; }

bool startsWithNoCase(const std::string& text, const char* prefix) {
  return ::strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

std::string trimRight(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Splits as StrUtil::split does (an empty last piece is dropped), but never inside double quotes:
// 4.0 parameter values such as TYPE="voice,cell" may hold the separators.
std::vector<std::string> splitOutsideQuotes(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string piece;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == separator && !quoted) {
      pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::size_t findOutsideQuotes(const std::string& text, char wanted) {
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == wanted && !quoted) return i;
  }
  return std::string::npos;
}

std::string unquote(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

// 3.0 and 4.0 values: split at the ";" that are not escaped, then each piece unescaped. Escapes the
// versions do not define stay as written.
std::vector<std::string> splitEscapedValue(const std::string& text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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
          piece += next;
          break;
        default:
          piece += c;
          piece += next;
      }
    } else if (c == ';') {
      pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One content line taken apart: the name without its group prefix ("item1."), the parameter text
// and the value text (everything after the first ":" outside quotes).
struct ContentLine {
  std::string name;
  std::string paramText;
  std::string valueText;
};

bool splitContentLine(const std::string& line, ContentLine& out) {
  const std::size_t colon = findOutsideQuotes(line, ':');
  if (colon == std::string::npos || colon + 1 >= line.size()) return false;
  const std::vector<std::string> head = splitOutsideQuotes(line.substr(0, colon), ';');
  if (head.empty() || head.front().empty()) return false;
  const std::size_t dot = head.front().rfind('.');
  out.name = dot == std::string::npos ? head.front() : head.front().substr(dot + 1);
  if (out.name.empty()) return false;
  out.paramText = StrUtil::join(std::vector<std::string>(head.begin() + 1, head.end()), ";");
  out.valueText = line.substr(colon + 1);
  return true;
}

// Whether the logical line so far is a quoted-printable property, whose value may continue on the
// next line after a final "=" (a soft line break).
bool isQuotedPrintableLine(const std::string& line) {
  const std::size_t colon = findOutsideQuotes(line, ':');
  if (colon == std::string::npos) return false;
  const std::vector<std::string> head = splitOutsideQuotes(line.substr(0, colon), ';');
  if (head.size() < 2) return false;
  return isQuotedPrintable(
      vCardParameter::parseList(StrUtil::join(std::vector<std::string>(head.begin() + 1, head.end()), ";")));
}

bool isCardLine(const std::string& line, const char* expected) { return equalsNoCase(trimRight(line), expected); }

vCardVersion versionOf(const std::string& value) {
  const std::string text = trimRight(value);
  if (text == "3.0") return vCardVersion::k30;
  if (text == "4.0") return vCardVersion::k40;
  return vCardVersion::k21;
}

// Collects the cards while the logical lines arrive.
class CardCollector {
 public:
  void take(const std::string& line) {
    if (isCardLine(line, "BEGIN:VCARD")) {
      if (!open_) {
        open_ = true;
        card_ = vCard();
        version_ = vCardVersion::k21;
      }
      return;
    }
    if (isCardLine(line, "END:VCARD")) {
      if (open_) cards_.push_back(std::move(card_));
      open_ = false;
      return;
    }
    if (!open_ || line.empty()) return;
    ContentLine parts;
    if (splitContentLine(line, parts) && equalsNoCase(parts.name, "VERSION")) {
      version_ = versionOf(parts.valueText);
      return;
    }
    card_.addProperties(parseVCardLines(line, version_));
  }

  std::vector<vCard> finish() { return std::move(cards_); }

 private:
  std::vector<vCard> cards_;
  vCard card_;
  bool open_ = false;
  vCardVersion version_ = vCardVersion::k21;
};

}  // namespace

// ---- parameters ----

std::string vCardParameter::toString() const {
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

std::vector<vCardParameter> vCardParameter::parseList(const std::string& text) {
  std::vector<vCardParameter> params;
  for (const std::string& element : splitOutsideQuotes(text, ';')) {
    if (element.empty()) continue;
    if (startsWithNoCase(element, "TYPE=")) {
      for (const std::string& type : splitOutsideQuotes(unquote(element.substr(5)), ',')) {
        if (!type.empty()) params.emplace_back(kType, type);
      }
    } else if (startsWithNoCase(element, "ENCODING=")) {
      params.emplace_back(kEncoding, unquote(element.substr(9)));
    } else if (startsWithNoCase(element, "CHARSET=")) {
      params.emplace_back(kCharset, unquote(element.substr(8)));
    } else {
      params.emplace_back(kOther, element);
    }
  }
  return params;
}

bool isQuotedPrintable(const vCardParameterList& params) {
  return std::any_of(params.begin(), params.end(), [](const vCardParameter& param) {
    return (param.kind == vCardParameter::kEncoding || param.kind == vCardParameter::kOther) &&
           equalsNoCase(param.value, "QUOTED-PRINTABLE");
  });
}

// ---- properties and cards ----

vCardProperty::vCardProperty(std::string name, const std::string& valueText, vCardParameterList params)
    : name_(std::move(name)), values_(StrUtil::split(valueText, ";")), params_(std::move(params)) {}

vCardProperty::vCardProperty(std::string name, const std::string& valueText, const std::string& paramText)
    : vCardProperty(std::move(name), valueText, vCardParameter::parseList(paramText)) {}

vCardProperty::vCardProperty(std::string name, std::vector<std::string> values, vCardParameterList params)
    : name_(std::move(name)), values_(std::move(values)), params_(std::move(params)) {}

std::string vCardProperty::value() const { return StrUtil::join(values_, ";"); }

std::string vCardProperty::toString() const {
  std::string line = upperAscii(name_);
  if (!params_.empty()) line += ";" + vCardParameter::listToString(params_);
  line += ":";
  line += value();
  return line;
}

void vCard::addProperty(const vCardProperty& property) {
  for (vCardProperty& existing : properties_) {
    if (existing.name() == property.name() && existing.paramList() == property.paramList()) {
      existing = property;
      return;
    }
  }
  properties_.push_back(property);
}

void vCard::addProperties(const std::vector<vCardProperty>& properties) {
  for (const vCardProperty& property : properties) addProperty(property);
}

// ---- writing ----

std::string writeVCards(const vCard& card) {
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
  return FileUtil::writeFileW(path, text.data(), text.size()) == 0;
}

std::vector<vCard> loadVCardFile(const std::wstring& path) {
  std::string bytes;
  FileUtil::readFileW(path, bytes);
  bytes.resize(std::min(bytes.size(), bytes.find('\0')));
  return parseVCards(bytes);
}

// ---- reading ----

std::vector<vCard> parseVCards(const std::string& text) {
  std::size_t start = StrUtil::startsWith(text, kUtf8ByteOrderMark) ? std::strlen(kUtf8ByteOrderMark) : 0;
  CardCollector collector;
  std::string logical;
  bool haveLogical = false;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();

    const bool cardLine = isCardLine(line, "BEGIN:VCARD") || isCardLine(line, "END:VCARD");
    if (haveLogical && !cardLine && !logical.empty() && logical.back() == '=' && isQuotedPrintableLine(logical)) {
      logical.pop_back();  // a quoted-printable soft line break: the value goes on
      logical += line;
      continue;
    }
    if (haveLogical && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      logical += StrUtil::trimLeft(line);
      continue;
    }
    if (haveLogical) collector.take(logical);
    logical = std::move(line);
    haveLogical = true;
  }
  if (haveLogical) collector.take(logical);
  return collector.finish();
}

std::vector<vCardProperty> parseVCardLines(const std::string& line, vCardVersion version) {
  std::vector<vCardProperty> properties;
  for (const std::string& part : StrUtil::split(line, "\n")) {
    if (isCardLine(part, "BEGIN:VCARD") || isCardLine(part, "END:VCARD")) break;
    ContentLine content;
    if (!splitContentLine(part, content) || equalsNoCase(content.name, "VERSION")) continue;
    vCardParameterList params = vCardParameter::parseList(content.paramText);
    if (version == vCardVersion::k21) {
      properties.emplace_back(std::move(content.name), content.valueText, std::move(params));
    } else {
      properties.emplace_back(std::move(content.name), splitEscapedValue(content.valueText), std::move(params));
    }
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
    if (i + 2 < size && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;
      continue;
    }
    if (i + 1 < size && text[i + 1] == '\n') {
      i += 1;
      continue;
    }
    const int high = i + 1 < size ? hexValue(text[i + 1]) : -1;
    const int low = i + 2 < size ? hexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      out += c;  // not an escape: the "=" is kept, nothing after it is swallowed
      continue;
    }
    const char byte = static_cast<char>(high * 16 + low);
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
    const bool finalBlank = byte == ' ' && i + 1 == text.size();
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
