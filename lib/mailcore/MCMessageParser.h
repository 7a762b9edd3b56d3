#pragma once
// A parsed message: header, part tree, attachments and the body renderings.

#include "mailcore/MCObject.h"

namespace mailcore {

class AbstractPart;
class Array;
class Data;
class MessageHeader;
class String;

class MessageParser : public Object {
 public:
  // Parses a whole raw message or header-only data. Malformed input gives what can be recovered.
  // The parser keeps (retains) the data.
  explicit MessageParser(Data* data);

  static MessageParser* messageParserWithData(Data* data);
  // Null when the file cannot be read.
  static MessageParser* messageParserWithContentsOfFile(const String* path);

  MessageHeader* header() const { return mHeader; }
  // The root of the part tree (an empty text part for header-only data); null when nothing was read.
  AbstractPart* mainPart() const { return mMainPart; }
  Data* data() const { return mData; }

  // Attachment parts the body does not show, in message order.
  Array* attachments() const;
  // Parts the HTML body shows through "cid:" references.
  Array* htmlInlineAttachments() const;
  // The body as UTF-8 HTML: HTML parts as written (markup and "cid:" references untouched), plain-text
  // parts escaped. Empty when the message has no body text.
  String* htmlRendering() const;
  // The body as plain text: text/plain parts preferred, HTML-only bodies flattened.
  String* plainTextBodyRendering() const;

 protected:
  ~MessageParser() override;

 private:
  void sortPartsIfNeeded() const;

  Data* mData = nullptr;
  MessageHeader* mHeader = nullptr;
  AbstractPart* mMainPart = nullptr;
  mutable Array* mAttachments = nullptr;
  mutable Array* mInlineAttachments = nullptr;
  mutable String* mHTML = nullptr;
  mutable String* mText = nullptr;
};

}  // namespace mailcore
