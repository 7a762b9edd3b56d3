/*
 * Holds a message header and converts it between raw text and members. headerWithData splits the
 * raw fields with a plain splitter, or with GMime when that fails, and passes each field to
 * importField. importField decodes the raw bytes to UTF-8 before it dispatches on the field name:
 * standard fields go through their setters, and every other field goes into the extra list. A
 * bitmask for the standard fields, and a lower-case index over the extra list, make the first
 * occurrence of any name win. wireText writes the members back in a fixed order, folded, with
 * non-ASCII text as encoded words.
 */
#include "mailcore/MCMessageHeader.h"

#include <strings.h>

#include <algorithm>

#include "mailcore/MCAddress.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCCharset.h"
#include "mailcore/MCData.h"
#include "mailcore/MCGMime.h"
#include "mailcore/MCMIMEText.h"
#include "mailcore/MCString.h"

namespace mailcore {

namespace {

bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The fields read into their own members; each is imported once.
enum class Field : unsigned int {
  // Each value except Other is also a bit position in mImportedFields; Bcc, at 11, keeps every bit
  // within an unsigned int.
  Other, MessageID, References, InReplyTo, Date, Subject, From, Sender, ReplyTo, To, Cc, Bcc,
};

// Names compare case-insensitively in ASCII, so "message-id" also maps to Field::MessageID;
// unknown names give Other.
Field fieldNamed(const std::string& name) {
  static constexpr std::pair<const char*, Field> kFields[] = {
      {"Message-ID", Field::MessageID}, {"References", Field::References}, {"In-Reply-To", Field::InReplyTo},
      {"Date", Field::Date},            {"Subject", Field::Subject},       {"From", Field::From},
      {"Sender", Field::Sender},        {"Reply-To", Field::ReplyTo},      {"To", Field::To},
      {"Cc", Field::Cc},                {"Bcc", Field::Bcc},
  };
  for (const auto& field : kFields) {
    if (sameName(name, field.first)) return field.second;
  }
  return Field::Other;
}

Array* stringArray(const std::vector<std::string>& items) {
  Array* array = Array::array();
  for (const std::string& item : items) array->addObject(String::stringWithStdString(item));
  return array;
}

// Each entry's description is made single-line and put in angle brackets, with one space between
// entries.
std::string messageIDList(const Array* ids) {
  std::string text;
  for (unsigned int i = 0; ids != nullptr && i < ids->count(); ++i) {
    if (!text.empty()) text += ' ';
    text += "<" + mime::singleLine(ids->objectAtIndex(i)->description()->utf8()) + ">";
  }
  return text;
}

void appendField(std::string& out, const char* name, const std::string& value) {
  out += mime::foldField(name, value);
  out += "\r\n";
}

void appendAddresses(std::string& out, const char* name, const Array* addresses) {
  if (addresses == nullptr || addresses->count() == 0) return;
  appendField(out, name, Address::RFC822StringForAddresses(addresses)->utf8());
}

}  // namespace

MessageHeader::~MessageHeader() {
  releaseObject(mMessageID);
  releaseObject(mReferences);
  releaseObject(mInReplyTo);
  releaseObject(mFrom);
  releaseObject(mSender);
  releaseObject(mReplyTo);
  releaseObject(mTo);
  releaseObject(mCc);
  releaseObject(mBcc);
  releaseObject(mSubject);
}

MessageHeader* MessageHeader::headerWithData(const Data* data) {
  auto* header = autoreleased(new MessageHeader());
  // A null data gives an empty header, not null.
  if (data == nullptr) return header;
  std::vector<gmime::RawField> fields;
  std::string charset;
  // Past the bound is body, which a header reader leaves aside.
  const size_t length = std::min<size_t>(data->length(), gmime::headerCut(data->bytes(), data->length()));
  // The plain splitter is tried first and fills in the charset used for raw 8-bit values. Only
  // when it fails is the block parsed as a GMime entity, whose text part supplies that charset
  // instead.
  if (gmime::splitPlainHeader(data->bytes(), length, fields, charset)) {
    for (const gmime::RawField& field : fields) {
      header->importField(std::string(field.name), std::string(field.raw), charset);
    }
    return header;
  }
  gmime::Owned<GMimeObject> entity = gmime::parseEntity(data->bytes(), length);
  if (!entity) return header;
  const std::string rawCharset = gmime::textPartCharset(entity.get());
  gmime::forEachHeader(entity.get(), [&](const char* name, const char* raw) { header->importField(name, raw, rawCharset); });
  return header;
}

void MessageHeader::setMessageID(const String* messageID) { replaceCopy(mMessageID, messageID); }
void MessageHeader::setReferences(const Array* references) { replaceCopy(mReferences, references); }
void MessageHeader::setInReplyTo(const Array* inReplyTo) { replaceCopy(mInReplyTo, inReplyTo); }
void MessageHeader::setDate(time_t date) {
  mDate = date;
  // A date set here carries no written zone, so any offset from an earlier import is reset.
  mDateZoneOffset = 0;
}
void MessageHeader::setFrom(const Address* from) { replaceCopy(mFrom, from); }
void MessageHeader::setSender(const Address* sender) { replaceCopy(mSender, sender); }
void MessageHeader::setReplyTo(const Array* replyTo) { replaceCopy(mReplyTo, replyTo); }
void MessageHeader::setTo(const Array* to) { replaceCopy(mTo, to); }
void MessageHeader::setCc(const Array* cc) { replaceCopy(mCc, cc); }
void MessageHeader::setBcc(const Array* bcc) { replaceCopy(mBcc, bcc); }
void MessageHeader::setSubject(const String* subject) { replaceCopy(mSubject, subject); }

int MessageHeader::extraIndex(const std::string& name) const {
  const auto found = mExtraIndex.find(charset::asciiLower(name));
  return found != mExtraIndex.end() ? static_cast<int>(found->second) : -1;
}

void MessageHeader::addExtra(const std::string& name, std::string value) {
  // The index is the new entry's position. emplace leaves an existing key untouched, so callers
  // check extraIndex first to keep the vector and the map in step.
  mExtraIndex.emplace(charset::asciiLower(name), mExtra.size());
  mExtra.emplace_back(name, std::move(value));
}

void MessageHeader::setExtraHeader(const String* name, const String* value) {
  if (name == nullptr || !mime::isValidFieldName(name->utf8())) return;
  if (value == nullptr) {
    removeExtraHeader(name);
    return;
  }
  const std::string text = mime::singleLine(value->utf8());
  const int index = extraIndex(name->utf8());
  if (index >= 0) {
    // Replacing keeps the field's position and the name spelling it was first given.
    mExtra[static_cast<size_t>(index)].second = text;
  } else {
    addExtra(name->utf8(), text);
  }
}

void MessageHeader::removeExtraHeader(const String* name) {
  if (name == nullptr) return;
  const int index = extraIndex(name->utf8());
  if (index < 0) return;
  mExtra.erase(mExtra.begin() + index);
  // Erasing shifts each later entry down by one, so the whole index is rebuilt: removing B from
  // [A, B, C] moves C from 2 to 1.
  mExtraIndex.clear();
  for (size_t i = 0; i < mExtra.size(); ++i) mExtraIndex.emplace(charset::asciiLower(mExtra[i].first), i);
}

String* MessageHeader::extraHeaderValueForName(const String* name) const {
  if (name == nullptr) return nullptr;
  const int index = extraIndex(name->utf8());
  return index >= 0 ? String::stringWithStdString(mExtra[static_cast<size_t>(index)].second) : nullptr;
}

Array* MessageHeader::allExtraHeadersNames() const {
  Array* names = Array::array();
  for (const auto& field : mExtra) names->addObject(String::stringWithStdString(field.first));
  return names;
}

void MessageHeader::importField(const std::string& name, const std::string& rawField, const std::string& rawCharset) {
  const Field field = fieldNamed(name);
  if (field != Field::Other) {
    // A second From or Subject must not replace what the first one says (nor what a reader was shown).
    const unsigned int bit = 1u << static_cast<unsigned int>(field);
    // The bit is set before the value is parsed, so a first field that yields nothing (a
    // Message-ID without ids, an unreadable Date) still blocks later fields of that name.
    if ((mImportedFields & bit) != 0) return;
    mImportedFields |= bit;
  } else if (!mime::isValidFieldName(name) || extraIndex(name) >= 0) {
    return;
  }
  // The blanks around a value (after the colon, before the line end) are not part of it.
  const size_t first = rawField.find_first_not_of(" \t\r\n");
  const size_t last = rawField.find_last_not_of(" \t\r\n");
  const std::string_view trimmed =
      first == std::string::npos ? std::string_view() : std::string_view(rawField).substr(first, last - first + 1);
  // Text first, structure second: read bytewise, the second byte of a GBK or Big5 character can be
  // taken for a backslash that escapes a closing quote.
  const std::string rawValue = charset::rawHeaderToUTF8(trimmed, rawCharset);
  switch (field) {
    case Field::MessageID: {
      const std::vector<std::string> ids = mime::parseMessageIDs(rawValue);
      // Only the first id of a Message-ID field is kept.
      if (!ids.empty()) setMessageID(String::stringWithStdString(ids.front()));
      break;
    }
    case Field::References: setReferences(stringArray(mime::parseMessageIDs(rawValue))); break;
    case Field::InReplyTo: setInReplyTo(stringArray(mime::parseMessageIDs(rawValue))); break;
    case Field::Date: importDate(rawValue); break;
    case Field::Subject: setSubject(String::stringWithStdString(charset::decodeHeaderValue(rawValue))); break;
    case Field::From: setFrom(Address::addressWithRFC822String(String::stringWithStdString(rawValue))); break;
    case Field::Sender: setSender(Address::addressWithRFC822String(String::stringWithStdString(rawValue))); break;
    case Field::ReplyTo: setReplyTo(Address::addressesWithRFC822String(String::stringWithStdString(rawValue))); break;
    case Field::To: setTo(Address::addressesWithRFC822String(String::stringWithStdString(rawValue))); break;
    case Field::Cc: setCc(Address::addressesWithRFC822String(String::stringWithStdString(rawValue))); break;
    case Field::Bcc: setBcc(Address::addressesWithRFC822String(String::stringWithStdString(rawValue))); break;
    case Field::Other: addExtra(name, charset::decodeHeaderValue(rawValue)); break;
  }
}

void MessageHeader::importDate(const std::string& value) {
  // GMime is initialised before its date parser is used. A folded date is made single-line first,
  // and when parsing fails mDate and the offset keep their previous values.
  gmime::ensureInitialised();
  const std::string text = mime::singleLine(value);
  GDateTime* parsed = g_mime_utils_header_decode_date(text.c_str());
  if (parsed != nullptr) {
    mDate = static_cast<time_t>(g_date_time_to_unix(parsed));
    // GLib gives the offset in microseconds; dividing by G_TIME_SPAN_SECOND turns +0800 into 28800
    // seconds.
    mDateZoneOffset = static_cast<int>(g_date_time_get_utc_offset(parsed) / G_TIME_SPAN_SECOND);
    g_date_time_unref(parsed);
  }
}

std::string MessageHeader::wireText(bool includeBcc) const {
  std::string out;
  // Fields go out in this fixed order, not in the order they were read. A date of -1 or 0 is left
  // out, and the date is written in the local zone, not in dateZoneOffset.
  if (mDate > 0) appendField(out, "Date", mime::formatDate(mDate));
  if (mFrom != nullptr) appendField(out, "From", mFrom->RFC822String()->utf8());
  if (mSender != nullptr) appendField(out, "Sender", mSender->RFC822String()->utf8());
  appendAddresses(out, "Reply-To", mReplyTo);
  appendAddresses(out, "To", mTo);
  appendAddresses(out, "Cc", mCc);
  if (includeBcc) appendAddresses(out, "Bcc", mBcc);
  if (mMessageID != nullptr) appendField(out, "Message-ID", "<" + mime::singleLine(mMessageID->utf8()) + ">");
  if (mInReplyTo != nullptr && mInReplyTo->count() > 0) appendField(out, "In-Reply-To", messageIDList(mInReplyTo));
  if (mReferences != nullptr && mReferences->count() > 0) appendField(out, "References", messageIDList(mReferences));
  if (mSubject != nullptr) appendField(out, "Subject", mime::encodeWords(mime::singleLine(mSubject->utf8()), " "));
  // Extra values that are not ASCII become encoded words; ASCII values pass unchanged.
  for (const auto& field : mExtra) appendField(out, field.first.c_str(), mime::encodeWords(field.second, " "));
  return out;
}

String* MessageHeader::description() const { return String::stringWithStdString(wireText(true)); }

Object* MessageHeader::copy() const {
  auto* header = new MessageHeader();
  header->setMessageID(mMessageID);
  header->setReferences(mReferences);
  header->setInReplyTo(mInReplyTo);
  // The date and offset are copied directly, since setDate would reset the offset. The import bits
  // are copied too, so later imports into the copy still let the first field win.
  header->mDate = mDate;
  header->mDateZoneOffset = mDateZoneOffset;
  header->setFrom(mFrom);
  header->setSender(mSender);
  header->setReplyTo(mReplyTo);
  header->setTo(mTo);
  header->setCc(mCc);
  header->setBcc(mBcc);
  header->setSubject(mSubject);
  header->mExtra = mExtra;
  header->mExtraIndex = mExtraIndex;
  header->mImportedFields = mImportedFields;
  return header;
}

}  // namespace mailcore
