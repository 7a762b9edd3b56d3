// Building new mail: headers, bodies, files, inline images, calendar parts, the Bcc line.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "mailcore/MCAbstractPart.h"
#include "mailcore/MCAddress.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCString.h"
#include "store/MailBuilder.h"
#include "store/SendCalendar.h"
#include "support/TestSupport.h"

using mailcore::Ref;
using namespace mail_builder;

namespace {

// A null Ref gives "", so a failed build can be compared as text.
std::string text(const Ref<mailcore::Data>& data) { return data ? std::string(data->bytes(), data->length()) : ""; }

// Each call makes a new Data object. The Bcc test relies on this when it checks by pointer whether
// the builder returned its input unchanged.
Ref<mailcore::Data> dataOf(const std::string& text) {
  Ref<mailcore::Data> data(new mailcore::Data());
  data->appendBytes(text.data(), static_cast<unsigned>(text.size()));
  return data;
}

// The addresses, the non-ASCII display name and the subject are fixed. Tests vary only the
// entries, the HTML, the extra headers and the stored-attachment refs. error receives the
// builder's failure code.
Ref<mailcore::Data> build(int& error, const std::vector<std::string>& entries, const std::string& html = "<p>hi</p>",
                          const HeaderMap& headers = {}, const std::vector<StoredAttachmentRef>& refs = {}) {
  return createMail(headers, error, "alice@example.test", "Alice Ärger", "Bob <bob@example.test>",
                    "carol@example.test", "dave@example.test", "Grüße", "", html, entries, refs);
}

// Calendar text is produced for any JSON except "{}". For "{}" the output string is left
// untouched, the builder sees no text, and no calendar part is added. Every method returns 0.
class CalendarStub : public SendCalendar {
 public:
  int MakeMailIcal(const std::string&, const std::string& json, std::string& ical) override {
    if (json != "{}") ical = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n";
    return 0;
  }
  int GetNextSequence(const std::string&, const std::string&) override { return 0; }
  int SaveMailEvent(const std::string&, const std::string&) override { return 0; }
};

class MailBuilderTest : public ::testing::Test {
 protected:
  // Clears the registered calendar so that a stub from one test never reaches later tests, which
  // expect no calendar part.
  void TearDown() override { send_calendar::registerCalendar(nullptr); }
  mailcore::AutoreleasePool pool_;
  testsupport::TempDir dir_;
};

// The entry is split at the first '|' only, so a bar inside the JSON survives. An entry without a
// bar is treated as a FilePath. "/odd|name.txt" is split even though it looks like a path.
TEST(SplitAttachmentEntryTest, SplitsAtTheFirstBar) {
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"/home/u/a.txt", {"FilePath", "/home/u/a.txt"}},
      {"FilePath|/home/u/a.txt", {"FilePath", "/home/u/a.txt"}},
      {"IcalJson|{\"a\":\"x|y\"}", {"IcalJson", "{\"a\":\"x|y\"}"}},
      {"/odd|name.txt", {"/odd", "name.txt"}},
      {"Other|", {"Other", ""}},
  };
  for (const auto& [entry, expected] : cases) EXPECT_EQ(splitAttachmentEntry(entry), expected) << entry;
}

TEST_F(MailBuilderTest, PlainMailNamesTheSenderThriceAndUsesTheBoundaryPrefix) {
  int error = 0;
  const Ref<mailcore::Data> data = build(error, {}, "<p>hi</p>", {{"X-Priority", "3"}, {"X-P-CUID", "Sabc"}});
  ASSERT_TRUE(data);
  EXPECT_EQ(error, 0);
  Ref<mailcore::MessageParser> parser(new mailcore::MessageParser(data.get()));
  mailcore::MessageHeader* header = parser->header();
  EXPECT_EQ(header->from()->mailbox()->utf8(), "alice@example.test");
  EXPECT_EQ(header->sender()->mailbox()->utf8(), "alice@example.test");
  ASSERT_EQ(header->replyTo()->count(), 1u);
  EXPECT_EQ(header->replyTo()->at<mailcore::Address>(0)->mailbox()->utf8(), "alice@example.test");
  EXPECT_EQ(header->subject()->utf8(), "Grüße");
  EXPECT_EQ(header->extraHeaderValueForName(MCSTR("X-P-CUID"))->utf8(), "Sabc");
  const std::string raw = text(data);
  EXPECT_NE(raw.find("boundary=\"__NEW_PLIMO__"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nBcc: "), std::string::npos);  // the sending session takes it off the wire
}

// The image name contains the UTF-8 bytes C2 A0. Both img tags point to the same path. "Strange|x"
// has an unknown kind and yields no attachment, while an empty file still becomes one.
TEST_F(MailBuilderTest, FilesInlineImagesAndUnknownEntries) {
  const std::string image = dir_ / "pic\xC2\xA0one.png";
  const std::string file = dir_ / "notes.txt";
  const std::string empty = dir_ / "empty.txt";
  testsupport::writeFile(image, "PNGDATA");
  testsupport::writeFile(file, "some notes");
  testsupport::writeFile(empty, "");
  const std::string html = "<img src=\"" + image + "\"><img src=\"" + image + "\">";
  int error = 0;
  const Ref<mailcore::Data> data = build(error, {image, "FilePath|" + file, empty, "Strange|x"}, html);
  ASSERT_TRUE(data);
  // The user's file is never renamed on disk.
  struct stat st {};
  EXPECT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_NE(::stat((dir_ / "pic one.png").c_str(), &st), 0);

  Ref<mailcore::MessageParser> parser(new mailcore::MessageParser(data.get()));
  const std::string html2 = parser->htmlRendering()->utf8();
  const std::size_t cid = html2.find("cid:__NEW_PLIMO__");
  ASSERT_NE(cid, std::string::npos) << html2;
  const std::size_t cidEnd = html2.find('"', cid);
  // The reference runs from "cid:" up to the closing quote of the src attribute.
  const std::string reference = html2.substr(cid, cidEnd - cid);
  EXPECT_NE(html2.find(reference, cidEnd), std::string::npos);  // both occurrences, one reference
  EXPECT_EQ(html2.find(image), std::string::npos);
  std::vector<std::string> names;
  mailcore::Array* attachments = parser->attachments();
  for (unsigned i = 0; i < attachments->count(); ++i) {
    names.push_back(attachments->at<mailcore::Attachment>(i)->filename()->utf8());
  }
  // The attachments keep the order of their entries. The image, given both as an entry and in the
  // HTML, appears once, as the inline part.
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "empty.txt"}));
  ASSERT_EQ(parser->htmlInlineAttachments()->count(), 1u);
  mailcore::Attachment* inlinePart = parser->htmlInlineAttachments()->at<mailcore::Attachment>(0);
  EXPECT_EQ(inlinePart->filename()->utf8(), "pic one.png");
  EXPECT_EQ(std::string(inlinePart->data()->bytes(), inlinePart->data()->length()), "PNGDATA");
  EXPECT_EQ("cid:" + inlinePart->contentID()->utf8(), reference);
}

