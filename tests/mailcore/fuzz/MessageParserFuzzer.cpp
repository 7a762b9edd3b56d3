// libFuzzer target: any bytes as a message, a header value, an address list, HTML and a folder name.
#include <cstddef>
#include <cstdint>

#include "mailcore/MailCore.h"

using namespace mailcore;

namespace {

void readEverything(MessageParser* parser) {
  MessageHeader* header = parser->header();
  header->subject();
  header->allExtraHeadersNames();
  if (header->from() != nullptr) header->from()->RFC822String();
  if (header->to() != nullptr) Address::RFC822StringForAddresses(header->to());
  header->wireText(true);
  parser->htmlRendering()->flattenHTML();
  parser->plainTextBodyRendering();
  for (Array* list : {parser->attachments(), parser->htmlInlineAttachments()}) {
    for (unsigned int i = 0; i < list->count(); ++i) {
      Attachment* part = list->at<Attachment>(i);
      part->data();
      part->decodedString();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  AutoreleasePool pool;
  Data* data = Data::dataWithBytes(reinterpret_cast<const char*>(bytes), static_cast<unsigned int>(size));
  readEverything(MessageParser::messageParserWithData(data));

  String* text = String::stringWithUTF8Bytes(reinterpret_cast<const char*>(bytes), size);
  String::stringByDecodingMIMEHeaderValue(text->UTF8Characters());
  Address::addressesWithRFC822String(text);
  Address::addressesWithNonEncodedRFC822String(text);
  text->flattenHTML();
  text->mUTF7DecodedString()->mUTF7EncodedString();
  return 0;
}
