#pragma once
// The parts of a message: leaves (Attachment, attached messages included) and multiparts.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mailcore/MCObject.h"

namespace mailcore {

class Array;
class Data;
class String;

enum PartType {
  PartTypeSingle,
  PartTypeMultipartMixed,
  PartTypeMultipartRelated,
  PartTypeMultipartAlternative,
  PartTypeMultipartSigned,
};

class AbstractPart : public Object {
 public:
  AbstractPart() = default;

  PartType partType() const { return mPartType; }
  void setPartType(PartType type) { mPartType = type; }
  String* uniqueID() const { return mUniqueID; }
  void setUniqueID(const String* uniqueID);
  // UTF-8 file name; null when the part names none.
  String* filename() const { return mFilename; }
  void setFilename(const String* filename);
  // Lower-case "type/subtype".
  String* mimeType() const { return mMimeType; }
  void setMimeType(const String* mimeType);
  String* charset() const { return mCharset; }
  void setCharset(const String* charset);
  // Without angle brackets.
  String* contentID() const { return mContentID; }
  void setContentID(const String* contentID);
  String* contentLocation() const { return mContentLocation; }
  void setContentLocation(const String* contentLocation);
  String* contentDescription() const { return mContentDescription; }
  void setContentDescription(const String* contentDescription);
  // Content-Disposition "inline" (true) rather than "attachment".
  bool isInlineAttachment() const { return mInline; }
  void setInlineAttachment(bool isInline) { mInline = isInline; }
  // Content-Disposition "attachment" given explicitly.
  bool isAttachmentDisposition() const { return mAttachmentDisposition; }
  void setAttachmentDisposition(bool value) { mAttachmentDisposition = value; }

  // Other Content-Type parameters ("method", "format", ...), names lower-case.
  void setContentTypeParameter(const String* name, const String* value);
  void removeContentTypeParameter(const String* name);
  String* contentTypeParameterValueForName(const String* name) const;
  Array* allContentTypeParametersNames() const;
  const std::vector<std::pair<std::string, std::string>>& contentTypeParameters() const { return mParameters; }

  String* description() const override;

 protected:
  ~AbstractPart() override;
  void copyPartFieldsTo(AbstractPart* target) const;

 private:
  PartType mPartType = PartTypeSingle;
  String* mUniqueID = nullptr;
  String* mFilename = nullptr;
  String* mMimeType = nullptr;
  String* mCharset = nullptr;
  String* mContentID = nullptr;
  String* mContentLocation = nullptr;
  String* mContentDescription = nullptr;
  bool mInline = false;
  bool mAttachmentDisposition = false;
  std::vector<std::pair<std::string, std::string>> mParameters;
};

// A leaf part and its decoded content.
class Attachment : public AbstractPart {
 public:
  Attachment() = default;

  // Reads the file; its last path component becomes the file name. Null when it cannot be read.
  static Attachment* attachmentWithContentsOfFile(const String* path);
  static Attachment* attachmentWithData(const String* filename, const Data* data);
  // A text/plain part in UTF-8.
  static Attachment* attachmentWithText(const String* text);
  static Attachment* attachmentWithHTMLString(const String* html);
  // The MIME type for a file name's extension ("application/octet-stream" when unknown).
  static String* mimeTypeForFilename(const String* filename);

  // Decoded content (transfer encoding removed, charset untouched); decoded on first use.
  Data* data() const;
  void setData(const Data* data);
  // The content as UTF-8 text, read in the part's charset.
  String* decodedString() const;

  // Content that is decoded only when asked for (the parser hands parts over this way).
  class LazyContent {
   public:
    virtual ~LazyContent() = default;
    virtual std::string decode() const = 0;
  };
  void setLazyContent(std::shared_ptr<const LazyContent> content);

  Object* copy() const override;

 protected:
  ~Attachment() override;

 private:
  mutable Data* mData = nullptr;
  mutable std::shared_ptr<const LazyContent> mLazy;
};

class Multipart : public AbstractPart {
 public:
  Multipart() = default;
  Array* parts() const { return mParts; }
  void setParts(const Array* parts);
  Object* copy() const override;

 protected:
  ~Multipart() override;

 private:
  Array* mParts = nullptr;
};

}  // namespace mailcore
