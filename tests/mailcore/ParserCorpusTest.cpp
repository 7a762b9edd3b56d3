// What the parser returns for each message of the corpus.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "MailcoreTestUtil.h"
#include "mailcore/MCCharset.h"

using namespace mailcore;
using mailcoretest::parseCorpus;
using mailcoretest::str;
using mailcoretest::text;

namespace {

struct FileExpectation {
  std::string filename;
  std::string mimeType;
};

struct CorpusCase {
  const char* file;
  const char* subject;
  const char* fromName;
  const char* fromMailbox;
  unsigned int toCount;
  std::vector<FileExpectation> attachments;
  std::vector<FileExpectation> inlineParts;
  const char* htmlContains;
  const char* textContains;
};

std::string describe(const Array* parts) {
  std::string out;
  for (unsigned int i = 0; i < parts->count(); ++i) {
    auto* part = parts->at<AbstractPart>(i);
    out += text(part->filename()) + " (" + text(part->mimeType()) + ") ";
  }
  return out;
}

const std::vector<CorpusCase>& corpusCases() {
  static const std::vector<CorpusCase> cases = {
      {"plain.eml", "Plain hello", "Alice Example", "alice@example.com", 2, {}, {},
       "a &lt; b &amp; c<br/>你好", "Hello Bob,\na < b & c\n你好"},
      {"html.eml", "HTML 正文", "李四", "li@example.cn", 1, {}, {},
       "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\"></head><body><p>中文 HTML "
       "<b>正文</b></p></body></html>",
       "中文 HTML 正文"},
      {"alternative.eml", "Alternative", "<null>", "alice@example.com", 1, {}, {}, "<div>HTML version 你好</div>",
       "Plain version"},
      {"related.eml", "Related", "<null>", "alice@example.com", 1, {{"unused.gif", "image/gif"}},
       {{"logo.png", "image/png"}}, "<p>See <img src=\"cid:img1@example.com\"> here</p>", "See the picture"},
      {"mixed_attachments.eml", "Two files", "Alice", "alice@example.com", 1,
       {{"report.pdf", "application/pdf"}, {"notes.txt", "text/plain"}}, {}, "Files attached.", "Files attached."},
      {"gbk_subject.eml", "测试邮件", "张三", "zhangsan@example.cn", 2, {}, {}, "测试邮件正文", "测试邮件正文"},
      {"gb2312_gbk_pair.eml", "测试邮件", "<null>", "zhangsan@example.cn", 1, {}, {}, "正文", "正文"},
      {"utf8_split_words.eml", "中文测试好 tail", "<null>", "alice@example.com", 1, {}, {}, "body", "body"},
      {"big5.eml", "會議通知", "陳先生", "chen@example.tw", 1, {{"報告.doc", "application/msword"}}, {}, "請查收附件",
       "請查收附件"},
      {"gb18030_raw.eml", "原始八位主题", "王五", "wangwu@example.cn", 1,
       {{"数据.bin", "application/octet-stream"}}, {}, "正文内容", "正文内容"},
      {"utf8_raw.eml", "原始 UTF-8 主题", "赵六", "zhaoliu@example.cn", 1, {}, {}, "正文", "正文"},
      {"rfc2231.eml", "RFC 2231 names", "<null>", "alice@example.com", 1,
       {{"年度报告.pdf", "application/pdf"}, {"表格.xls", "application/vnd.ms-excel"}, {"照片.jpg", "image/jpeg"}},
       {}, "see files", "see files"},
      {"tnef.eml", "TNEF", "<null>", "outlook@example.com", 1, {{"winmail.dat", "application/ms-tnef"}}, {},
       "see winmail", "see winmail"},
      {"calendar.eml", "Invitation: Weekly", "<null>", "organizer@example.com", 1, {{"<null>", "text/calendar"}}, {},
       "<p>You are invited</p>", "You are invited"},
      {"nested_message.eml", "Fwd: original", "<null>", "alice@example.com", 1, {{"原始邮件.eml", "message/rfc822"}},
       {}, "forwarded below", "forwarded below"},
      {"missing_headers.eml", "<null>", "<null>", "<null>", 0, {}, {}, "no header fields but a body",
       "no header fields but a body"},
      {"header_only.eml", "Header only", "Alice", "alice@example.com", 1, {}, {}, "", ""},
      // Raw 8-bit GBK whose second byte is a backslash, just before a closing quote.
      {"gbk_raw_backslash.eml", "運費報告", "李誠", "licheng@example.cn", 2, {{"運費單-誠", "application/pdf"}}, {},
       "请查收运费单", "请查收运费单"},
      // Raw Big5 header text, read in the charset the text part declares.
      {"big5_raw_subject.eml", "功能測試報告", "許功", "hsu@example.tw", 1, {}, {}, "測試內容", "測試內容"},
      // Declared names keep only their last path component; one that is nothing but ".." names nothing.
      {"path_names.eml", "Names with folders", "<null>", "mallory@example.net", 1,
       {{".bashrc", "text/plain"},
        {"x", "application/octet-stream"},
        {"report.pdf", "application/pdf"},
        {"win.ini", "application/octet-stream"},
        {"<null>", "application/octet-stream"}},
       {}, "files with folders in their names", "files with folders in their names"},
      {"rfc822_bytes.eml", "Fwd: plan", "<null>", "alice@example.com", 1, {{"Q3_Q4 plan.eml", "message/rfc822"}}, {},
       "plan attached", "plan attached"},
      {"base64_unpadded.eml", "Unpadded Base64", "<null>", "alice@example.com", 1,
       {{"seven.bin", "application/octet-stream"}}, {}, "Body ends with 好!", "Body ends with 好!"},
      {"qp_soft_break_blanks.eml", "Soft breaks", "<null>", "alice@example.com", 1, {}, {},
       "one soft break, another here, café end<br/>last line", "one soft break, another here, café end\nlast line"},
      {"body_without_header.eml", "<null>", "<null>", "<null>", 0, {}, {},
       "Hello Bob, this file has no header block at all.<br/>Second line: still the body.",
       "Hello Bob, this file has no header block at all.\nSecond line: still the body.\n\nRegards"},
      {"duplicate_fields.eml", "First subject", "First Sender", "first@example.com", 1, {}, {}, "duplicated fields",
       "duplicated fields"},
      {"comma_display_name.eml", "Comma names", "Zhang, San", "zs@example.cn", 3, {}, {}, "names with commas",
       "names with commas"},
  };
  return cases;
}

// The corpus dates are in December 2026.
time_t decemberUTC(int day, int hour, int minute) {
  struct tm utc {};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  return timegm(&utc);
}

// Names the case by its file in test output.
void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.file; }

