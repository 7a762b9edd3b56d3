// A header block is read up to kMaxHeaderBytes: the fields that end within the bound are the header,
// everything from the first field that does not is body; a block within the bound is read whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailcore/MCAddress.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCGMime.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"

namespace {

using mailcore::gmime::headerCut;
using mailcore::gmime::kMaxHeaderBytes;

std::string headerText(const mailcore::String* value) { return value != nullptr ? value->utf8() : std::string("<none>"); }

std::string extra(mailcore::MessageHeader* header, const char* name) {
  return headerText(header->extraHeaderValueForName(mailcore::String::stringWithUTF8Characters(name)));
}

TEST(HeaderBoundTest, TheCutFallsBeforeTheFirstFieldThatDoesNotEndWithinTheBound) {
  struct Case {
    std::string bytes;
    size_t limit;
    size_t cut;
  };
  const size_t none = std::string::npos;
  const std::vector<Case> cases = {
      {"A: 1\r\nB: 2\r\n\r\nbody that runs past the bound", 12, none},  // the block ends within it
      {"A: 1\r\nB: 2\r\nC: 3\r\n\r\nbody", 12, 12},                       // C ends at 18
      {"A: 1\r\nB: 2\r\nC: 3\r\n\r\nbody", 13, 12},
      {"A: 1\r\nB: 2\r\nC: 3\r\n\r\nbody", 18, none},  // C ends right at the bound, the empty line follows
      {"A: 1\r\nB: 2\r\n folded\r\nC: 3\r\n\r\nbody", 14, 6},  // B with its folded line ends at 21
      {"A: 1\r\nB: 2\r\n folded\r\nC: 3\r\n\r\nbody", 22, 21},
      {"A: 1\nB: 2\nC: 3\n\nbody", 11, 10},  // line feeds alone
      {"Long: xxxxxxxxxxxxxxxxxxxx\r\nB: 2\r\n", 10, 0},  // the first field already crosses it
      {"A: 1\r\nB: 2", 8, 6},  // no line end at all after B
      {"A: 1\r\nB: 2", 10, none},  // no more bytes than the bound
  };
  for (const Case& c : cases) EXPECT_EQ(headerCut(c.bytes.data(), c.bytes.size(), c.limit), c.cut) << c.bytes;
}

// A header block of `fill` bytes of filler fields between the early fields and the late ones.
std::string bigHeader(size_t fill, const std::string& lineEnd = "\r\n") {
  std::string out = "From: Early <early@example.com>" + lineEnd + "Subject: read before the bound" + lineEnd +
                    "X-Early: yes" + lineEnd;
  for (size_t n = 0; out.size() < fill; ++n) {
    out += "X-Filler-" + std::to_string(n) + ": filler value" + lineEnd;
  }
  return out + "X-Late: past the bound" + lineEnd + "To: late@example.com" + lineEnd;
}

TEST(HeaderBoundTest, AFetchedHeaderIsReadUpToTheBound) {
  struct Case {
    std::string header;
    bool cut;
  };
  const std::vector<Case> cases = {
      {bigHeader(kMaxHeaderBytes + 4096), true},
      {bigHeader(kMaxHeaderBytes + 4096, "\n"), true},
      {bigHeader(kMaxHeaderBytes + 4096) + "\r\n", true},
      {bigHeader(kMaxHeaderBytes - 4096) + "\r\n", false},
  };
  for (const Case& c : cases) {
    mailcore::AutoreleasePool pool;
    mailcore::MessageHeader* header = mailcore::MessageHeader::headerWithData(
        mailcore::Data::dataWithBytes(c.header.data(), static_cast<unsigned int>(c.header.size())));
    const std::string label = std::to_string(c.header.size()) + (c.cut ? " cut" : " whole");
    ASSERT_NE(header->from(), nullptr) << label;
    EXPECT_EQ(headerText(header->from()->mailbox()), "early@example.com") << label;
    EXPECT_EQ(headerText(header->subject()), "read before the bound") << label;
    EXPECT_EQ(extra(header, "X-Early"), "yes") << label;
    EXPECT_EQ(extra(header, "X-Filler-0"), "filler value") << label;
    EXPECT_EQ(extra(header, "X-Late"), c.cut ? "<none>" : "past the bound") << label;
    EXPECT_EQ(header->to() != nullptr && header->to()->count() > 0, !c.cut) << label;
  }
}

TEST(HeaderBoundTest, AMessageWhoseHeaderCrossesTheBoundHasTheRestAsBody) {
  struct Case {
    std::string lineEnd;
    size_t fill;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"\r\n", kMaxHeaderBytes + 4096, true},
      {"\n", kMaxHeaderBytes + 4096, true},
      {"\r\n", 3 * kMaxHeaderBytes, true},
      {"\r\n", kMaxHeaderBytes - 4096, false},
  };
  for (const Case& c : cases) {
    const std::string header = bigHeader(c.fill, c.lineEnd);
    const std::string raw = header + "Content-Type: text/plain; charset=utf-8" + c.lineEnd + c.lineEnd +
                            "the body text" + c.lineEnd;
    mailcore::AutoreleasePool pool;
    mailcore::MessageParser* parser = mailcore::MessageParser::messageParserWithData(
        mailcore::Data::dataWithBytes(raw.data(), static_cast<unsigned int>(raw.size())));
    const std::string label = std::to_string(header.size()) + (c.cut ? " cut" : " whole");
    mailcore::MessageHeader* parsed = parser->header();
    ASSERT_NE(parsed->from(), nullptr) << label;
    EXPECT_EQ(headerText(parsed->from()->mailbox()), "early@example.com") << label;
    EXPECT_EQ(headerText(parsed->subject()), "read before the bound") << label;
    EXPECT_EQ(extra(parsed, "X-Early"), "yes") << label;
    EXPECT_EQ(extra(parsed, "X-Late"), c.cut ? "<none>" : "past the bound") << label;
    EXPECT_EQ(parsed->to() != nullptr && parsed->to()->count() > 0, !c.cut) << label;
    const std::string body = headerText(parser->plainTextBodyRendering());
    EXPECT_NE(body.find("the body text"), std::string::npos) << label;
    // What lies past the bound is the body's text, from the field the reader stopped in.
    EXPECT_EQ(body.find("X-Late: past the bound") != std::string::npos, c.cut) << label;
    EXPECT_EQ(body.find("To: late@example.com") != std::string::npos, c.cut) << label;
    EXPECT_EQ(body.find("X-Early"), std::string::npos) << label;
    EXPECT_EQ(parser->data()->length(), raw.size()) << label;  // the message itself is kept as it came
  }
}