TEST_F(MailBuilderTest, FailuresLeaveNoMessage) {
  int error = 0;
  // A path that does not exist gives a null message and kAttachmentUnreadable.
  EXPECT_FALSE(build(error, {dir_ / "missing.txt"}));
  EXPECT_EQ(error, kAttachmentUnreadable);
  // error is reset so the next expectation reads only the second call's code.
  error = 0;
  // The stored-attachment ref {12, 1} names nothing in the store, which gives a null message and
  // kStoredAttachmentMissing.
  EXPECT_FALSE(build(error, {}, "<p/>", {}, {{12, 1}}));
  EXPECT_EQ(error, kStoredAttachmentMissing);
}

TEST_F(MailBuilderTest, CalendarEntriesBecomeCalendarParts) {
  int error = 0;
  // Without a calendar: no part, still a message.
  Ref<mailcore::Data> data = build(error, {"IcalJson|{\"Uid\":\"1\"}"});
  ASSERT_TRUE(data);
  EXPECT_EQ(text(data).find("text/calendar"), std::string::npos);

  send_calendar::registerCalendar(std::make_shared<CalendarStub>());
  data = build(error, {"IcalJson|{\"Uid\":\"1\"}"}, "<p/>", {{"X-P-ICAL-METHOD", "REQUEST"}});
  ASSERT_TRUE(data);
  EXPECT_NE(text(data).find("text/calendar; charset=utf-8;\r\n method=REQUEST"), std::string::npos) << text(data);
  data = build(error, {"IcalJson|{\"Uid\":\"1\"}"});
  ASSERT_TRUE(data);
  EXPECT_NE(text(data).find("text/calendar"), std::string::npos);
  EXPECT_EQ(text(data).find("method="), std::string::npos);
  data = build(error, {"IcalJson|{}"});  // no text for it: no part
  ASSERT_TRUE(data);
  EXPECT_EQ(text(data).find("text/calendar"), std::string::npos);
  // None of the calendar builds set an error code.
  EXPECT_EQ(error, 0);
}

// The Bcc line is inserted just before the first To line of the header block. The input comes back
// as the very same object when the Bcc is empty, when a Bcc line already exists, when To appears
// only in the body, or when no blank line ends the header block.
TEST_F(MailBuilderTest, BccLineGoesInFrontOfTheToLine) {
  const std::string message = "From: a@x\r\nTo: b@x\r\nSubject: s\r\n\r\nTo: not a header\r\n";
  struct Case {
    std::string message;
    std::string bcc;
    std::string expected;  // "" : the same object back
  };
  const std::vector<Case> cases = {
      {message, "c@x, d@x", "From: a@x\r\nBcc: c@x, d@x\r\nTo: b@x\r\nSubject: s\r\n\r\nTo: not a header\r\n"},
      {message, "", ""},
      {"From: a@x\r\nBcc: e@x\r\nTo: b@x\r\n\r\nbody", "c@x", ""},
      {"From: a@x\r\nSubject: s\r\n\r\nTo: b@x\r\n", "c@x", ""},
      {"From: a@x\r\nTo: b@x\r\n", "c@x", ""},
  };
  for (const Case& c : cases) {
    const Ref<mailcore::Data> input = dataOf(c.message);
    const Ref<mailcore::Data> output = addBccToMimeData(c.bcc, input);
    if (c.expected.empty()) {
      // The comparison is by pointer, so an unchanged message must be the input object itself, not
      // a copy.
      EXPECT_EQ(output.get(), input.get()) << c.message;
    } else {
      EXPECT_EQ(text(output), c.expected);
    }
  }
  // A Bcc value that contains CR or LF gives a null result instead of a message with an extra
  // line.
  for (const char* bad : {"c@x\r\nX-Evil: 1", "c@x\nX", "c@x\r"}) {
    EXPECT_FALSE(addBccToMimeData(bad, dataOf(message))) << bad;
  }
}

}  // namespace
