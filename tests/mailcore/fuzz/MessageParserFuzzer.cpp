// libFuzzer target: any bytes as a message, a header value, an address list, HTML and a folder name.
#include <cstddef>
#include <cstdint>

#include <string>
#include <utility>
#include <vector>

#include "mailcore/MCGMime.h"
#include "mailcore/MailCore.h"

using namespace mailcore;

namespace {

// This goes further than the test helper: addresses are serialised and `wireText` built. `from`
// and `to` are null-checked because a header may lack them.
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

// A header block the plain split takes must read as GMime's parser reads it.
void checkPlainSplit(const char* bytes, size_t size) {
  // The same check as the plain-split test, run on arbitrary bytes.
  std::vector<gmime::RawField> fields;
  std::string charset;
  if (!gmime::splitPlainHeader(bytes, size, fields, charset)) return;
  gmime::Owned<GMimeObject> entity = gmime::parseEntity(bytes, size);
  std::vector<std::pair<std::string, std::string>> expected;
  if (entity) gmime::forEachHeader(entity.get(), [&](const char* name, const char* raw) { expected.emplace_back(name, raw); });
  // With no entity the expectation is no fields and an empty charset, matching what `byGMime`
  // returns in the test.
  const std::string expectedCharset = entity ? gmime::textPartCharset(entity.get()) : "";
  bool same = expected.size() == fields.size() && expectedCharset == charset;
  for (size_t i = 0; same && i < fields.size(); ++i) {
    same = expected[i].first == fields[i].name && expected[i].second == fields[i].raw;
  }
  // The trap makes libFuzzer record a disagreement as a crash and keep the input.
  if (!same) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  AutoreleasePool pool;
  Data* data = Data::dataWithBytes(reinterpret_cast<const char*>(bytes), static_cast<unsigned int>(size));
  readEverything(MessageParser::messageParserWithData(data));
  checkPlainSplit(reinterpret_cast<const char*>(bytes), size);
  // The same bytes also go through the header-only constructor.
  MessageHeader::headerWithData(data)->subject();

  // The input is then treated as text and fed to the header-value decoder, both address parsers,
  // HTML flattening and a modified UTF-7 round trip.
  String* text = String::stringWithUTF8Bytes(reinterpret_cast<const char*>(bytes), size);
  String::stringByDecodingMIMEHeaderValue(text->UTF8Characters());
  Address::addressesWithRFC822String(text);
  Address::addressesWithNonEncodedRFC822String(text);
  text->flattenHTML();
  text->mUTF7DecodedString()->mUTF7EncodedString();
  return 0;
}
