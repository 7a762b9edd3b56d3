/*
 * Converts between plain text and HTML for the renderings. escapeText turns text into HTML.
 * flatten walks HTML once, left to right: it skips tags, comments and raw elements, decodes
 * entities, and feeds text runs to a LineWriter. LineWriter collapses blanks and builds the lines,
 * and flatten asks it for a break at block tags. Decoded non-breaking spaces are written as the
 * bytes C2 A0 so they escape collapsing, and they become plain spaces again at the end.
 */
#include "mailcore/MCHTMLText.h"

#include <cctype>
#include <cstdlib>
#include <map>

#include "mailcore/MCCharset.h"

namespace mailcore {
namespace html {

namespace {

// Decodes the entity at text[pos] ('&'); returns the characters consumed, 0 when it is none.
size_t decodeEntity(std::string_view text, size_t pos, std::string& out) {
  const size_t semicolon = text.find(';', pos);
  // Only a ';' within ten characters of the '&' ends an entity, so names are at most nine
  // characters long. "&;" and an '&' with no later ';' are not entities and stay as text.
  if (semicolon == std::string_view::npos || semicolon - pos > 10 || semicolon == pos + 1) return 0;
  const std::string name(text.substr(pos + 1, semicolon - pos - 1));
  // Numeric form: "&#x41;" has the digits "41", read as hex, appends 'A' and returns 6, the length
  // from '&' through ';'. A non-digit left in the digits, as in "&#12a;", rejects the whole
  // entity.
  if (name[0] == '#') {
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const std::string digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    char* end = nullptr;
    const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    if (end == nullptr || *end != '\0') return 0;
    // Code points above U+10FFFF become U+FFFD.
    charset::appendUTF8(out, cp > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(cp));
    return semicolon - pos + 1;
  }
  static const std::map<std::string, const char*> kNamed = {
      {"amp", "&"},       {"lt", "<"},        {"gt", ">"},        {"quot", "\""},     {"apos", "'"},
      {"nbsp", " "},      {"copy", "\xC2\xA9"}, {"reg", "\xC2\xAE"}, {"middot", "\xC2\xB7"},
      {"mdash", "\xE2\x80\x94"}, {"ndash", "\xE2\x80\x93"}, {"hellip", "\xE2\x80\xA6"},
      {"ldquo", "\xE2\x80\x9C"}, {"rdquo", "\xE2\x80\x9D"}, {"lsquo", "\xE2\x80\x98"},
      {"rsquo", "\xE2\x80\x99"}, {"yen", "\xC2\xA5"}, {"times", "\xC3\x97"},
  };
  // Names are case-sensitive, so "&AMP;" is not found and is left as text.
  const auto found = kNamed.find(name);
  if (found == kNamed.end()) return 0;
  out += found->second;
  return semicolon - pos + 1;
}

bool isBlockTag(const std::string& tag) {
  static const char* const kBlocks[] = {"br", "p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6",
                                        "table", "ul", "ol", "blockquote", "pre", "hr", "title", "dt", "dd"};
  for (const char* block : kBlocks) {
    if (tag == block) return true;
  }
  return false;
}

// Lower-case tag name of the tag that starts at text[pos] ('<'), without a leading '/'.
std::string tagName(std::string_view text, size_t pos) {
  size_t i = pos + 1;
  if (i < text.size() && text[i] == '/') ++i;
  std::string name;
  // At most 16 characters are read. A '<' followed by a non-alphanumeric character gives an empty
  // name.
  while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])) && name.size() < 16) {
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    ++i;
  }
  return name;
}

// Position after the element's closing tag ("</script>"), or the end of the text.
size_t skipRawElement(std::string_view text, size_t from, const std::string& name) {
  // Matches "</" plus the name without regard to case, because name is lower case and the text
  // bytes are lowered. Returns the position past the next '>'. With no closing tag, everything to
  // the end is skipped.
  const std::string closing = "</" + name;
  size_t pos = from;
  while (pos < text.size()) {
    const size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) return text.size();
    if (text.size() - lt >= closing.size()) {
      bool match = true;
      for (size_t k = 0; k < closing.size(); ++k) {
        if (std::tolower(static_cast<unsigned char>(text[lt + k])) != closing[k]) {
          match = false;
          break;
        }
      }
      if (match) {
        const size_t gt = text.find('>', lt);
        return gt == std::string_view::npos ? text.size() : gt + 1;
      }
    }
    pos = lt + 1;
  }
  return text.size();
}

