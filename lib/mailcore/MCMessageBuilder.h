#pragma once
// Builds a raw message (CR LF line ends, 7-bit) from a header, bodies and attachments.
//
// Structure: the HTML body goes with a plain-text alternative (the text body, or the HTML flattened);
// related attachments are wrapped with the HTML in multipart/related; attachments make the whole a
// multipart/mixed. Every boundary starts with the boundary prefix.

#include "mailcore/MCObject.h"

namespace mailcore {

class Array;
class Attachment;
class Data;
class MessageHeader;
class String;

class MessageBuilder : public Object {
 public:
  MessageBuilder();

  MessageHeader* header() const { return mHeader; }
  void setHeader(const MessageHeader* header);

  String* htmlBody() const { return mHTMLBody; }
  void setHTMLBody(const String* htmlBody);
  String* textBody() const { return mTextBody; }
  void setTextBody(const String* textBody);

  Array* attachments() const { return mAttachments; }
  void setAttachments(const Array* attachments);
  void addAttachment(Attachment* attachment);
  // Parts the HTML body shows through "cid:" references.
  Array* relatedAttachments() const { return mRelatedAttachments; }
  void setRelatedAttachments(const Array* attachments);
  void addRelatedAttachment(Attachment* attachment);

  String* boundaryPrefix() const { return mBoundaryPrefix; }
  void setBoundaryPrefix(const String* prefix);

  // The raw message (autoreleased). A header without Message-ID or Date gets them here.
  Data* data() const;

  Object* copy() const override;

 protected:
  ~MessageBuilder() override;

 private:
  MessageHeader* mHeader = nullptr;
  String* mHTMLBody = nullptr;
  String* mTextBody = nullptr;
  Array* mAttachments = nullptr;
  Array* mRelatedAttachments = nullptr;
  String* mBoundaryPrefix = nullptr;
};

}  // namespace mailcore