class ParserCorpus : public ::testing::TestWithParam<CorpusCase> {};

}  // namespace

TEST_P(ParserCorpus, ReturnsWhatTheMessageHolds) {
  const CorpusCase& c = GetParam();
  AutoreleasePool pool;
  MessageParser* parser = parseCorpus(c.file);
  MessageHeader* header = parser->header();
  EXPECT_EQ(text(header->subject()), c.subject);
  EXPECT_EQ(header->from() != nullptr ? text(header->from()->displayName()) : "<null>", c.fromName);
  EXPECT_EQ(header->from() != nullptr ? text(header->from()->mailbox()) : "<null>", c.fromMailbox);
  EXPECT_EQ(header->to() != nullptr ? header->to()->count() : 0u, c.toCount);

  Array* attachments = parser->attachments();
  ASSERT_EQ(attachments->count(), c.attachments.size()) << describe(attachments);
  for (unsigned int i = 0; i < attachments->count(); ++i) {
    auto* part = attachments->at<AbstractPart>(i);
    EXPECT_STREQ(part->className()->UTF8Characters(), "mailcore::Attachment");
    EXPECT_EQ(text(part->filename()), c.attachments[i].filename);
    EXPECT_EQ(text(part->mimeType()), c.attachments[i].mimeType);
  }
  Array* inlineParts = parser->htmlInlineAttachments();
  ASSERT_EQ(inlineParts->count(), c.inlineParts.size()) << describe(inlineParts);
  for (unsigned int i = 0; i < inlineParts->count(); ++i) {
    EXPECT_EQ(text(inlineParts->at<AbstractPart>(i)->filename()), c.inlineParts[i].filename);
  }
  EXPECT_NE(parser->htmlRendering()->utf8().find(c.htmlContains), std::string::npos) << parser->htmlRendering()->utf8();
  EXPECT_NE(parser->plainTextBodyRendering()->utf8().find(c.textContains), std::string::npos)
      << parser->plainTextBodyRendering()->utf8();
}

