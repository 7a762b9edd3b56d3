/*
 * Stores the MIME header fields that every message part shares, plus the content of leaf and
 * multipart parts. AbstractPart owns its String fields and keeps an ordered list of Content-Type
 * parameters with lower-cased names. Each subclass's copy() calls copyPartFieldsTo, so the shared
 * fields of a copy pass through the same setters as the original's. Attachment holds its content
 * either as decoded Data or as a LazyContent that data() decodes once, on first request, and then
 * drops; setData and setLazyContent each discard the other form. Multipart adds only the array of
 * its children.
 */
#include "mailcore/MCAbstractPart.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "mailcore/MCArray.h"
#include "mailcore/MCCharset.h"
#include "mailcore/MCData.h"
#include "mailcore/MCMIMEText.h"
#include "mailcore/MCString.h"

namespace mailcore {

// AbstractPart

AbstractPart::~AbstractPart() {
  // Releases each String that the setters stored; mParameters is a std::vector of std::string
  // pairs and frees itself.
  releaseObject(mUniqueID);
  releaseObject(mFilename);
  releaseObject(mMimeType);
  releaseObject(mCharset);
  releaseObject(mContentID);
  releaseObject(mContentLocation);
  releaseObject(mContentDescription);
}

void AbstractPart::setUniqueID(const String* uniqueID) { replaceCopy(mUniqueID, uniqueID); }
void AbstractPart::setFilename(const String* filename) { replaceCopy(mFilename, filename); }
// Unlike the other setters, this builds a new lower-cased String, so "Text/HTML" is stored as
// "text/html" and comparisons against mimeType() can be case-exact.
void AbstractPart::setMimeType(const String* mimeType) {
  releaseObject(mMimeType);
  if (mimeType != nullptr) mMimeType = new String(charset::asciiLower(mimeType->utf8()));
}
void AbstractPart::setCharset(const String* charset) { replaceCopy(mCharset, charset); }
void AbstractPart::setContentID(const String* contentID) { replaceCopy(mContentID, contentID); }
void AbstractPart::setContentLocation(const String* contentLocation) { replaceCopy(mContentLocation, contentLocation); }
void AbstractPart::setContentDescription(const String* contentDescription) {
  replaceCopy(mContentDescription, contentDescription);
}

// A null name or one that mime::isValidFieldName rejects is ignored. A null value removes the
// parameter. Any other value is stored as mime::singleLine returns it.
void AbstractPart::setContentTypeParameter(const String* name, const String* value) {
  if (name == nullptr || !mime::isValidFieldName(name->utf8())) return;
  if (value == nullptr) {
    removeContentTypeParameter(name);
    return;
  }
  const std::string key = charset::asciiLower(name->utf8());
  // Names are matched after lower-casing, so setting "Method" and then "method" updates the first
  // entry in place instead of adding a second one. The entry also keeps its position in the list.
  for (auto& parameter : mParameters) {
    if (parameter.first == key) {
      parameter.second = mime::singleLine(value->utf8());
      return;
    }
  }
  // A new name goes to the end, so the list keeps the order in which names were first set.
  mParameters.emplace_back(key, mime::singleLine(value->utf8()));
}

// Removes every entry whose lower-cased name matches; an absent name leaves the list unchanged.
void AbstractPart::removeContentTypeParameter(const String* name) {
  if (name == nullptr) return;
  const std::string key = charset::asciiLower(name->utf8());
  mParameters.erase(std::remove_if(mParameters.begin(), mParameters.end(),
                                   [&](const auto& parameter) { return parameter.first == key; }),
                    mParameters.end());
}

// Returns a new String holding the first matching value. Returns null when the name is null or
// nothing matches.
String* AbstractPart::contentTypeParameterValueForName(const String* name) const {
  if (name == nullptr) return nullptr;
  const std::string key = charset::asciiLower(name->utf8());
  for (const auto& parameter : mParameters) {
    if (parameter.first == key) return String::stringWithStdString(parameter.second);
  }
  return nullptr;
}

// The names come back lower-case, in stored order; an empty parameter list gives an empty array.
Array* AbstractPart::allContentTypeParametersNames() const {
  Array* names = Array::array();
  for (const auto& parameter : mParameters) names->addObject(String::stringWithStdString(parameter.first));
  return names;
}

// Missing fields print as empty text, for example "<Name text/plain filename= cid=>" for a part
// with neither file name nor content ID.
String* AbstractPart::description() const {
  return String::stringWithUTF8Format("<%s %s filename=%s cid=%s>", className()->UTF8Characters(),
                                      mMimeType != nullptr ? mMimeType->UTF8Characters() : "",
                                      mFilename != nullptr ? mFilename->UTF8Characters() : "",
                                      mContentID != nullptr ? mContentID->UTF8Characters() : "");
}

// Fields are set through the target's setters, so the target's previous strings are released and
// the mime type is lower-cased again. The parameter vector is assigned by value, so later edits to
// either part do not reach the other.
void AbstractPart::copyPartFieldsTo(AbstractPart* target) const {
  target->mPartType = mPartType;
  target->setUniqueID(mUniqueID);
  target->setFilename(mFilename);
  target->setMimeType(mMimeType);
  target->setCharset(mCharset);
  target->setContentID(mContentID);
  target->setContentLocation(mContentLocation);
  target->setContentDescription(mContentDescription);
  target->mInline = mInline;
  target->mAttachmentDisposition = mAttachmentDisposition;
  target->mParameters = mParameters;
}

// Attachment

Attachment::~Attachment() { releaseObject(mData); }

// The file is read before any part is made; an unreadable path returns null. Otherwise the path's
// last component becomes the file name.
Attachment* Attachment::attachmentWithContentsOfFile(const String* path) {
  Data* content = Data::dataWithContentsOfFile(path);
  if (content == nullptr) return nullptr;
  return attachmentWithData(path->lastPathComponent(), content);
}

// The mime type is guessed from the file name's extension. Null data becomes an empty Data, so
// data() never has to fall back to lazy decoding. Each part made here gets a fresh uuidString as
// its unique ID.
Attachment* Attachment::attachmentWithData(const String* filename, const Data* data) {
  auto* part = autoreleased(new Attachment());
  part->setFilename(filename);
  part->setMimeType(mimeTypeForFilename(filename));
  part->setData(data != nullptr ? data : Data::data());
  part->setUniqueID(String::uuidString());
  return part;
}

// A null text gives empty content. The charset is utf-8 because the content is the String's UTF-8
// bytes.
Attachment* Attachment::attachmentWithText(const String* text) {
  auto* part = autoreleased(new Attachment());
  part->setMimeType(MCSTR("text/plain"));
  part->setCharset(MCSTR("utf-8"));
  part->setData(Data::dataWithStdString(text != nullptr ? text->utf8() : std::string()));
  part->setUniqueID(String::uuidString());
  return part;
}

// Reuses the text factory, so the part keeps its utf-8 charset and fresh unique ID; only the mime
// type is replaced.
Attachment* Attachment::attachmentWithHTMLString(const String* html) {
  Attachment* part = attachmentWithText(html);
  part->setMimeType(MCSTR("text/html"));
  return part;
}

String* Attachment::mimeTypeForFilename(const String* filename) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"txt", "text/plain"},       {"htm", "text/html"},          {"html", "text/html"},
      {"ics", "text/calendar"},    {"vcf", "text/vcard"},         {"csv", "text/csv"},
      {"xml", "application/xml"},  {"eml", "message/rfc822"},     {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"png", "image/png"},          {"gif", "image/gif"},
      {"bmp", "image/bmp"},        {"webp", "image/webp"},        {"svg", "image/svg+xml"},
      {"tif", "image/tiff"},       {"tiff", "image/tiff"},        {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},  {"zip", "application/zip"},    {"rar", "application/x-rar-compressed"},
      {"7z", "application/x-7z-compressed"}, {"gz", "application/gzip"}, {"json", "application/json"},
      {"doc", "application/msword"}, {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},          {"mp4", "video/mp4"},
      {"avi", "video/x-msvideo"},  {"dat", "application/ms-tnef"},
  };
  if (filename != nullptr) {
    // The extension is lower-cased before the linear scan, so "Report.PDF" matches "pdf" and maps
    // to application/pdf. A null name, a missing extension or one not in the table falls through
    // to application/octet-stream.
    const std::string extension = charset::asciiLower(filename->pathExtension()->utf8());
    for (const auto& type : kTypes) {
      if (extension == type.first) return String::stringWithUTF8Characters(type.second);
    }
  }
  return MCSTR("application/octet-stream");
}