TEST(HeaderBoundTest, FieldsWithManyNamesKeepTheirFirstValues) {
  mailcore::AutoreleasePool pool;
  std::string raw;
  for (int n = 0; n < 20000; ++n) {
    raw += "X-Name-" + std::to_string(n % 10000) + ": value " + std::to_string(n) + "\r\n";
  }
  raw += "x-name-7: lower case\r\n\r\n";
  mailcore::MessageHeader* header = mailcore::MessageHeader::headerWithData(
      mailcore::Data::dataWithBytes(raw.data(), static_cast<unsigned int>(raw.size())));
  EXPECT_EQ(extra(header, "X-NAME-7"), "value 7");
  EXPECT_EQ(extra(header, "x-name-9999"), "value 9999");
  EXPECT_EQ(header->allExtraHeadersNames()->count(), 10000u);
  header->removeExtraHeader(MCSTR("X-Name-5"));
  EXPECT_EQ(extra(header, "X-Name-5"), "<none>");
  EXPECT_EQ(extra(header, "X-Name-6"), "value 6");
  header->setExtraHeader(MCSTR("x-name-6"), MCSTR("replaced"));
  header->setExtraHeader(MCSTR("X-New"), MCSTR("added"));
  EXPECT_EQ(extra(header, "X-Name-6"), "replaced");
  EXPECT_EQ(extra(header, "x-new"), "added");
  EXPECT_EQ(header->allExtraHeadersNames()->count(), 10000u);
  auto* copied = static_cast<mailcore::MessageHeader*>(header->copy());
  EXPECT_EQ(extra(copied, "X-NEW"), "added");
  EXPECT_EQ(extra(copied, "X-Name-9"), "value 9");
  mailcore::releaseObject(copied);
}

}  // namespace