INSTANTIATE_TEST_SUITE_P(Corpus, ParserCorpus, ::testing::ValuesIn(corpusCases()),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) {
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(ParserDetails, PlainMessageHeaderFields) {
  AutoreleasePool pool;
  MessageHeader* header = parseCorpus("plain.eml")->header();
  EXPECT_EQ(text(header->messageID()), "plain-1@example.com");
  EXPECT_EQ(header->date(), decemberUTC(1, 1, 30));
  EXPECT_EQ(header->dateZoneOffset(), 8 * 3600);
  EXPECT_EQ(text(header->to()->at<Address>(1)->displayName()), "Carol, C.");
  EXPECT_EQ(text(header->cc()->at<Address>(0)->displayName()), "张三");
  EXPECT_EQ(text(header->extraHeaderValueForName(MCSTR("x-p-cuid"))), "42");
  EXPECT_EQ(text(header->extraHeaderValueForName(MCSTR("X-IBC-SecMail"))), "1");
  EXPECT_TRUE(header->allExtraHeadersNames()->containsObject(MCSTR("X-P-CUID")));
  EXPECT_FALSE(header->allExtraHeadersNames()->containsObject(MCSTR("Subject")));
}

TEST(ParserDetails, HeaderOnlyData) {
  AutoreleasePool pool;
  for (const bool viaParser : {true, false}) {
    Data* data = Data::dataWithStdString(testsupport::readFile(mailcoretest::corpusPath("header_only.eml")));
    MessageHeader* header = viaParser ? MessageParser::messageParserWithData(data)->header() : MessageHeader::headerWithData(data);
    EXPECT_EQ(text(header->sender()->displayName()), "Secretary");
    EXPECT_EQ(text(header->replyTo()->at<Address>(0)->mailbox()), "replies@example.com");
    EXPECT_EQ(text(header->bcc()->at<Address>(0)->mailbox()), "hidden@example.org");
    ASSERT_EQ(header->references()->count(), 2u);
    EXPECT_EQ(text(header->references()->at<String>(1)), "b@x");
    EXPECT_EQ(text(header->inReplyTo()->at<String>(0)), "b@x");
    EXPECT_EQ(header->dateZoneOffset(), 9 * 3600);
    for (const char* name : {"Seen", "Flagged", "Size"}) {
      EXPECT_TRUE(header->allExtraHeadersNames()->containsObject(str(name))) << name;
    }
    EXPECT_EQ(text(header->extraHeaderValueForName(MCSTR("size"))), "2048");
  }
}

TEST(ParserDetails, AttachmentDataIsDecoded) {
  AutoreleasePool pool;
  MessageParser* parser = parseCorpus("related.eml");
  Data* png = parser->htmlInlineAttachments()->at<Attachment>(0)->data();
  ASSERT_GE(png->length(), 8u);
  EXPECT_EQ(std::string(png->bytes(), 4), "\x89PNG");
  EXPECT_EQ(png->length(), 72u);
  EXPECT_EQ(text(parser->htmlInlineAttachments()->at<Attachment>(0)->contentID()), "img1@example.com");

  Attachment* pdf = parseCorpus("mixed_attachments.eml")->attachments()->at<Attachment>(0);
  EXPECT_EQ(pdf->data()->length(), 9u + 1024u);
  Attachment* calendar = parseCorpus("calendar.eml")->attachments()->at<Attachment>(0);
  EXPECT_EQ(text(calendar->contentTypeParameterValueForName(MCSTR("method"))), "REQUEST");
  EXPECT_NE(calendar->decodedString()->utf8().find("UID:meet-1"), std::string::npos);
  Attachment* inner = parseCorpus("nested_message.eml")->attachments()->at<Attachment>(0);
  EXPECT_NE(inner->data()->str().find("inner body"), std::string::npos);
}

TEST(ParserDetails, BrokenMimeKeepsWhatCanBeRead) {
  AutoreleasePool pool;
  MessageParser* parser = parseCorpus("broken_mime.eml");
  MessageHeader* header = parser->header();
  EXPECT_LE(header->date(), 0);
  ASSERT_NE(header->to(), nullptr);
  ASSERT_EQ(header->to()->count(), 1u);
  EXPECT_EQ(text(header->to()->at<Address>(0)->mailbox()), "bob@example.org");
  EXPECT_NE(text(header->subject()).find("ok"), std::string::npos);
  EXPECT_NE(parser->plainTextBodyRendering()->utf8().find("broken"), std::string::npos);
  ASSERT_EQ(parser->attachments()->count(), 1u);
  Attachment* cut = parser->attachments()->at<Attachment>(0);
  EXPECT_EQ(text(cut->filename()), "cut.bin");
  ASSERT_GE(cut->data()->length(), 9u);
  EXPECT_EQ(cut->data()->bytes()[8], '\x08');
}

TEST(ParserDetails, EmptyAndGarbageInput) {
  AutoreleasePool pool;
  const std::string inputs[] = {"", "\r\n", "garbage without structure", std::string("\0\0\0", 3),
                                "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n--x\r\n--x--",
                                "Subject: =?UTF-8?B?", "From: <<<@@@>>>\r\nTo: \"unterminated\r\n\r\n"};
  for (const std::string& input : inputs) {
    MessageParser* parser = MessageParser::messageParserWithData(Data::dataWithStdString(input));
    ASSERT_NE(parser, nullptr);
    parser->htmlRendering();
    parser->plainTextBodyRendering();
    for (unsigned int i = 0; i < parser->attachments()->count(); ++i) parser->attachments()->at<Attachment>(i)->data();
  }
}

TEST(ParserDetails, FirstOfDuplicateFieldsWins) {
  AutoreleasePool pool;
  MessageHeader* header = parseCorpus("duplicate_fields.eml")->header();
  EXPECT_EQ(text(header->messageID()), "first@example.com");
  EXPECT_EQ(header->date(), decemberUTC(9, 8, 0));
  ASSERT_EQ(header->to()->count(), 1u);
  EXPECT_EQ(text(header->to()->at<Address>(0)->mailbox()), "one@example.org");
}

TEST(ParserDetails, UnquotedNamesWithCommasKeepTheirAddresses) {
  AutoreleasePool pool;
  Array* to = parseCorpus("comma_display_name.eml")->header()->to();
  ASSERT_EQ(to->count(), 3u);
  const std::pair<const char*, const char*> expected[] = {
      {"Li, Si", "ls@example.cn"}, {"<null>", "bob@example.org"}, {"Wang, Wu, Jr.", "ww@example.cn"}};
  for (unsigned int i = 0; i < 3; ++i) {
    EXPECT_EQ(text(to->at<Address>(i)->displayName()), expected[i].first);
    EXPECT_EQ(text(to->at<Address>(i)->mailbox()), expected[i].second);
  }
}

TEST(ParserDetails, RawLegacyHeaderTextIsReadBeforeItsStructure) {
  AutoreleasePool pool;
  MessageHeader* header = parseCorpus("gbk_raw_backslash.eml")->header();
  ASSERT_EQ(header->to()->count(), 2u);
  EXPECT_EQ(text(header->to()->at<Address>(0)->displayName()), "王錦");
  EXPECT_EQ(text(header->to()->at<Address>(0)->mailbox()), "wangjin@example.cn");
  // The disposition's parameters after the quoted name are still read.
  Attachment* part = parseCorpus("gbk_raw_backslash.eml")->attachments()->at<Attachment>(0);
  EXPECT_EQ(part->data()->str(), "pdf");
}

TEST(ParserDetails, AttachedMessageKeepsItsBytes) {
  AutoreleasePool pool;
  Attachment* inner = parseCorpus("rfc822_bytes.eml")->attachments()->at<Attachment>(0);
  EXPECT_EQ(inner->data()->str(),
            "From: carol@example.org\r\nSubject: Q3/Q4 plan\r\nContent-Type: text/plain\r\n\r\n"
            "inner line one\r\ninner line two");
  // Line feeds alone stay so too, and an attached message sent in Base64 is handed out decoded.
  const std::string lineFeeds = "Subject: lf\n\nbody\n";
  // (The line break before a boundary belongs to the boundary; inside Base64 it is content.)
  const std::pair<std::string, std::string> forms[] = {
      {"Content-Transfer-Encoding: 8bit\n\n" + lineFeeds, lineFeeds.substr(0, lineFeeds.size() - 1)},
      {"Content-Transfer-Encoding: base64\n\n" + charset::encodeBase64(lineFeeds, 76) + "\n", lineFeeds}};
  for (const auto& form : forms) {
    const std::string raw = "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\ntext\n"
                            "--m\nContent-Type: message/rfc822\n" + form.first + "--m--\n";
    Attachment* attached = MessageParser::messageParserWithData(Data::dataWithStdString(raw))->attachments()->at<Attachment>(0);
    EXPECT_EQ(text(attached->filename()), "lf.eml") << form.first;
    EXPECT_EQ(attached->data()->str(), form.second) << form.first;
  }
}

TEST(ParserDetails, TransferEncodingsAreDecodedToTheLastByte) {
  AutoreleasePool pool;
  MessageParser* parser = parseCorpus("base64_unpadded.eml");
  EXPECT_EQ(parser->attachments()->at<Attachment>(0)->data()->str(), "seven!?");
  EXPECT_EQ(parser->plainTextBodyRendering()->utf8(), "Body ends with 好!");
  EXPECT_EQ(parseCorpus("qp_soft_break_blanks.eml")->plainTextBodyRendering()->utf8(),
            "one soft break, another here, café end\nlast line\n");
}