// The first call with no stored Data decodes mLazy, or yields empty content when there is none,
// and caches the result. It then drops mLazy so decoding happens at most once. Both fields are
// mutable so that this const getter can fill the cache.
Data* Attachment::data() const {
  if (mData == nullptr) {
    mData = new Data(mLazy ? mLazy->decode() : std::string());
    mLazy.reset();
  }
  return mData;
}

// The lazy content is dropped so that a later data() call cannot replace the Data set here.
void Attachment::setData(const Data* data) {
  replaceCopy(mData, data);
  mLazy.reset();
}

// Any decoded Data is released so that the next data() call decodes from the new content.
void Attachment::setLazyContent(std::shared_ptr<const LazyContent> content) {
  releaseObject(mData);
  mLazy = std::move(content);
}

// Passes the content through charset::toUTF8. With no charset the declared name is empty, so valid
// UTF-8 is kept as it is and other bytes are guessed at.
String* Attachment::decodedString() const {
  return String::stringWithStdString(
      charset::toUTF8(data()->str(), charset() != nullptr ? charset()->utf8() : std::string()));
}

Object* Attachment::copy() const {
  auto* part = new Attachment();
  copyPartFieldsTo(part);
  // Decoded content is handed to the copy through setData. Undecoded content shares the same
  // LazyContent through the shared_ptr, and each part then decodes it separately on its own first
  // data() call.
  if (mData != nullptr) {
    part->setData(mData);
  } else {
    part->mLazy = mLazy;
  }
  return part;
}

// Multipart

Multipart::~Multipart() { releaseObject(mParts); }

void Multipart::setParts(const Array* parts) { replaceCopy(mParts, parts); }

// The child array is handed to setParts as the same object; no child's copy() is called here.
Object* Multipart::copy() const {
  auto* part = new Multipart();
  copyPartFieldsTo(part);
  part->setParts(mParts);
  return part;
}

}  // namespace mailcore
