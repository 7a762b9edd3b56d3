/*
 * Parses address-list header text into Address objects and renders Address objects back to text.
 * makeAddresses runs parseList, which splits the list at top-level separators and hands each piece
 * to parseOne. It then wraps each result in an Address, decoding encoded-word names when the input
 * is raw header text. joinAddresses and renderAddress go the other way, building "Name <box>"
 * entries joined by ", ". Address holds two String fields; its equality treats a null field and an
 * empty one alike, and its hash depends on the mailbox only.
 */
#include "mailcore/MCAddress.h"

#include <string>
#include <string_view>
#include <vector>

#include "mailcore/MCArray.h"
#include "mailcore/MCCharset.h"
#include "mailcore/MCMIMEText.h"
#include "mailcore/MCString.h"

namespace mailcore {

namespace {

// The fields of one parsed address, before any decoding: the display name and the mailbox as raw
// text.
struct ParsedAddress {
  std::string name;
  std::string mailbox;
  bool angle = false;  // the mailbox was written in angle brackets
};

// One address's text (no top-level comma): "Name <box>", "box", "box (Name)", "\"Q, N\" <box>".
ParsedAddress parseOne(std::string_view text) {
  ParsedAddress result;
  std::string phraseText;   // text outside <>, quotes removed
  std::string angle;        // inside <>
  std::string comment;      // first comment, for "box (Name)"
  bool sawAngle = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Quotes are dropped but their content joins the phrase; a backslash keeps the next character
    // literally, so a quoted comma stays part of the name.
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        phraseText += text[i];
      }
    } else if (c == '(') {
      // Comments may nest: depth counts the parentheses, and only the closing ')' at depth 0 ends
      // the comment. The break leaves i on that ')', and the outer loop's ++i steps past it.
      int depth = 1;
      std::string inner;
      for (++i; i < text.size() && depth > 0; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          inner += text[++i];
          continue;
        }
        if (text[i] == '(') ++depth;
        if (text[i] == ')' && --depth == 0) break;
        inner += text[i];
      }
      // Only the first comment is kept; it becomes the name in the "box (Name)" form.
      if (comment.empty()) comment = inner;
    } else if (c == '<' && !sawAngle) {
      // Only the first '<' opens the mailbox. A missing '>' takes everything to the end, and
      // setting i to end resumes the scan after the '>'.
      sawAngle = true;
      const size_t close = text.find('>', i + 1);
      const size_t end = close == std::string_view::npos ? text.size() : close;
      angle = std::string(text.substr(i + 1, end - i - 1));
      i = end;
    } else {
      phraseText += c;
    }
  }
  result.angle = sawAngle;
  if (sawAngle) {
    result.mailbox = std::string(charset::trimBlanks(angle));
    result.name = std::string(charset::trimBlanks(phraseText));
  } else {
    result.mailbox = std::string(charset::trimBlanks(phraseText));
    result.name = std::string(charset::trimBlanks(comment));
  }
  // An address written "box <box>" by some clients has no real name.
  if (result.name == result.mailbox) result.name.clear();
  std::string mailbox;
  for (char c : result.mailbox) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') mailbox += c;
  }
  result.mailbox = mailbox;
  return result;
}

// Splits a list at top-level ',' (and ';' that ends a group or separates hand-typed entries);
// group names ("team: a@b, c@d;") are dropped. Words without '@' that a ',' separates from a following
// "<box>" are the start of its unquoted display name ("Zhang, San <zs@example.cn>").
std::vector<ParsedAddress> parseList(std::string_view text) {
  // Scans with three states (inside quotes, inside comments, inside angle brackets), so that
  // separators in those places do not split the list.
  std::vector<ParsedAddress> addresses;
  size_t start = 0;
  bool quoted = false;
  int commentDepth = 0;
  bool inAngle = false;
  // Pieces held back as possible name words: where the first starts, and each one's extent.
  size_t heldStart = std::string_view::npos;
  std::vector<std::string_view> held;
  // Pieces with an empty mailbox are dropped, so ", ," or a trailing ';' adds nothing to the list.
  const auto keep = [&](ParsedAddress parsed) {
    if (!parsed.mailbox.empty()) addresses.push_back(std::move(parsed));
  };
  // Held words that no address follows stand as what they look like: local mailboxes.
  const auto releaseHeld = [&]() {
    for (const std::string_view piece : held) keep(parseOne(piece));
    held.clear();
    heldStart = std::string_view::npos;
  };
  const auto flush = [&](size_t end, bool nameMayGoOn) {
    const std::string_view piece = text.substr(start, end - start);
    ParsedAddress parsed = parseOne(piece);
    const bool nameWords = !parsed.angle && !parsed.mailbox.empty() && parsed.mailbox.find('@') == std::string::npos;
    if (nameWords && nameMayGoOn) {
      if (heldStart == std::string_view::npos) heldStart = start;
      held.push_back(piece);
    } else if (parsed.angle && heldStart != std::string_view::npos) {
      keep(parseOne(text.substr(heldStart, end - heldStart)));
      held.clear();
      heldStart = std::string_view::npos;
    } else {
      releaseHeld();
      keep(std::move(parsed));
    }
    // A ';', or the end of the text, ends the run of held name words, so words cannot join a
    // "<box>" across a group end.
    if (!nameMayGoOn) releaseHeld();
    start = end + 1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The backslash step skips the escaped character, so an escaped '"' or ')' does not end the
      // quote or comment.
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    if (commentDepth > 0) {
      if (c == '\\') ++i;
      else if (c == '(') ++commentDepth;
      else if (c == ')') --commentDepth;
      continue;
    }
    switch (c) {
      case '"': quoted = true; break;
      case '(': commentDepth = 1; break;
      case '<': inAngle = true; break;
      case '>': inAngle = false; break;
      case ':':
        // A group's display name ends here, unless it is part of an address in angle brackets.
        if (!inAngle) {
          releaseHeld();
          start = i + 1;
        }
        break;
      case ',':
      case ';':
        if (!inAngle) flush(i, c == ',');
        break;
      default: break;
    }
  }
  // Flushes the last piece, if any text follows the last separator; then any words still held
  // become mailboxes.
  if (start < text.size()) flush(text.size(), false);
  releaseHeld();
  return addresses;
}

