// The header fetch's split without GMime objects must read every header block it accepts exactly
// as GMime's parser does, and hand everything else back.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "MailcoreTestUtil.h"
#include "mailcore/MCGMime.h"

namespace {

using mailcore::gmime::RawField;

// The two readings being compared: header fields in order as name and raw value, plus the charset.
// Equality needs the same order, the same repeats and the same charset.
struct Split {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string charset;
  bool operator==(const Split& other) const { return fields == other.fields && charset == other.charset; }
};

// This is the reference reading. When `parseEntity` yields no entity, it returns no fields and an
// empty charset, so a block the plain split takes must then produce nothing either.
Split byGMime(const std::string& bytes) {
  Split split;
  mailcore::gmime::Owned<GMimeObject> entity = mailcore::gmime::parseEntity(bytes.data(), bytes.size());
  if (!entity) return split;
  split.charset = mailcore::gmime::textPartCharset(entity.get());
  // Fields are appended in the order `forEachHeader` reports them, so a repeated field appears
  // once per occurrence.
  mailcore::gmime::forEachHeader(entity.get(), [&](const char* name, const char* raw) { split.fields.emplace_back(name, raw); });
  return split;
}

// Whether the plain split takes the block; when it does, its result goes to `split`.
bool byPlainSplit(const std::string& bytes, Split& split) {
  std::vector<RawField> fields;
  // A refusal returns false at once, before any field is copied, so `split.fields` stays empty.
  if (!mailcore::gmime::splitPlainHeader(bytes.data(), bytes.size(), fields, split.charset)) return false;
  // Each `RawField` is turned into a pair of `std::string` so the whole result compares with
  // `Split::operator==`.
  for (const RawField& field : fields) split.fields.emplace_back(std::string(field.name), std::string(field.raw));
  return true;
}

// Failure text only. The brackets show leading and trailing blanks, e.g. `charset [] [Subject]=[
// hi ]`.
std::string show(const Split& split) {
  std::string out = "charset [" + split.charset + "]";
  for (const auto& [name, raw] : split.fields) out += " [" + name + "]=[" + raw + "]";
  return out;
}

// The header block of a message, through its blank line.
std::string headerBlockOf(const std::string& message) {
  // The CRLF end is searched for first. The block keeps the blank line's own bytes (`at` plus 4 or
  // 2), so both readers see where the header ends.
  for (const char* end : {"\r\n\r\n", "\n\n"}) {
    const size_t at = message.find(end);
    if (at != std::string::npos) return message.substr(0, at + std::string(end).size());
  }
  // With no blank line, the whole message counts as its header block.
  return message;
}

// Every named corpus file must yield a block the plain split takes; the first test asserts this.
std::vector<std::string> corpusHeaderBlocks() {
  std::vector<std::string> blocks;
  for (const char* name : {"alternative.eml", "base64_unpadded.eml", "big5.eml", "big5_raw_subject.eml",
                           "broken_mime.eml", "calendar.eml", "comma_display_name.eml", "duplicate_fields.eml",
                           "gb18030_raw.eml"}) {
    blocks.push_back(headerBlockOf(testsupport::readFile(mailcoretest::corpusPath(name))));
  }
  return blocks;
}

struct Case {
  const char* name;
  std::string bytes;
  // Whether `splitPlainHeader` should accept the bytes. Only accepted cases are compared with
  // GMime.
  bool taken;
};

TEST(PlainHeaderSplit, TakesPlainHeadersAsGMimeReadsThemAndHandsBackTheRest) {
  const Case cases[] = {
      {"LF, blanks around values", "From: a <a@b>\nTo: c@d\nSubject:  hi there  \n\n", true},
      {"CRLF with a fold", "From: a <a@b>\r\nSubject: x\r\n y\r\n\r\n", true},
      {"folds, empty values", "Subject: one\n\ttwo\n three\nX-A:\nX-B: \n\n", true},
      {"blanks before the colon", "From : a@b\nSubject\t: s\n\n", true},
      {"no blank line, no line end", "From: a@b\nSubject: s", true},
      {"no blank line", "From: a@b\nSubject: s\n", true},
      {"mixed line ends", "Subject: a\r\nTo: b\n\n", true},
      {"blank-only continuation", "Subject: a \n \nTo: x\n\n", true},
      {"repeated field", "Subject: a\nSubject: b\n\n", true},
      {"8-bit value", "Subject: \xc3\xa4\xe4\n\n", true},
      {"text charset", "Content-Type: text/plain;\n charset=\"GBK\"\nSubject: x\n\n", true},
      {"html charset in capitals", "CONTENT-TYPE: TEXT/HTML; CHARSET=big5\n\n", true},
      {"multipart declares none", "Content-Type: multipart/mixed; boundary=x; charset=utf-8\n\n", true},
      {"attached message declares none", "Content-Type: message/rfc822; charset=utf-8\n\n", true},
      {"8-bit charset", "Content-Type: text/plain; charset=ab\xe4" "cd\n\n", true},
      {"encoded word in the charset", "Content-Type: text/plain; charset==?utf-8?q?big5?=\n\n", true},
      {"RFC 2231 charset", "Content-Type: text/plain; charset*=us-ascii'en'utf%2D8\n\n", true},
      {"unreadable content type", "Content-Type: ;;;\n\n", true},
      {"empty content type", "Content-Type:\n\n", true},
      {"a line without colon", "From: a@b\nGarbage line\nSubject: s\n\n", false},
      {"a body", "From: a@b\n\nbody text\n", false},
      {"a lone CR", "Subject: a\rb\nTo: x\n\n", false},
      {"a NUL", std::string("Subject: a\0b\n\n", 14), false},
      {"mbox From line", "From a@b Mon\nTo: x\n\n", false},
      {"continuation first", " cont\nTo: x\n\n", false},
      {"empty name", ": v\nTo: x\n\n", false},
      {"two content types", "Content-Type: text/plain; charset=a\nContent-Type: text/plain; charset=b\n\n", false},
      {"empty", "", true},
      {"only the blank line", "\r\n", true},
  };
  // Refused cases are checked for refusal only; taken cases must match GMime field by field and in
  // charset.
  for (const Case& c : cases) {
    Split plain;
    EXPECT_EQ(byPlainSplit(c.bytes, plain), c.taken) << c.name;
    if (c.taken) {
      // The streamed message, with its second `byGMime` call, is only built when the expectation
      // fails.
      EXPECT_EQ(plain, byGMime(c.bytes)) << c.name << ": " << show(plain) << " / " << show(byGMime(c.bytes));
    }
  }
  for (const std::string& block : corpusHeaderBlocks()) {
    Split plain;
    // `ASSERT_TRUE` stops the test at the first corpus block the split refuses.
    ASSERT_TRUE(byPlainSplit(block, plain)) << block;
    EXPECT_EQ(plain, byGMime(block)) << show(plain) << " / " << show(byGMime(block));
  }
}

// Corpus header blocks with bytes GMime treats specially put in and cut out at random places:
// whatever the split takes must read as GMime reads it.
TEST(PlainHeaderSplit, MutatedBlocksReadAsGMimeReadsThem) {
  const std::vector<std::string> blocks = corpusHeaderBlocks();
  // The explicit length keeps the embedded NUL in the string instead of ending it there.
  const std::string specials("\r\n \t:;=\"\\()<>,\0ax\xe4-?*'", 23);
  // A fixed seed makes the rounds repeatable, so the round number printed on failure finds the
  // same bytes again.
  std::mt19937 random(20261214);
  const int rounds = testsupport::scaled(4000);
  int taken = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string bytes = blocks[random() % blocks.size()];
    // Each round applies one to four edits. The `!bytes.empty()` guard keeps `% bytes.size()` from
    // dividing by zero once erasing has emptied the block.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const size_t at = random() % bytes.size();
      // One edit in three erases up to 8 bytes (`erase` stops at the end). The rest insert one
      // special byte before position `at`.
      if (random() % 3 == 0) {
        bytes.erase(at, 1 + random() % 8);
      } else {
        bytes.insert(at, 1, specials[random() % specials.size()]);
      }
    }
    Split plain;
    // Refused blocks prove nothing about agreement, so only taken blocks are compared.
    if (!byPlainSplit(bytes, plain)) continue;
    ++taken;
    const Split reference = byGMime(bytes);
    ASSERT_EQ(plain, reference) << "round " << round << ": " << show(plain) << " / " << show(reference);
  }
  // Without this floor the test would pass if the split refused nearly everything.
  EXPECT_GT(taken, rounds / 4) << "the mutations should leave many blocks plain";
}

}  // namespace
