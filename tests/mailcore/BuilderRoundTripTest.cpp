// Messages built by MessageBuilder read back by MessageParser field for field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MailcoreTestUtil.h"

using namespace mailcore;
using mailcoretest::str;
using mailcoretest::text;

namespace {

// Serializes the builder through data() and parses the bytes, so every check compares what a
// reader sees with what was set.
MessageParser* parseBuilt(const MessageBuilder* builder) { return MessageParser::messageParserWithData(builder->data()); }

// Every boundary="..." parameter of the raw message.
std::vector<std::string> boundaries(const std::string& raw) {
  // Collects the text between each `boundary="` and the following quote; only quoted parameters
  // are found.
  std::vector<std::string> found;
  size_t pos = 0;
  while ((pos = raw.find("boundary=\"", pos)) != std::string::npos) {
    // 10 is the length of `boundary="`, so pos lands on the first character of the value.
    pos += 10;
    found.push_back(raw.substr(pos, raw.find('"', pos) - pos));
  }
  return found;
}

// The header block's lines, unfolded.
std::vector<std::string> headerLines(const std::string& raw) {
  std::vector<std::string> lines;
  // The header block ends at the first blank line; without one, substr with npos keeps the whole
  // text.
  const std::string block = raw.substr(0, raw.find("\r\n\r\n"));
  size_t pos = 0;
  // Example: for the block "A\r\n B" (size 5), the first pass takes "A" and moves pos to 3. The
  // second pass finds no CR LF, takes " B" up to size 5 and appends it, giving one line "A B". pos
  // then becomes 7 and the loop ends.
  while (pos <= block.size()) {
    size_t end = block.find("\r\n", pos);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(pos, end - pos);
    // A line that starts with a space or tab continues the previous one and keeps its leading
    // blank.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      lines.back() += line;
    } else {
      lines.push_back(line);
    }
    // The + 2 skips CR LF; on the last line end equals the size, so pos passes it and the loop
    // stops.
    pos = end + 2;
  }
  return lines;
}

std::string allBytes() {
  std::string bytes;
  // 7 is odd and so coprime with 256, so the first 256 values (0, 7, 14, …) hit every byte value
  // once, NUL, CR, LF and 0x80–0xff included.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7 % 256);
  return bytes;
}

}  // namespace

TEST(BuilderRoundTrip, HeaderFields) {
  AutoreleasePool pool;
  MessageBuilder* builder = autoreleased(new MessageBuilder());
  MessageHeader* header = builder->header();
  // The name mixes CJK text with parentheses, which would read as a comment if left unquoted in an
  // address.
  Address* sender = Address::addressWithDisplayName(str("张三 (销售部)"), str("zhangsan@example.cn"));
  header->setFrom(sender);
  header->setSender(sender);
  header->setReplyTo(Array::arrayWithObject(sender));
  // The quoted comma in "Doe, John" must not split the address, so two To entries are expected.
  header->setTo(Address::addressesWithNonEncodedRFC822String(str("李四 <lisi@example.cn>, \"Doe, John\" <john@example.com>")));
  // ';' and ',' both separate addresses here; the parsed Cc keeps the two, with carol second.
  header->setCc(Address::addressesWithNonEncodedRFC822String(str("王五 <wangwu@example.cn>;carol@example.org")));
  header->setBcc(Address::addressesWithNonEncodedRFC822String(str("hidden@example.org")));
  header->setDate(1796000000);
  // The long, mostly CJK subject forces an encoded and folded header that must still parse back to
  // the exact string.
  const std::string subject = "关于二〇二六年度第四季度销售报告的讨论与安排（请各位同事在周五之前回复）Q4 report";
  header->setSubject(str(subject));
  Array* references = Array::array();
  references->addObject(str("first@example.cn"));
  references->addObject(str("second@example.cn"));
  header->setReferences(references);
  header->setExtraHeader(str("X-P-ICAL-METHOD"), str("REQUEST"));
  header->setExtraHeader(str("X-Note"), str("中文值"));

  const std::string raw = builder->data()->str();
  // Each header line, taken with its continuation lines, must stay within 998 characters, the RFC
  // 5322 line limit.
  for (const std::string& line : headerLines(raw)) EXPECT_LE(line.size(), 998u);
  MessageHeader* parsed = parseBuilt(builder)->header();
  EXPECT_EQ(text(parsed->subject()), subject);
  EXPECT_TRUE(parsed->from()->isEqual(sender)) << text(parsed->from()->description());
  EXPECT_TRUE(parsed->sender()->isEqual(sender));
  EXPECT_TRUE(parsed->replyTo()->isEqual(Array::arrayWithObject(sender)));
  ASSERT_EQ(parsed->to()->count(), 2u);
  EXPECT_EQ(text(parsed->to()->at<Address>(0)->displayName()), "李四");
  EXPECT_EQ(text(parsed->to()->at<Address>(1)->displayName()), "Doe, John");
  ASSERT_EQ(parsed->cc()->count(), 2u);
  EXPECT_EQ(text(parsed->cc()->at<Address>(1)->mailbox()), "carol@example.org");
  ASSERT_NE(parsed->bcc(), nullptr);
  EXPECT_EQ(text(parsed->bcc()->at<Address>(0)->mailbox()), "hidden@example.org");
  EXPECT_EQ(parsed->date(), 1796000000);
  EXPECT_TRUE(parsed->references()->isEqual(references));
  // data() is called more than once, and the parsed Message-ID must match the one held by the
  // header. The ID also contains the domain of the From address.
  EXPECT_EQ(text(parsed->messageID()), text(header->messageID()));
  EXPECT_NE(text(parsed->messageID()).find("@example.cn"), std::string::npos);
  EXPECT_EQ(text(parsed->extraHeaderValueForName(str("X-P-ICAL-METHOD"))), "REQUEST");
  // The lookup by "x-note" finds the "X-Note" field, so names are matched without regard to case.
  EXPECT_EQ(text(parsed->extraHeaderValueForName(str("x-note"))), "中文值");
}