// Collects one output line at a time. A run of blanks becomes one space, but only between visible
// characters, so the leading and trailing blanks of a line vanish.
class LineWriter {
 public:
  void text(std::string_view chars) {
    for (char c : chars) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
        mPendingSpace = !mLine.empty();
      } else {
        if (mPendingSpace) mLine += ' ';
        mPendingSpace = false;
        mLine += c;
      }
    }
  }
  // Empty lines are never written, so consecutive block tags give one break. Lines are joined with
  // '\n', and the output has no trailing newline.
  void lineBreak() {
    if (!mLine.empty()) {
      if (!mOut.empty()) mOut += '\n';
      mOut += mLine;
    }
    mLine.clear();
    mPendingSpace = false;
  }
  std::string finish() {
    lineBreak();
    return mOut;
  }

 private:
  std::string mOut;
  std::string mLine;
  bool mPendingSpace = false;
};

}  // namespace

std::string escapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r':
        // CR LF counts as one break, so "a\r\nb" gives "a<br/>b".
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "<br/>";
        break;
      case '\n': out += "<br/>"; break;
      default: out += c;
    }
  }
  return out;
}

std::string flatten(std::string_view htmlText) {
  LineWriter writer;
  size_t pos = 0;
  while (pos < htmlText.size()) {
    const char c = htmlText[pos];
    if (c == '<') {
      // An unclosed comment hides everything after it.
      if (htmlText.compare(pos, 4, "<!--") == 0) {
        const size_t end = htmlText.find("-->", pos + 4);
        pos = end == std::string_view::npos ? htmlText.size() : end + 3;
        continue;
      }
      const std::string name = tagName(htmlText, pos);
      const bool closing = pos + 1 < htmlText.size() && htmlText[pos + 1] == '/';
      // A '<' that starts no tag name, closing tag, "<!" or "<?" construct is kept as text, as in
      // "a < b".
      if (name.empty() && !closing && htmlText.compare(pos, 2, "<!") != 0 && htmlText.compare(pos, 2, "<?") != 0) {
        writer.text("<");  // a lone '<' in text
        ++pos;
        continue;
      }
      const size_t gt = htmlText.find('>', pos);
      pos = gt == std::string_view::npos ? htmlText.size() : gt + 1;
      // Only an opening script, style or head tag starts a skip. Its content up to the matching
      // closing tag is dropped.
      if (!closing && (name == "script" || name == "style" || name == "head")) {
        pos = skipRawElement(htmlText, pos, name);
        continue;
      }
      // Opening and closing block tags both break the line, because name never includes the '/'.
      // Table cells get a space so the words of adjacent cells stay apart.
      if (isBlockTag(name)) writer.lineBreak();
      else if (name == "td" || name == "th") writer.text(" ");
      continue;
    }
    if (c == '&') {
      std::string decoded;
      const size_t used = decodeEntity(htmlText, pos, decoded);
      if (used > 0) {
        // A decoded single space is written as C2 A0, which LineWriter does not count as a blank,
        // so it survives collapsing.
        writer.text(decoded == " " ? std::string_view("\xC2\xA0") : std::string_view(decoded));
        pos += used;
        continue;
      }
    }
    // The search starts after pos. An '&' that decoded to nothing therefore joins this text run
    // instead of being read again at the same position.
    const size_t next = htmlText.find_first_of("<&", pos + 1);
    const size_t end = next == std::string_view::npos ? htmlText.size() : next;
    writer.text(htmlText.substr(pos, end - pos));
    pos = end;
  }
  std::string out = writer.finish();
  // Non-breaking spaces were kept apart from collapsing; show them as plain spaces.
  std::string plain;
  plain.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 2, "\xC2\xA0") == 0) {
      plain += ' ';
      ++i;
    } else {
      plain += out[i];
    }
  }
  return plain;
}

}  // namespace html
}  // namespace mailcore
