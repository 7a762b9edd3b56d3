// A received header into a mail record, the raw-text fall-back, the date reader and the read
// receipt, as tables of cases. Time zone UTC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "mailcore/MCAddress.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "runtime/CryptUtil.h"
#include "runtime/Logger.h"
#include "store/CMail.h"
#include "store/MailDates.h"
#include "support/TestSupport.h"

namespace {

// SetUp sets TZ to UTC, so every date conversion below gives the same text on any machine.
class MailHeaderMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // The appended CRLF ends the header block for the header parser. The mapping writes into a fresh
  // record. veriCode, when given, receives the X-IBC-VeriCode value.
  MailRecord map(const std::string& headerText, std::string* veriCode = nullptr) {
    mailcore::AutoreleasePool pool;
    mailcore::MessageHeader* header =
        mailcore::MessageHeader::headerWithData(mailcore::Data::dataWithStdString(headerText + "\r\n"));
    MailRecord record;
    mail_.MessageHeader2EmailInfo(header, record, veriCode);
    return record;
  }

  // This runs the raw-text fall-back on a whole parsed message instead of the header mapping.
  static MailRecord patch(const std::string& raw) {
    mailcore::AutoreleasePool pool;
    mailcore::MessageParser* parser =
        mailcore::MessageParser::messageParserWithData(mailcore::Data::dataWithStdString(raw));
    MailRecord record;
    CMail::parsePatch(parser, record);
    return record;
  }

  // The mail has id 0 and an empty folder pointer. The mapping and the receipt tests need no
  // folder.
  CMail mail_{0, std::weak_ptr<CFolder>()};
};

// Header names and values are matched without regard to case. "encrypted" in X-IBC-SecMail sets
// encrypted to 1, and "signed" sets issigned. An X-IBC-ENC-TYPE value holding "part-detached
// encryption" adds 2, so both together give 3. "whole message" and other header names give 0.
TEST_F(MailHeaderMappingTest, SecurityHeaders) {
  struct Case {
    std::string header;
    int encrypted;
    int issigned;
  };
  const Case cases[] = {
      {"X-IBC-SecMail: SiGnEd", 0, 1},
      {"X-IBC-SecMail: Encrypted", 1, 0},
      {"X-IBC-SecMail: encrypted and signed\r\nX-IBC-ENC-TYPE: Part-detached Encryption", 3, 1},
      {"x-ibc-secmail: encrypted", 1, 0},
      {"X-IBC-ENC-TYPE: part-DETACHED encryption v2", 2, 0},
      {"X-IBC-ENC-TYPE: whole message", 0, 0},
      {"X-Other: encrypted signed", 0, 0},
  };
  for (const Case& c : cases) {
    const MailRecord r = map("From: a@example.test\r\n" + c.header);
    EXPECT_EQ(r.encrypted, c.encrypted) << c.header;
    EXPECT_EQ(r.issigned, c.issigned) << c.header;
  }
}

// Encoded words are decoded from both UTF-8 and GBK. A bare address becomes "<addr>", several To
// addresses are joined with ", ", and an absent field gives "".
TEST_F(MailHeaderMappingTest, AddressesAndTheFromRule) {
  struct Case {
    std::string header;
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {"From: =?UTF-8?B?5byg5LiJ?= <zhang@example.test>\r\nTo: b@example.test, =?GBK?B?suLK1A==?= <c@example.test>",
       "张三 <zhang@example.test>", "<b@example.test>, 测试 <c@example.test>"},
      {"From: plain@example.test", "<plain@example.test>", ""},
      {"To: only@example.test", "", "<only@example.test>"},
  };
  for (const Case& c : cases) {
    const MailRecord r = map(c.header);
    EXPECT_EQ(r.from, c.from) << c.header;
    EXPECT_EQ(r.to, c.to) << c.header;
  }
}