TEST(BuilderRoundTrip, TextBodyOnly) {
  AutoreleasePool pool;
  MessageBuilder* builder = autoreleased(new MessageBuilder());
  // The body has trailing blanks, a 200-character run longer than a quoted-printable line, an '='
  // sign, an empty line and no final newline, and all of it must come back unchanged.
  const std::string body = "第一行 with trailing blanks   \n" + std::string(200, 'x') + " = sign\n\nlast 行";
  builder->setTextBody(str(body));
  MessageParser* parser = parseBuilt(builder);
  EXPECT_EQ(text(parser->plainTextBodyRendering()), body);
  EXPECT_EQ(parser->attachments()->count(), 0u);
  const std::string raw = builder->data()->str();
  // The first LF must follow the first CR directly, and the loop then checks that every LF is
  // preceded by CR.
  EXPECT_EQ(raw.find("\n"), raw.find("\r\n") + 1) << "every line ends in CR LF";
  for (size_t pos = raw.find('\n'); pos != std::string::npos; pos = raw.find('\n', pos + 1)) {
    ASSERT_EQ(raw[pos - 1], '\r');
  }
}

TEST(BuilderRoundTrip, HTMLBodyWithRelatedParts) {
  AutoreleasePool pool;
  MessageBuilder* builder = autoreleased(new MessageBuilder());
  builder->setBoundaryPrefix(str("__NEW_PLIMO__"));
  // The Content-ID shares the boundary prefix, so the prefix check below must hold for boundaries
  // without being confused by the cid text.
  const std::string cid = "__NEW_PLIMO__" + String::uuidString()->utf8();
  const std::string html = "<html><body><p>图片：<img src=\"cid:" + cid + "\"></p><p>a &amp; b</p></body></html>";
  builder->setHTMLBody(str(html));
  // No MIME type is set on the image, yet image/png is expected back from the ".png" name.
  Attachment* image = Attachment::attachmentWithData(str("图.png"), Data::dataWithStdString(allBytes()));
  image->setContentID(str(cid));
  builder->addRelatedAttachment(image);

  MessageParser* parser = parseBuilt(builder);
  EXPECT_EQ(text(parser->htmlRendering()), html);
  // The plain rendering turns paragraphs into line breaks, drops the img tag and decodes &amp;.
  EXPECT_EQ(text(parser->plainTextBodyRendering()), "图片：\na & b");
  ASSERT_EQ(parser->htmlInlineAttachments()->count(), 1u);
  Attachment* inlinePart = parser->htmlInlineAttachments()->at<Attachment>(0);
  EXPECT_EQ(text(inlinePart->contentID()), cid);
  EXPECT_EQ(text(inlinePart->filename()), "图.png");
  EXPECT_EQ(text(inlinePart->mimeType()), "image/png");
  EXPECT_EQ(inlinePart->data()->str(), allBytes());
  // Related parts are reported only as inline attachments, not in attachments().
  EXPECT_EQ(parser->attachments()->count(), 0u);

  // The expected layout is multipart/alternative at the top, with multipart/related as its second
  // part, so the message has exactly two boundaries and both start with the prefix.
  auto* top = dynamic_cast<Multipart*>(parser->mainPart());
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->partType(), PartTypeMultipartAlternative);
  auto* related = dynamic_cast<Multipart*>(top->parts()->objectAtIndex(1));
  ASSERT_NE(related, nullptr);
  EXPECT_EQ(related->partType(), PartTypeMultipartRelated);
  const std::vector<std::string> marks = boundaries(builder->data()->str());
  ASSERT_EQ(marks.size(), 2u);
  for (const std::string& mark : marks) EXPECT_EQ(mark.rfind("__NEW_PLIMO__", 0), 0u) << mark;
}

