#include "mailcore/MCMessageHeader.h"

#include <strings.h>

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

Array* stringArray(const std::vector<std::string>& items) {
  Array* array = Array::array();
  for (const std::string& item : items) array->addObject(String::stringWithStdString(item));
  return array;
}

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
  if (data == nullptr) return header;
  gmime::Owned<GMimeObject> entity = gmime::parseEntity(data->bytes(), data->length());
  gmime::forEachHeader(entity.get(), [&](const char* name, const char* raw) { header->importField(name, raw); });
  return header;
}

void MessageHeader::setMessageID(const String* messageID) { replaceCopy(mMessageID, messageID); }
void MessageHeader::setReferences(const Array* references) { replaceCopy(mReferences, references); }
void MessageHeader::setInReplyTo(const Array* inReplyTo) { replaceCopy(mInReplyTo, inReplyTo); }
void MessageHeader::setDate(time_t date) {
  mDate = date;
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
  for (size_t i = 0; i < mExtra.size(); ++i) {
    if (strcasecmp(mExtra[i].first.c_str(), name.c_str()) == 0) return static_cast<int>(i);
  }
  return -1;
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
    mExtra[static_cast<size_t>(index)].second = text;
  } else {
    mExtra.emplace_back(name->utf8(), text);
  }
}

void MessageHeader::removeExtraHeader(const String* name) {
  if (name == nullptr) return;
  const int index = extraIndex(name->utf8());
  if (index >= 0) mExtra.erase(mExtra.begin() + index);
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

void MessageHeader::importField(const std::string& name, const std::string& rawField) {
  // The blanks around a value (after the colon, before the line end) are not part of it.
  const size_t first = rawField.find_first_not_of(" \t\r\n");
  const size_t last = rawField.find_last_not_of(" \t\r\n");
  const std::string rawValue = first == std::string::npos ? std::string() : rawField.substr(first, last - first + 1);
  if (sameName(name, "Message-ID")) {
    const std::vector<std::string> ids = mime::parseMessageIDs(rawValue);
    if (!ids.empty()) setMessageID(String::stringWithStdString(charset::rawHeaderToUTF8(ids.front())));
  } else if (sameName(name, "References")) {
    setReferences(stringArray(mime::parseMessageIDs(charset::rawHeaderToUTF8(rawValue))));
  } else if (sameName(name, "In-Reply-To")) {
    setInReplyTo(stringArray(mime::parseMessageIDs(charset::rawHeaderToUTF8(rawValue))));
  } else if (sameName(name, "Date")) {
    gmime::ensureInitialised();
    const std::string text = mime::singleLine(rawValue);
    GDateTime* parsed = g_mime_utils_header_decode_date(text.c_str());
    if (parsed != nullptr) {
      mDate = static_cast<time_t>(g_date_time_to_unix(parsed));
      mDateZoneOffset = static_cast<int>(g_date_time_get_utc_offset(parsed) / G_TIME_SPAN_SECOND);
      g_date_time_unref(parsed);
    }
  } else if (sameName(name, "Subject")) {
    setSubject(String::stringWithStdString(charset::decodeHeaderValue(rawValue)));
  } else {
    String* raw = String::stringWithStdString(rawValue);
    if (sameName(name, "From")) {
      setFrom(Address::addressWithRFC822String(raw));
    } else if (sameName(name, "Sender")) {
      setSender(Address::addressWithRFC822String(raw));
    } else if (sameName(name, "Reply-To")) {
      setReplyTo(Address::addressesWithRFC822String(raw));
    } else if (sameName(name, "To")) {
      setTo(Address::addressesWithRFC822String(raw));
    } else if (sameName(name, "Cc")) {
      setCc(Address::addressesWithRFC822String(raw));
    } else if (sameName(name, "Bcc")) {
      setBcc(Address::addressesWithRFC822String(raw));
    } else if (mime::isValidFieldName(name) && extraIndex(name) < 0) {
      mExtra.emplace_back(name, charset::decodeHeaderValue(rawValue));
    }
  }
}

std::string MessageHeader::wireText(bool includeBcc) const {
  std::string out;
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
  for (const auto& field : mExtra) appendField(out, field.first.c_str(), mime::encodeWords(field.second, " "));
  return out;
}

String* MessageHeader::description() const { return String::stringWithStdString(wireText(true)); }

Object* MessageHeader::copy() const {
  auto* header = new MessageHeader();
  header->setMessageID(mMessageID);
  header->setReferences(mReferences);
  header->setInReplyTo(mInReplyTo);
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
  return header;
}

}  // namespace mailcore