Array* makeAddresses(const String* text, bool encoded) {
  Array* result = Array::array();
  if (text == nullptr) return result;
  // Raw header text is kept as it is and decoded per field below. Text that is already UTF-8 is
  // passed through mime::singleLine first.
  const std::string raw = encoded ? text->utf8() : mime::singleLine(text->utf8());
  for (const ParsedAddress& parsed : parseList(raw)) {
    // With encoded input, the name goes through decodeHeaderValue and the mailbox through
    // rawHeaderToUTF8; an empty name gives a null display name.
    const std::string name = encoded ? charset::decodeHeaderValue(parsed.name) : parsed.name;
    Address* address = Address::addressWithDisplayName(
        name.empty() ? nullptr : String::stringWithStdString(name),
        String::stringWithStdString(encoded ? charset::rawHeaderToUTF8(parsed.mailbox) : parsed.mailbox));
    result->addObject(address);
  }
  return result;
}

String* joinAddresses(const Array* addresses, bool encoded) {
  String* text = String::string();
  if (addresses == nullptr) return text;
  for (unsigned int i = 0; i < addresses->count(); ++i) {
    // Elements that are not Address objects are skipped. Only entries actually written get a ", "
    // before them, so skipped elements leave no extra separator.
    const auto* address = dynamic_cast<const Address*>(addresses->objectAtIndex(i));
    if (address == nullptr) continue;
    if (!text->isEmpty()) text->appendUTF8Characters(", ");
    text->appendString(encoded ? address->RFC822String() : address->nonEncodedRFC822String());
  }
  return text;
}

String* renderAddress(const String* name, const String* mailbox, bool encoded) {
  const std::string box = mailbox != nullptr ? mime::singleLine(mailbox->utf8()) : std::string();
  // Without a name the result is just "<box>". Otherwise it is mime::phrase's form of the name,
  // then " <box>".
  if (name == nullptr || name->isEmpty()) return String::stringWithStdString("<" + box + ">");
  return String::stringWithStdString(mime::phrase(name->utf8(), encoded) + " <" + box + ">");
}

}  // namespace

Address::~Address() {
  releaseObject(mDisplayName);
  releaseObject(mMailbox);
}

// The setters store the given strings; the new Address is returned autoreleased.
Address* Address::addressWithDisplayName(const String* displayName, const String* mailbox) {
  auto* address = new Address();
  address->setDisplayName(displayName);
  address->setMailbox(mailbox);
  return autoreleased(address);
}

Address* Address::addressWithMailbox(const String* mailbox) { return addressWithDisplayName(nullptr, mailbox); }

Address* Address::addressWithRFC822String(const String* text) {
  // Parses the whole list and keeps only the first entry; text with no usable mailbox yields null.
  Array* all = addressesWithRFC822String(text);
  return all->count() > 0 ? all->at<Address>(0) : nullptr;
}

Address* Address::addressWithNonEncodedRFC822String(const String* text) {
  Array* all = addressesWithNonEncodedRFC822String(text);
  return all->count() > 0 ? all->at<Address>(0) : nullptr;
}

Array* Address::addressesWithRFC822String(const String* text) { return makeAddresses(text, true); }

Array* Address::addressesWithNonEncodedRFC822String(const String* text) { return makeAddresses(text, false); }

String* Address::RFC822StringForAddresses(const Array* addresses) { return joinAddresses(addresses, true); }

String* Address::nonEncodedRFC822StringForAddresses(const Array* addresses) { return joinAddresses(addresses, false); }

void Address::setDisplayName(const String* displayName) { replaceCopy(mDisplayName, displayName); }

void Address::setMailbox(const String* mailbox) { replaceCopy(mMailbox, mailbox); }

String* Address::RFC822String() const { return renderAddress(mDisplayName, mMailbox, true); }

String* Address::nonEncodedRFC822String() const { return renderAddress(mDisplayName, mMailbox, false); }

String* Address::description() const { return nonEncodedRFC822String(); }

bool Address::isEqual(const Object* other) const {
  const auto* address = dynamic_cast<const Address*>(other);
  if (address == nullptr) return false;
  const auto same = [](const String* a, const String* b) {
    // A null field matches a null or empty field on the other side, so an Address with no display
    // name equals one whose display name is "".
    if (a == nullptr || b == nullptr) return (a == nullptr || a->isEmpty()) && (b == nullptr || b->isEmpty());
    return a->isEqual(b);
  };
  return same(mDisplayName, address->mDisplayName) && same(mMailbox, address->mMailbox);
}

// Only the mailbox feeds the hash, so addresses that differ only in display name land in the same
// bucket.
unsigned int Address::hash() const { return mMailbox != nullptr ? mMailbox->hash() : 0; }

Object* Address::copy() const {
  auto* address = new Address();
  address->setDisplayName(mDisplayName);
  address->setMailbox(mMailbox);
  return address;
}

}  // namespace mailcore