TEST(BuilderRoundTrip, BoundaryPrefixWithoutAttachments) {
  AutoreleasePool pool;
  MessageBuilder* builder = autoreleased(new MessageBuilder());
  builder->setBoundaryPrefix(str("__NEW_PLIMO__"));
  // HTML alone still yields exactly one multipart boundary, and the plain rendering strips the
  // tags.
  builder->setHTMLBody(str("<p>only html</p>"));
  const std::vector<std::string> marks = boundaries(builder->data()->str());
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].rfind("__NEW_PLIMO__", 0), 0u);
  EXPECT_EQ(text(parseBuilt(builder)->plainTextBodyRendering()), "only html");
}

TEST(BuilderRoundTrip, AttachmentsAndContentTypeParameters) {
  AutoreleasePool pool;
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "季度报告.pdf", allBytes());
  // An empty file must still become an attachment whose data has length 0.
  testsupport::writeFile(dir / "empty.txt", "");

  MessageBuilder* builder = autoreleased(new MessageBuilder());
  builder->setBoundaryPrefix(str("__NEW_PLIMO__"));
  builder->setHTMLBody(str("<p>see attachments</p>"));
  builder->addAttachment(Attachment::attachmentWithContentsOfFile(str(dir / "季度报告.pdf")));
  builder->addAttachment(Attachment::attachmentWithContentsOfFile(str(dir / "empty.txt")));
  Attachment* calendar = Attachment::attachmentWithText(str("BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n"));
  calendar->setMimeType(str("text/calendar"));
  // The method parameter must reach the raw Content-Type as "method=REQUEST" and be readable again
  // from the parsed part.
  calendar->setContentTypeParameter(str("method"), str("REQUEST"));
  builder->addAttachment(calendar);
  // A file name holding quotes and a semicolon must be escaped in the filename parameter so that
  // it comes back whole.
  Attachment* named = Attachment::attachmentWithData(str("a \"quoted\" name;x.bin"), Data::dataWithStdString("z"));
  builder->addAttachment(named);

  MessageParser* parser = parseBuilt(builder);
  Array* parts = parser->attachments();
  // Attachments come back in the order they were added.
  ASSERT_EQ(parts->count(), 4u);
  EXPECT_EQ(text(parts->at<Attachment>(0)->filename()), "季度报告.pdf");
  EXPECT_EQ(text(parts->at<Attachment>(0)->mimeType()), "application/pdf");
  EXPECT_EQ(parts->at<Attachment>(0)->data()->str(), allBytes());
  EXPECT_EQ(text(parts->at<Attachment>(1)->filename()), "empty.txt");
  EXPECT_EQ(parts->at<Attachment>(1)->data()->length(), 0u);
  EXPECT_EQ(text(parts->at<Attachment>(2)->mimeType()), "text/calendar");
  EXPECT_EQ(text(parts->at<Attachment>(2)->contentTypeParameterValueForName(str("method"))), "REQUEST");
  EXPECT_EQ(text(parts->at<Attachment>(2)->decodedString()), "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(text(parts->at<Attachment>(3)->filename()), "a \"quoted\" name;x.bin");
  EXPECT_EQ(text(parser->htmlRendering()), "<p>see attachments</p>");
  EXPECT_NE(builder->data()->str().find("method=REQUEST"), std::string::npos);
  for (const std::string& mark : boundaries(builder->data()->str())) EXPECT_EQ(mark.rfind("__NEW_PLIMO__", 0), 0u);
  // A file that does not exist gives nullptr instead of an empty attachment.
  EXPECT_EQ(Attachment::attachmentWithContentsOfFile(str(dir / "missing.pdf")), nullptr);
}

