// Hostile and oversized input: the parser recovers what it can and never crashes or runs away.
#include <gtest/gtest.h>

#include <string>

#include "MailcoreTestUtil.h"
#include "mailcore/MCCharset.h"

using namespace mailcore;
using mailcoretest::text;

namespace {

// The raw string goes in as message bytes; the parser is returned without a null check by callers.
MessageParser* parse(const std::string& raw) { return MessageParser::messageParserWithData(Data::dataWithStdString(raw)); }

// Touches everything a caller may ask for.
void readEverything(MessageParser* parser) {
  // Results are discarded: the point is that every accessor returns without crashing on the input.
  parser->htmlRendering();
  parser->plainTextBodyRendering();
  for (Array* list : {parser->attachments(), parser->htmlInlineAttachments()}) {
    for (unsigned int i = 0; i < list->count(); ++i) {
      Attachment* part = list->at<Attachment>(i);
      part->data();
      part->decodedString();
      part->filename();
    }
  }
}

// Each level opens a multipart with boundary `b<i>`, ends its header, and starts its first part
// with `--b<i>`. For example, depth 2 gives b0's header, `--b0`, b1's header, `--b1`, the text
// part, `--b1--`, `--b0--`.
std::string nestedMultiparts(int depth) {
  std::string raw = "From: a@example.com\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
  for (int i = 0; i < depth; ++i) {
    raw += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) + "\r\n";
  }
  raw += "Content-Type: text/plain\r\n\r\ninnermost\r\n";
  for (int i = depth - 1; i >= 0; --i) raw += "--b" + std::to_string(i) + "--\r\n";
  return raw;
}

}  // namespace

TEST(Robustness, DeeplyNestedMultiparts) {
  AutoreleasePool pool;
  // The deeper levels only need to parse and be read through; the innermost text is checked at
  // depth 10 alone.
  for (int depth : {10, 1000, 20000}) {
    MessageParser* parser = parse(nestedMultiparts(depth));
    EXPECT_EQ(text(parser->header()->subject()), "deep");
    readEverything(parser);
    if (depth == 10) {
      EXPECT_NE(parser->plainTextBodyRendering()->utf8().find("innermost"), std::string::npos);
    }
  }
}

TEST(Robustness, LargeAttachment) {
  AutoreleasePool pool;
  const size_t size = 50u * 1024 * 1024;
  std::string payload(size, '\0');
  // One byte in every 4096 is set to its chunk index (wrapping in `char`), so a dropped or shifted
  // chunk changes the content.
  for (size_t i = 0; i < size; i += 4096) payload[i] = static_cast<char>(i / 4096);
  MessageBuilder* builder = autoreleased(new MessageBuilder());
  builder->setTextBody(MCSTR("big one"));
  builder->addAttachment(Attachment::attachmentWithData(MCSTR("big.bin"), Data::dataWithStdString(payload)));
  Data* raw = builder->data();
  MessageParser* parser = MessageParser::messageParserWithData(raw);
  ASSERT_EQ(parser->attachments()->count(), 1u);
  Data* decoded = parser->attachments()->at<Attachment>(0)->data();
  EXPECT_EQ(decoded->length(), size);
  // A boolean check keeps gtest from printing two 50 MiB strings on failure.
  EXPECT_TRUE(decoded->str() == payload);
}

TEST(Robustness, ManySiblingPartsAndLongHeaders) {
  AutoreleasePool pool;
  std::string raw = "Subject: ";
  // The expected subject length of 20000 implies each encoded word yields one character and the
  // blanks between adjacent encoded words are dropped.
  for (int i = 0; i < 20000; ++i) raw += "=?UTF-8?B?5rWL?= ";
  raw += "\r\nTo: ";
  for (int i = 0; i < 5000; ++i) raw += "u" + std::to_string(i) + "@example.com, ";
  raw += "\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n";
  for (int i = 0; i < 3000; ++i) raw += "--x\r\nContent-Type: application/octet-stream; name=f" + std::to_string(i) + "\r\n\r\ndata\r\n";
  raw += "--x--\r\n";
  MessageParser* parser = parse(raw);
  EXPECT_EQ(parser->header()->subject()->length(), 20000u);
  EXPECT_EQ(parser->header()->to()->count(), 5000u);
  EXPECT_EQ(parser->attachments()->count(), 3000u);
}

// Cuts every 7 bytes from 0 upward; the full length is reached only when the size is a multiple of
// 7.
TEST(Robustness, EveryTruncationOfACorpusMessage) {
  for (const char* name : {"related.eml", "rfc2231.eml", "gbk_subject.eml", "nested_message.eml"}) {
    const std::string raw = testsupport::readFile(mailcoretest::corpusPath(name));
    for (size_t length = 0; length <= raw.size(); length += 7) {
      // The pool sits inside the loop, so each truncation's autoreleased objects are released
      // before the next.
      AutoreleasePool pool;
      readEverything(parse(raw.substr(0, length)));
    }
  }
}

TEST(Robustness, BrokenEncodings) {
  AutoreleasePool pool;
  const std::string raw =
      "Subject: =?GBK?B?\xff\xfe?= =?UTF-8?Q?=FF=FE=?= =?UTF-7?B?K2Q=?=\r\n"
      "From: =?UTF-8?B?\x80\x81?= <\xff@example.com>\r\n"
      "Content-Type: multipart/mixed; boundary=z\r\n\r\n"
      "--z\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!!====\r\n"
      "--z\r\nContent-Type: text/plain; charset=gbk\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=B2=E2=CA\r\n"
      "--z\r\nContent-Type: application/x; name*0*=bogus%ZZ; name*1*=''%\r\nContent-Transfer-Encoding: x-unknown\r\n\r\nraw\r\n";
  MessageParser* parser = parse(raw);
  readEverything(parser);
  // Whatever came out is valid UTF-8 text.
  for (const String* value : {parser->header()->subject(), parser->htmlRendering(), parser->plainTextBodyRendering()}) {
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(charset::isValidUTF8(value->utf8())) << value->utf8();
  }
  // Despite the broken neighbouring parts, decoded text from a part must still reach the plain
  // rendering.
  EXPECT_NE(parser->plainTextBodyRendering()->utf8().find("测"), std::string::npos);
}
