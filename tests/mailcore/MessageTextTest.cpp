// The text rules under the parser: transfer decodings, raw header text, file names, address lists.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "MailcoreTestUtil.h"
#include "mailcore/MCCharset.h"
#include "mailcore/MCMIMEText.h"

using namespace mailcore;
using mailcoretest::str;
using mailcoretest::text;

TEST(MessageText, QuotedPrintable) {
  const std::pair<const char*, const char*> cases[] = {
      {"soft =\r\nbreak", "soft break"},
      {"soft =  \r\nbreak", "soft break"},
      {"soft =\t \nbreak", "soft break"},
      {"blanks at the end   \r\nnext", "blanks at the end\r\nnext"},
      {"caf=C3=A9 =3D =3d", "café = ="},
      {"not an escape: =ZZ, =4", "not an escape: =ZZ, =4"},
      {"last line ends soft=", "last line ends soft"},
      {"=\r\n=\r\n", ""},
      {"kept=20\r\n", "kept \r\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(charset::decodeQuotedPrintable(c.first), c.second) << c.first;
}

TEST(MessageText, Base64DecodesTheLastIncompleteGroup) {
  const std::pair<const char*, const char*> cases[] = {
      {"c2V2ZW4hPw==", "seven!?"}, {"c2V2ZW4hPw", "seven!?"}, {"c2V2ZW4hP", "seven!"},
      {"c2V2\r\nZW4h", "seven!"},  {"YQ==YQ", "aa"},          {"Y", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(charset::decodeBase64(c.first), c.second) << c.first;
}

TEST(MessageText, RawHeaderTextPrefersTheDeclaredLegacyCharset) {
  const std::string big5 = "\xa5\\\xaf\xe0";  // 功能: the first character's second byte is a backslash
  EXPECT_EQ(charset::rawHeaderToUTF8(big5, "big5"), "功能");
  EXPECT_EQ(charset::rawHeaderToUTF8(big5, " \"Big5\""), "功能");
  // Declared charsets that raw 8-bit text cannot be in fall back to GB18030.
  const std::string gbk = "\xb2\xe2\xca\xd4";
  for (const char* declared : {"", "utf-8", "us-ascii", "\"US-ASCII\"", "utf-16", "no-such-charset", "gbk"}) {
    EXPECT_EQ(charset::rawHeaderToUTF8(gbk, declared), "测试") << declared;
  }
  // Bytes that are not valid in the declared charset are not read in it.
  EXPECT_EQ(charset::rawHeaderToUTF8("\x81\x30\x81\x30", "big5"), charset::rawHeaderToUTF8("\x81\x30\x81\x30"));
  EXPECT_EQ(charset::rawHeaderToUTF8("已是 UTF-8", "big5"), "已是 UTF-8");
}

TEST(MessageText, FileNamesKeepOnlyTheirLastPathComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"../../.bashrc", ".bashrc"},
      {"/etc/cron.d/x", "x"},
      {"C:\\Users\\a\\report.pdf", "report.pdf"},
      {"..\\..\\win.ini", "win.ini"},
      {"report.pdf", "report.pdf"},
      {" 报告 2026.pdf ", "报告 2026.pdf"},
      {"..", ""},
      {"a/..", ""},
      {"folder/", ""},
      {".", ""},
      {"...", "..."},
      {"two\r\nlines.txt", "two  lines.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime::lastPathComponent(c.first), c.second) << c.first;
}

TEST(MessageText, UnquotedDisplayNamesWithCommas) {
  AutoreleasePool pool;
  struct Case {
    const char* list;
    std::vector<std::pair<const char*, const char*>> addresses;  // name, mailbox
  };
  const Case cases[] = {
      {"Zhang, San <zs@example.cn>", {{"Zhang, San", "zs@example.cn"}}},
      {"a@example.org, Li, Si <ls@example.cn>", {{"<null>", "a@example.org"}, {"Li, Si", "ls@example.cn"}}},
      {"Wang, Wu, Jr. <ww@example.cn>, b@example.org",
       {{"Wang, Wu, Jr.", "ww@example.cn"}, {"<null>", "b@example.org"}}},
      {"team: Zhang, San <zs@example.cn>;", {{"Zhang, San", "zs@example.cn"}}},
      // Without a following "<box>" bare words stay local mailboxes; ';' separates entries for good.
      {"root, admin", {{"<null>", "root"}, {"<null>", "admin"}}},
      {"root; San <zs@example.cn>", {{"<null>", "root"}, {"San", "zs@example.cn"}}},
      {"root, b@example.org", {{"<null>", "root"}, {"<null>", "b@example.org"}}},
  };
  for (const Case& c : cases) {
    Array* list = Address::addressesWithRFC822String(str(c.list));
    ASSERT_EQ(list->count(), c.addresses.size()) << c.list;
    for (unsigned int i = 0; i < list->count(); ++i) {
      EXPECT_EQ(text(list->at<Address>(i)->displayName()), c.addresses[i].first) << c.list;
      EXPECT_EQ(text(list->at<Address>(i)->mailbox()), c.addresses[i].second) << c.list;
    }
  }
}

TEST(MessageText, FirstOfDuplicateFieldsWinsInHeaderOnlyData) {
  AutoreleasePool pool;
  MessageHeader* header = MessageHeader::headerWithData(Data::dataWithStdString(
      "Subject: one\r\nCc: a@example.org\r\nSubject: two\r\nCc: b@example.org\r\nX-Tag: 1\r\nx-tag: 2\r\n\r\n"));
  EXPECT_EQ(text(header->subject()), "one");
  EXPECT_EQ(text(header->cc()->at<Address>(0)->mailbox()), "a@example.org");
  EXPECT_EQ(text(header->extraHeaderValueForName(str("X-Tag"))), "1");
}

TEST(MessageText, DataWithoutHeaderBlockIsAllBody) {
  AutoreleasePool pool;
  const std::pair<const char*, const char*> cases[] = {
      {"just text", "just text"},
      {" indented first line\r\nSubject: not a field\r\n", " indented first line\nSubject: not a field\n"},
      {"Dear Bob:\r\nhello\r\n", "Dear Bob:\nhello\n"},
  };
  for (const auto& c : cases) {
    MessageParser* parser = MessageParser::messageParserWithData(Data::dataWithStdString(c.first));
    EXPECT_EQ(parser->header()->subject(), nullptr) << c.first;
    EXPECT_EQ(text(parser->plainTextBodyRendering()), c.second) << c.first;
  }
  // A field name with blanks before its colon is still a header.
  MessageParser* spaced = MessageParser::messageParserWithData(Data::dataWithStdString("Subject : x\r\n\r\nbody"));
  EXPECT_EQ(text(spaced->header()->subject()), "x");
}