TEST(BuilderRoundTrip, BuiltMessageOutlivesThePool) {
  Data* kept = nullptr;
  {
    AutoreleasePool pool;
    MessageBuilder* builder = autoreleased(new MessageBuilder());
    builder->setTextBody(str("kept"));
    // retainObject keeps the data alive past the first pool's drain; the release at the end
    // balances it.
    kept = retainObject(builder->data());
  }
  {
    AutoreleasePool pool;
    EXPECT_EQ(text(MessageParser::messageParserWithData(kept)->plainTextBodyRendering()), "kept");
  }
  kept->release();
}

TEST(BuilderRoundTrip, HeaderValuesCannotInjectFields) {
  AutoreleasePool pool;
  MessageBuilder* builder = autoreleased(new MessageBuilder());
  // Every value below carries CR LF (one uses a bare LF) followed by an X-Evil field, numbered 1
  // to 12 so that a failure shows which value leaked.
  builder->setBoundaryPrefix(str("pre\"fix\r\nX-Evil: 1"));
  MessageHeader* header = builder->header();
  header->setSubject(str("Hello\r\nBcc: victim@example.org"));
  header->setFrom(Address::addressWithDisplayName(str("Name\r\nX-Evil: 2"), str("a@example.com\r\nX-Evil: 3")));
  header->setTo(Array::arrayWithObject(Address::addressWithMailbox(str("b@example.com\nX-Evil: 4"))));
  header->setExtraHeader(str("X-Bad\r\nX-Evil"), str("5"));
  header->setExtraHeader(str("X-Good"), str("value\r\nX-Evil: 6"));
  header->setMessageID(str("id@x>\r\nX-Evil: 7"));
  Array* references = Array::arrayWithObject(str("ref@x>\r\nX-Evil: 8"));
  header->setReferences(references);
  builder->setTextBody(str("body"));
  Attachment* part = Attachment::attachmentWithData(str("f.txt\r\nX-Evil: 9"), Data::dataWithStdString("x"));
  part->setContentID(str("cid\r\nX-Evil: 10"));
  part->setContentTypeParameter(str("method"), str("REQUEST\r\nX-Evil: 11"));
  part->setMimeType(str("text/plain\r\nX-Evil: 12"));
  builder->addAttachment(part);

  const std::string raw = builder->data()->str();
  // No X-Evil may start a line. ASSERT_GE guarantees there is a character before pos to inspect.
  for (size_t pos = 0; (pos = raw.find("X-Evil", pos)) != std::string::npos; ++pos) {
    ASSERT_GE(pos, 2u);
    EXPECT_FALSE(raw[pos - 1] == '\n') << "a value started a new line at " << pos << ":\n" << raw;
  }
  MessageParser* parser = MessageParser::messageParserWithData(Data::dataWithStdString(raw));
  EXPECT_EQ(parser->header()->bcc(), nullptr);
  EXPECT_EQ(parser->header()->extraHeaderValueForName(str("X-Evil")), nullptr);
  // The CR LF in the subject became two spaces, so no Bcc field was created and bcc() is null.
  EXPECT_EQ(text(parser->header()->subject()), "Hello  Bcc: victim@example.org");
  EXPECT_EQ(text(parser->plainTextBodyRendering()), "body");
  // The attachment still comes through despite the line breaks in its name, ID, parameter and
  // type.
  EXPECT_EQ(parser->attachments()->count(), 1u);
}

