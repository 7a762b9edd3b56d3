/*
 * Implements the result objects the sessions hand back: folder and message descriptions, a
 * case-insensitive key list for the ID command, and a message header parsed only when first asked
 * for. Retained members are released when an object is destroyed.
 */
#include "mailcore/session/MCSessionObjects.h"

#include <strings.h>

#include "mailcore/MCData.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCString.h"

namespace mailcore {

IMAPFolder::~IMAPFolder() { releaseObject(mPath); }

String* IMAPFolder::description() const {
  // A null path prints as empty and a zero delimiter as a space.
  return String::stringWithUTF8Format("<IMAPFolder %s delimiter=%c flags=%d>",
                                      mPath != nullptr ? mPath->UTF8Characters() : "", mDelimiter != 0 ? mDelimiter : ' ',
                                      static_cast<int>(mFlags));
}

IMAPIdentity* IMAPIdentity::identityWithVendor(const char* vendor, const char* name, const char* version) {
  auto* identity = new IMAPIdentity;
  identity->setVendor(String::stringWithUTF8Characters(vendor));
  identity->setName(String::stringWithUTF8Characters(name));
  identity->setVersion(String::stringWithUTF8Characters(version));
  return autoreleased(identity);
}

String* IMAPIdentity::infoForKey(const char* key) const {
  // This is a linear search in which the first key that matches without regard to case wins, so
  // "Vendor" finds "vendor".
  for (const auto& entry : mInfo) {
    if (::strcasecmp(entry.first.c_str(), key) == 0) return String::stringWithStdString(entry.second);
  }
  return nullptr;
}

void IMAPIdentity::setInfoForKey(const char* key, String* value) {
  for (auto it = mInfo.begin(); it != mInfo.end(); ++it) {
    if (::strcasecmp(it->first.c_str(), key) == 0) {
      if (value == nullptr) {
        mInfo.erase(it);
      } else {
        it->second = value->utf8();
      }
      return;
    }
  }
  // A key not yet present is appended, which keeps allInfo in insertion order; a null value for an
  // absent key does nothing.
  if (value != nullptr) mInfo.emplace_back(key, value->utf8());
}

IMAPMessage::~IMAPMessage() {
  releaseObject(mHeaderData);
  releaseObject(mHeader);
}

MessageHeader* IMAPMessage::header() {
  // Parsed when first asked for: a header fetch only moves bytes, the caller decides what to read.
  if (mHeader == nullptr) {
    mHeader = mHeaderData != nullptr ? retainObject(MessageHeader::headerWithData(mHeaderData)) : new MessageHeader;
    // When parsing yields null, an empty header is used instead, so header() never returns null.
    if (mHeader == nullptr) mHeader = new MessageHeader;
  }
  return mHeader;
}

void IMAPMessage::setHeaderData(Data* data) {
  replaceObject(mHeaderData, data);
  releaseObject(mHeader);
}

String* IMAPMessage::description() const {
  return String::stringWithUTF8Format("<IMAPMessage uid=%u flags=%d size=%u>", mUid, static_cast<int>(mFlags),
                                      mSize);
}

POPMessageInfo::~POPMessageInfo() { releaseObject(mUid); }

}  // namespace mailcore