TEST_F(MailHeaderMappingTest, DatesFlagsAndTheProgramsOwnFields) {
  const std::time_t now = std::time(nullptr);
  std::string veriCode;
  // One header carries the program's own fields together with the Seen, Flagged and Size lines.
  MailRecord r = map(
      "From: a@example.test\r\nDate: Tue, 14 Mar 2023 09:26:53 +0800\r\nSubject: hello\r\nMessage-ID: <m1@x>\r\n"
      "X-Priority: 3\r\nX-P-CUID: PLIMO_1\r\nDisposition-Notification-To: a@example.test\r\nX-IBC-VeriCode: 123456\r\n"
      "Seen: 1\r\nFlagged: 1\r\nSize: 2048",
      &veriCode);
  // 09:26:53 at +0800 is 01:26:53 UTC on the same day.
  EXPECT_EQ(r.date, "2023-03-14 01:26:53");
  EXPECT_EQ(r.subject, "hello");
  EXPECT_EQ(r.message_id, "m1@x");
  EXPECT_EQ(r.priority, 3);
  EXPECT_EQ(r.cuid, "PLIMO_1");
  EXPECT_EQ(r.receipt_wanted, 1);
  EXPECT_EQ(veriCode, "123456");
  // Seen and Flagged set their flag bits, and isread and istop follow those bits.
  EXPECT_EQ(r.flag, kMailFlagSeen | kMailFlagFlagged);
  EXPECT_EQ(r.isread, 1);
  EXPECT_EQ(r.istop, 1);
  EXPECT_EQ(r.size, 2048);
  EXPECT_EQ(r.done, kMailHeaderOnly);
  EXPECT_EQ(r.receipt_done, 0);
  // "YYYY-MM-DD HH:MM:SS" text sorts in time order, so a string comparison checks that create_date
  // is no earlier than now.
  EXPECT_GE(r.create_date, mail_dates::timeToString(now));

  // A date in the future is the moment of mapping; none gives the empty text.
  char tomorrow[64];
  // 86400 seconds is one day ahead.
  const std::time_t later = now + 86400;
  std::tm utc{};
  gmtime_r(&later, &utc);
  std::strftime(tomorrow, sizeof tomorrow, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  r = map(std::string("From: a@example.test\r\nDate: ") + tomorrow);
  // The future date is replaced by the time of mapping, which lies between now and one day later.
  EXPECT_GE(r.date, mail_dates::timeToString(now));
  EXPECT_LT(r.date, mail_dates::timeToString(later));
  // With no Date field the date stays empty instead of taking the current time.
  EXPECT_EQ(map("From: a@example.test").date, "");
}

// Mapping again over a used record resets done and receipt_done and stamps a new create_date. The
// flag keeps its spam bit and gains Seen. The decrypted view, signer text and decrypt-account text
// are all cleared.
TEST_F(MailHeaderMappingTest, MappingAgainResetsStateStampsAndTheDecryptedView) {
  mailcore::AutoreleasePool pool;
  mailcore::MessageHeader* header = mailcore::MessageHeader::headerWithData(
      mailcore::Data::dataWithStdString("From: a@example.test\r\nSeen: 1\r\n\r\n"));
  MailRecord r;
  r.done = kMailFileStored;
  r.receipt_done = 1;
  r.flag = kMailFlagSpam;
  r.create_date = "2000-01-01 00:00:00";
  r.keptBody = "stored body";
  r.decrypted = true;
  r.signerText = "signer";
  r.decryptAccountText = "someone";
  mail_.MessageHeader2EmailInfo(header, r);
  EXPECT_EQ(r.done, kMailHeaderOnly);
  EXPECT_EQ(r.receipt_done, 0);
  EXPECT_NE(r.create_date, "2000-01-01 00:00:00");
  EXPECT_EQ(r.flag, kMailFlagSpam | kMailFlagSeen);
  EXPECT_TRUE(r.keptBody.empty());
  EXPECT_FALSE(r.decrypted);
  EXPECT_TRUE(r.signerText.empty());
  EXPECT_TRUE(r.decryptAccountText.empty());
}

TEST_F(MailHeaderMappingTest, RawTextFallBack) {
  // "a测" as a padded word: the first "=?=" is the last padding character with the word's end, so
  // the decoded text misses that character, as the historical decoder did.
  const std::string padded = "YeW1iw==";
  struct Case {
    std::string raw;
    std::string from, to, date;
  };
  // The raw reader keeps From and To verbatim, leaving the first case's encoded word undecoded. It
  // keeps the Date's clock time with no zone shift, so 09:26:53 stays 09:26:53, unlike map().
  // "To:" without a space is still found, and a date can come from the text after ';' in a
  // Received line.
  const Case cases[] = {
      {"X: 1\r\nFrom: Someone <s@x>\r\nTo: =?utf-8?B?5rWL6K+V?= <t@x>\r\nDate: Tue, 14 Mar 2023 09:26:53 +0800\r\n"
       "Subject: s\r\n\r\nbody",
       "Someone <s@x>", "=?utf-8?B?5rWL6K+V?= <t@x>", "2023-03-14 09:26:53"},
      {"X: 1\r\nTo: =?utf-8?B?" + padded + "?= <t@x>\r\nSubject: s\r\n\r\nbody", "",
       CryptUtil::base64DecodeString("YeW1iw=") + " <t@x>", ""},
      {"X: 1\r\nTo:t@x\r\nReceived: by host id ; Wed, 01 Feb 2023 10:11:12\r\n\r\nb", "", "t@x", "2023-02-01 10:11:12"},
  };
  for (const Case& c : cases) {
    // The clock is read per case: a message with no date gets the time of patching, which is no
    // earlier than this.
    const std::time_t before = std::time(nullptr);
    const MailRecord r = patch(c.raw);
    EXPECT_EQ(r.from, c.from) << c.raw;
    EXPECT_EQ(r.to, c.to) << c.raw;
    if (c.date.empty()) {
      EXPECT_GE(r.date, mail_dates::timeToString(before)) << c.raw;
    } else {
      EXPECT_EQ(r.date, c.date) << c.raw;
    }
  }
}

// The log lines written while `action` runs that hold `marker`.
template <class Action>
std::vector<std::string> newLogLines(const std::string& marker, Action action) {
  // Only the part of the log written during the action is searched, from the file's size
  // beforehand to its size afterwards.
  const std::string& path = Logger::getInstance()->filePath();
  const std::size_t before = testsupport::readFile(path).size();
  action();
  const std::string text = testsupport::readFile(path);
  std::vector<std::string> lines;
  // If the file is shorter afterwards, the scan starts at its end and finds no lines.
  std::size_t at = std::min(before, text.size());
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline is still taken up to the end of the text.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find(marker) != std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// No logged line may contain any of this body text.
const std::string kPrivateBody = "Body line one of a private text\r\nBody line two\r\n";

// The one line `marker` ("parse header Date error") logged while the raw text is patched shows
// `shown` and nothing of the message's other fields or its body.
void expectLoggedAlone(const std::string& marker, const std::string& raw, const std::string& shown,
                       const std::vector<const char*>& unwanted) {
  // Exactly one matching line must appear. The comparison covers the text from the marker up to
  // the logger's last tab-and-'<' note, or up to the line's end if that note is absent.
  const std::vector<std::string> lines = newLogLines(marker, [&] {
    mailcore::AutoreleasePool pool;
    MailRecord record;
    CMail::parsePatch(mailcore::MessageParser::messageParserWithData(mailcore::Data::dataWithStdString(raw)),
                      record);
  });
  ASSERT_EQ(lines.size(), 1u) << raw;
  const std::string& line = lines.front();
  const std::size_t at = line.find(marker);
  const std::size_t where = line.rfind("\t<");  // the logger's note of the function
  EXPECT_EQ(line.substr(at, where == std::string::npos ? std::string::npos : where - at), shown) << line;
  // Each unwanted word stands for a part of the message other than the unreadable field.
  for (const char* word : unwanted) EXPECT_EQ(line.find(word), std::string::npos) << word << " in " << line;
}

TEST_F(MailHeaderMappingTest, AnUnreadableDateIsLoggedWithoutTheMessage) {
  const std::string head = "From: a@x\r\nTo: b@x\r\nSubject: private subject\r\n";
  struct Case {
    std::string dateLines;
    std::string shown;  // what the line shows after the message text
  };
  // A missing field is logged as "no Date field", and an unreadable value is quoted. The header
  // name is matched in any case, and leading blanks are dropped. Values over 64 bytes are cut at
  // 64 and followed by "...".
  const Case cases[] = {
      {"", "parse header Date error: no Date field"},
      {"Date: not a date at all\r\n", "parse header Date error: \"not a date at all\""},
      {"Date: " + std::string(300, 'z') + "\r\n", "parse header Date error: \"" + std::string(64, 'z') + "...\""},
      {"DATE:   \xe6\xb5\x8b\r\n", "parse header Date error: \"\xe6\xb5\x8b\""},
      // A UTF-8 character across the cut is left out whole.
      {"Date: " + std::string(63, 'y') + "\xe6\xb5\x8b tail\r\n",
       "parse header Date error: \"" + std::string(63, 'y') + "...\""},
  };
  for (const Case& c : cases) {
    expectLoggedAlone("parse header Date error", head + c.dateLines + "\r\n" + kPrivateBody, c.shown,
                      {"Body line", "private", "From:", "Subject"});
  }
}

// The raw reader finds From and To only as "From: " and "To: " (or "To:") at a line's start; what
// it misses is logged as the Date field is: the field of the header block, whatever its case.
TEST_F(MailHeaderMappingTest, AnUnreadableFromOrToIsLoggedWithoutTheMessage) {
  const std::string date = "Date: Tue, 14 Mar 2023 09:26:53 +0800\r\n";
  const std::string subject = "Subject: private subject\r\n";
  struct Case {
    const char* marker;
    std::string head;  // the header block without its empty line
    std::string shown;
  };
  // "FROM:" and "TO:", which the raw reader misses, are logged with their values, and absent
  // fields give "no From field" or "no To field". In "from:\tEve\x01<e@x>" the leading tab is
  // dropped and the control byte shows as a space, which gives "Eve <e@x>". Seventy 'y' bytes are
  // cut to 64.
  const Case cases[] = {
      {"parse header From error", "X: 1\r\nTo: b@x\r\n" + date + subject, "parse header From error: no From field"},
      {"parse header From error", "X: 1\r\nFROM:Mallory <m@x>\r\nTo: b@x\r\n" + subject,
       "parse header From error: \"Mallory <m@x>\""},
      {"parse header From error", "FROM:" + std::string(300, 'z') + "\r\nTo: b@x\r\n" + subject,
       "parse header From error: \"" + std::string(64, 'z') + "...\""},
      {"parse header From error", "X: 1\r\n" + subject + "from:\tEve\x01<e@x>\r\nTo: b@x\r\n",
       "parse header From error: \"Eve <e@x>\""},
      {"parse header To error", "X: 1\r\nFrom: a@x\r\n" + date + subject, "parse header To error: no To field"},
      {"parse header To error", "X: 1\r\nFrom: a@x\r\nTO: Bob <b@x>\r\n" + subject,
       "parse header To error: \"Bob <b@x>\""},
      {"parse header To error", "X: 1\r\nFrom: a@x\r\n" + subject + "to:" + std::string(70, 'y') + "\r\n",
       "parse header To error: \"" + std::string(64, 'y') + "...\""},
  };
  for (const Case& c : cases) {
    expectLoggedAlone(c.marker, c.head + "\r\n" + kPrivateBody, c.shown, {"Body line", "private", "Subject", "Date:"});
  }
}

// tm_year counts from 1900, so 123 is 2023, and tm_mon counts from 0, so 2 is March. A two-digit
// year under %D or %x reads 68 as 2068 (168) and 69 as 1969 (69). "19 05" under "%C %y" gives 1905
// (5). rest is the unparsed tail.
TEST(MailDatesTest, StrptimeTable) {
  struct Case {
    const char* text;
    const char* format;
    bool ok;
    int year, mon, mday, hour, min, sec;
    const char* rest;
  };
  // 7 PM under %r gives hour 19, and 12 am gives hour 0. A blank in the format matches zero or
  // more blanks, so "1020" and "10 \t 20" both read under "%H %M".
  const Case cases[] = {
      {"Tue, 14 Mar 2023 09:26:53 +0800", "%a, %d %b %Y %H:%M:%S", true, 123, 2, 14, 9, 26, 53, " +0800"},
      {"tuesday, 14 MARCH 2023 09:26:53", "%A, %d %B %Y %T", true, 123, 2, 14, 9, 26, 53, ""},
      {"03/05/68", "%D", true, 168, 2, 5, 0, 0, 0, ""},
      {"03/05/69", "%x", true, 69, 2, 5, 0, 0, 0, ""},
      {"19 05", "%C %y", true, 5, 0, 0, 0, 0, 0, ""},
      {"07:08:09 PM", "%r", true, 0, 0, 0, 19, 8, 9, ""},
      {"12:30 am", "%I:%M %p", true, 0, 0, 0, 0, 30, 0, ""},
      {"1020", "%H %M", true, 0, 0, 0, 10, 20, 0, ""},
      {"10 \t 20", "%H %M", true, 0, 0, 0, 10, 20, 0, ""},
      {"03/05/23 11:12:13", "%c", true, 123, 2, 5, 11, 12, 13, ""},
      {"10%", "%H%%", true, 0, 0, 0, 10, 0, 0, ""},
      {"32 Mar", "%d %b", false, 0, 0, 0, 0, 0, 0, nullptr},
      {"Foo, 1", "%a, %d", false, 0, 0, 0, 0, 0, 0, nullptr},
      {"10-20", "%H:%M", false, 0, 0, 0, 0, 0, 0, nullptr},
      {"10", "%Q", false, 0, 0, 0, 0, 0, 0, nullptr},
      {"x", "%d", false, 0, 0, 0, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    std::tm tm{};
    const char* end = mail_dates::strptime(c.text, c.format, &tm);
    ASSERT_EQ(end != nullptr, c.ok) << c.text << " / " << c.format;
    if (!c.ok) continue;
    EXPECT_STREQ(end, c.rest) << c.text;
    EXPECT_EQ(tm.tm_year, c.year) << c.text;
    EXPECT_EQ(tm.tm_mon, c.mon) << c.text;
    EXPECT_EQ(tm.tm_mday, c.mday) << c.text;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.text;
    EXPECT_EQ(tm.tm_min, c.min) << c.text;
    EXPECT_EQ(tm.tm_sec, c.sec) << c.text;
  }
}

// At most as many digits are read as the highest value has: with a high of 59, "123" gives 12
// after two digits, and with 9999, "99999" stops after four. A value below the low bound fails
// after one digit, and text with no digit fails without moving the cursor.
TEST(MailDatesTest, NumberReaderStopsAtTheWidthOfItsHighestValue) {
  struct Case {
    const char* text;
    int low, high;
    bool ok;
    int value;
    std::size_t used;
  };
  const Case cases[] = {{"123", 0, 59, true, 12, 2}, {"7x", 0, 59, true, 7, 1}, {"07", 1, 12, true, 7, 2},
                        {"0", 1, 31, false, 0, 1},   {"x", 0, 9, false, 0, 0},  {"99999", 0, 9999, true, 9999, 4}};
  for (const Case& c : cases) {
    const char* cursor = c.text;
    int value = -1;
    EXPECT_EQ(mail_dates::strptimeNumber(&cursor, &value, c.low, c.high), c.ok) << c.text;
    EXPECT_EQ(static_cast<std::size_t>(cursor - c.text), c.used) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// The subject is a fixed receipt prefix and " -" followed by the original subject. From is the
// reader, To is the original sender, and References holds the original message id. The body names
// the reader's address, and the date is set.
TEST_F(MailHeaderMappingTest, ReadReceiptParsesBack) {
  // An empty original subject still gets the prefix and " -".
  for (const std::string subject : {"季度报告", ""}) {
    CMail mail(0, std::weak_ptr<CFolder>());
    // modifyRecord fills only the fields the receipt reads.
    mail.modifyRecord([&](MailRecord& r) {
      r.subject = subject;
      r.from = "Sender <sender@example.test>";
      r.message_id = "original@example.test";
    });
    mailcore::AutoreleasePool pool;
    mailcore::Data* data = mail.createReceiptMail("读者", "reader@example.test");
    ASSERT_NE(data, nullptr);
    mailcore::MessageParser* parser = mailcore::MessageParser::messageParserWithData(data);
    mailcore::MessageHeader* header = parser->header();
    EXPECT_EQ(header->subject()->utf8(), "回执（已显示） -" + subject);
    EXPECT_EQ(header->from()->mailbox()->utf8(), "reader@example.test");
    EXPECT_EQ(header->from()->displayName()->utf8(), "读者");
    ASSERT_EQ(header->to()->count(), 1u);
    EXPECT_EQ(header->to()->at<mailcore::Address>(0)->mailbox()->utf8(), "sender@example.test");
    ASSERT_NE(header->references(), nullptr);
    EXPECT_EQ(header->references()->at<mailcore::String>(0)->utf8(), "original@example.test");
    const std::string body = parser->htmlRendering()->utf8();
    EXPECT_NE(body.find("这是您发送给 reader@example.test 的邮件的回执。"), std::string::npos);
    EXPECT_GT(header->date(), 0);
  }
}

}  // namespace
