// TNEF containers written from the published format: names in every form the container carries
// them, their own bytes, embedded messages left out, unreadable containers refused.
#include <gtest/gtest.h>

#include "TnefWriter.h"
#include "store/CTnefParser.h"

namespace {

using tneftest::Document;

// A document with only a short title and bytes; render type stays 1, a file.
Document file(std::string title, std::string data) {
  Document d;
  d.title = std::move(title);
  d.data = std::move(data);
  return d;
}

// Six documents go in, five names come out: the embedded message is dropped. The Unicode long name
// wins over the 8-bit one, the 8-bit long name over the display name, and the display name over
// the title.
TEST(TnefParserTest, NamesComeInTheirOrderOfPreferenceAndEachDocumentKeepsItsBytes) {
  Document shortOnly = file("SHORT.TXT", "short body");
  Document longName = file("LONGNA~1.TXT", "long body");
  longName.longName = "a long file name.txt";
  longName.displayName = "not this.txt";
  // The explicit length keeps the NUL inside the bytes.
  Document unicode = file("UNI.TXT", std::string("unicode\0body", 12));
  unicode.longName = "ignored.txt";
  unicode.longNameW = u"报告 é.txt";
  Document gb = file("GB.TXT", "gb body");
  gb.longName = "\xb2\xe2\xca\xd4.txt";  // GB18030 bytes of 测试
  Document display = file("DISP.TXT", "display body");
  display.displayName = "Display Name.txt";
  Document embedded = file("EMB.MSG", "an embedded message");
  embedded.renderType = 2;

  tneftest::Writer writer;
  writer.add(shortOnly).add(longName).add(embedded).add(unicode).add(gb).add(display);
  CTnefParser parser;
  // parse answers 0 for a readable container.
  ASSERT_EQ(parser.parse(writer.bytes().data(), static_cast<int>(writer.bytes().size())), 0);
  const std::vector<std::string> expected = {"SHORT.TXT", "a long file name.txt", "报告 é.txt", "测试.txt",
                                             "Display Name.txt"};
  EXPECT_EQ(parser.names(), expected);
  const std::vector<std::string> bodies = {"short body", "long body", std::string("unicode\0body", 12), "gb body",
                                           "display body"};
  // Attachment data is numbered from 1 over the five kept documents in written order, so 0 and 6
  // both fall outside and give false.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::string data;
    ASSERT_TRUE(parser.getAttachmentData(static_cast<int>(i) + 1, data));
    EXPECT_EQ(data, bodies[i]) << i;
  }
  std::string none;
  EXPECT_FALSE(parser.getAttachmentData(0, none));
  EXPECT_FALSE(parser.getAttachmentData(6, none));

  // The list already holds a record with index 3: the five found are appended after it and
  // numbered on from it, 4 through 8. The size 9 is the byte length of "long body".
  std::vector<AttachRecord> list(1);
  list[0].index = 3;
  ASSERT_EQ(parser.getAttachments(list), 0);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[1].index, 4);
  EXPECT_EQ(list[5].index, 8);
  EXPECT_EQ(list[2].name, "a long file name.txt");
  EXPECT_EQ(list[2].size, 9);
}

TEST(TnefParserTest, NamesAreCutToTheirLastPathComponent) {
  struct Case {
    Document document;
    std::string expected;
  };
  // A document with a short title and a long name, the form most cases use.
  auto withLong = [](std::string title, std::string longName) {
    Document d = file(std::move(title), "bytes");
    d.longName = std::move(longName);
    return d;
  };
  Document unicode = file("UNI.TXT", "bytes");
  unicode.longNameW = u"..\\..\\报告.txt";
  Document display = file("DISP.TXT", "bytes");
  display.displayName = "/etc/passwd";
  const std::vector<Case> cases = {
      {file("../../../tmp/x", "bytes"), "x"},
      {withLong("SHORT.TXT", "../../../tmp/x"), "x"},
      {withLong("SHORT.TXT", "C:\\Windows\\evil.exe"), "evil.exe"},
      {withLong("SHORT.TXT", "dir/sub/"), "SHORT.TXT"},  // no name left: the next one the container carries
      {withLong("SHORT.TXT", ".."), "SHORT.TXT"},
      {withLong("SHORT.TXT", "a\r\nb.txt"), "a  b.txt"},
      {unicode, "报告.txt"},
      {display, "passwd"},
      {file("..", "bytes"), ""},
  };
  // Each case gets its own writer and parser, so exactly one name is expected, and getAttachments
  // must give the same name as names().
  for (const Case& c : cases) {
    tneftest::Writer writer;
    writer.add(c.document);
    CTnefParser parser;
    ASSERT_EQ(parser.parse(writer.bytes().data(), static_cast<int>(writer.bytes().size())), 0) << c.expected;
    EXPECT_EQ(parser.names(), std::vector<std::string>{c.expected}) << c.document.title << " " << c.document.longName;
    std::vector<AttachRecord> list;
    ASSERT_EQ(parser.getAttachments(list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, c.expected);
  }
}

// Empty input and text without the signature both give a negative result, and getAttachments then
// also fails and leaves the list empty.
TEST(TnefParserTest, UnreadableContainersGiveNoDocuments) {
  const std::vector<std::string> inputs = {"", "not a container at all"};
  for (const std::string& input : inputs) {
    CTnefParser parser;
    EXPECT_LT(parser.parse(input.data(), static_cast<int>(input.size())), 0) << input;
    std::vector<AttachRecord> list;
    EXPECT_LT(parser.getAttachments(list), 0);
    EXPECT_TRUE(list.empty());
  }
  // A container cut short after its signature lists what it holds: nothing.
  const std::string cut("\x78\x9f\x3e\x22\x01\x00\x02", 7);
  CTnefParser parser;
  // Only the listing is checked here, not what parse answered.
  parser.parse(cut.data(), static_cast<int>(cut.size()));
  EXPECT_TRUE(parser.names().empty());
}

}  // namespace
