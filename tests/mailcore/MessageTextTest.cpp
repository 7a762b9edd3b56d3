// The text rules under the parser: transfer decodings, raw header text, file names, address lists.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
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

// The decoder against a plain bit accumulator over random text: digits of the alphabet, padding,
// line breaks, blanks and any other byte, in runs long and short. Padding ends a group (its left-over
// bits are dropped); everything outside the alphabet is skipped.
std::string base64Reference(const std::string& text) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0, count = 0;
  for (char c : text) {
    if (c == '=') {
      bits = count = 0;
      continue;
    }
    const char* found = c != '\0' ? std::strchr(kAlphabet, c) : nullptr;
    if (found == nullptr) continue;
    bits = (bits << 6 | static_cast<unsigned>(found - kAlphabet)) & 0xffffff;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xff);
    }
  }
  return out;
}

TEST(MessageText, Base64AgreesWithABitAccumulatorOnRandomText) {
  std::mt19937 random(1234);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int round = 0; round < 3000; ++round) {
    const int noise = static_cast<int>(random() % 4);  // 0: clean lines of 76, up to 3: every kind of byte
    const size_t length = round % 50 == 0 ? random() % 100000 : random() % 200;
    std::string text;
    for (size_t i = 0; i < length; ++i) {
      const unsigned pick = random() % 1000;
      if (noise > 0 && pick < 10u * static_cast<unsigned>(noise)) {
        text += "= \r\n\t"[random() % 5];
      } else if (noise > 1 && pick < 30u * static_cast<unsigned>(noise)) {
        text += static_cast<char>(random() % 256);
      } else {
        text += alphabet[random() % 64];
      }
      if (noise == 0 && i % 76 == 75) text += "\r\n";
    }
    ASSERT_EQ(charset::decodeBase64(text), base64Reference(text)) << "round " << round << ", noise " << noise;
  }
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