TEST(Addresses, ParseAndRender) {
  AutoreleasePool pool;
  // The list holds an encoded word, a quoted encoded word, a trailing comment used as a name, a
  // group "team:" with two members closed by ';', and a bare angle address. These give six
  // entries, with the group members flattened into indexes 3 and 4.
  Array* list = Address::addressesWithRFC822String(
      str("=?GBK?B?1cXI/Q==?= <zs@example.cn>, \"=?UTF-8?B?5p2O5Zub?=\" <ls@example.cn>, plain@example.com (Plain Name), "
          "team: a@example.com, b@example.com;, <bare@example.com>"));
  ASSERT_EQ(list->count(), 6u);
  EXPECT_EQ(text(list->at<Address>(0)->displayName()), "张三");
  EXPECT_EQ(text(list->at<Address>(1)->displayName()), "李四");
  EXPECT_EQ(text(list->at<Address>(2)->displayName()), "Plain Name");
  EXPECT_EQ(text(list->at<Address>(2)->mailbox()), "plain@example.com");
  EXPECT_EQ(text(list->at<Address>(4)->mailbox()), "b@example.com");
  // A bare angle address has a null display name, not an empty one.
  EXPECT_EQ(list->at<Address>(5)->displayName(), nullptr);

  Address* single = Address::addressWithRFC822String(str("\"Zhang, San\" <zs@example.cn>"));
  EXPECT_EQ(text(single->displayName()), "Zhang, San");
  // A name containing a comma is quoted when rendered.
  EXPECT_EQ(text(single->RFC822String()), "\"Zhang, San\" <zs@example.cn>");
  Address* chinese = Address::addressWithDisplayName(str("张三"), str("zs@example.cn"));
  // A non-ASCII name renders as a UTF-8 B encoded word, while the non-encoded form keeps the raw
  // text.
  EXPECT_EQ(text(chinese->RFC822String()), "=?UTF-8?B?5byg5LiJ?= <zs@example.cn>");
  EXPECT_EQ(text(chinese->nonEncodedRFC822String()), "张三 <zs@example.cn>");
  // The ';' separator is accepted on input, but output joins with ", " and wraps a nameless
  // address in angle brackets.
  EXPECT_EQ(text(Address::RFC822StringForAddresses(
                Address::addressesWithNonEncodedRFC822String(str("张三 <zs@example.cn>; x@example.com")))),
            "=?UTF-8?B?5byg5LiJ?= <zs@example.cn>, <x@example.com>");
  // Whitespace alone gives nullptr, while separators alone give an empty array rather than null.
  EXPECT_EQ(Address::addressWithRFC822String(str("  ")), nullptr);
  EXPECT_EQ(Address::addressesWithNonEncodedRFC822String(str(",;,"))->count(), 0u);
}

TEST(HeaderDecoding, EncodedWords) {
  AutoreleasePool pool;
  // Adjacent encoded words are joined without the blanks between them, even across charsets and a
  // folded CR LF. A language suffix ("*zh") is ignored. An unterminated word and the unknown
  // encoding letter X stay literal, and an unknown charset name still decodes to the expected
  // text.
  struct Case {
    const char* raw;
    const char* decoded;
  } cases[] = {
      {"=?GBK?B?suLK1A==?= =?GBK?B?08q8/g==?=", "测试邮件"},
      {"=?GB2312?B?suLK1A==?= =?GBK?B?08q8/g==?=", "测试邮件"},
      {"=?gb2312?B?suLK1A==?=\r\n =?gb2312?B?08q8/g==?=", "测试邮件"},
      {"=?GB18030?B?suLK1A==?=", "测试"},
      {"=?big5?B?tPq41Q==?=", "測試"},
      {"=?UTF-8?B?5rWL?= =?UTF-8?B?6K+V?=", "测试"},
      {"=?UTF-8?B?5rU=?= =?UTF-8?B?i+iv?= =?UTF-8?B?lQ==?=", "测试"},
      {"=?utf-8?Q?caf=C3=A9_au_lait?=", "café au lait"},
      {"Re: =?UTF-8?B?5rWL6K+V?= done", "Re: 测试 done"},
      {"=?UTF-8?B?5rWL6K+V?= =?GBK?B?08q8/g==?=", "测试邮件"},
      {"=?UTF-8*zh?B?5rWL6K+V?=", "测试"},
      {"=?UTF-8?B?5rWL6K+V", "=?UTF-8?B?5rWL6K+V"},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?no-such-charset?B?5rWL6K+V?=", "测试"},
      {"plain ascii", "plain ascii"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(String::stringByDecodingMIMEHeaderValue(c.raw)), c.decoded) << c.raw;
  }
  // Raw 8-bit GB18030 text is read as such; UTF-8 stays.
  EXPECT_EQ(text(String::stringByDecodingMIMEHeaderValue("\xb2\xe2\xca\xd4")), "测试");
  EXPECT_EQ(text(String::stringByDecodingMIMEHeaderValue("测试")), "测试");
}
