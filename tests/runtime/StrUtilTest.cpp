/*
 * Table tests for StrUtil's text helpers: splitting, joining, trimming, replacing, searching,
 * formatting, ids, file name cleaning, UTF-8 and wide conversions, and the HTML steps html2text
 * and fixHtmlBody. html2text's removal of inline images is compared on random texts with a plain
 * model that erases one match at a time, and megabyte inputs check that html2text finishes without
 * crashing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "runtime/StrUtil.h"

namespace {

using Pieces = std::vector<std::string>;

// Empty pieces between delimiters and at the front are kept but a trailing one is not: "a||b|"
// gives a, "", b, and "|" one empty piece; matches do not overlap, so "a:::b" on "::" leaves ":b".
TEST(StrUtilSplit, Table) {
  struct Case {
    std::string text;
    std::string delimiter;
    Pieces pieces;
  };
  for (const Case& c : {Case{"a||b|", "|", {"a", "", "b"}}, Case{"|", "|", {""}}, Case{"", "|", {}},
                        Case{"abc", "|", {"abc"}}, Case{"|a", "|", {"", "a"}},
                        Case{"127.0.0.1:6000", ":", {"127.0.0.1", "6000"}},
                        Case{"127.0.0.1:", ":", {"127.0.0.1"}}, Case{"a::b", "::", {"a", "b"}},
                        Case{"a:::b", "::", {"a", ":b"}}}) {
    EXPECT_EQ(StrUtil::split(c.text, c.delimiter), c.pieces) << c.text;
  }
}

// Unlike split, each character of the second argument is a delimiter on its own and empty tokens
// are dropped; an empty delimiter set returns the whole text as one token.
TEST(StrUtilTokenize, Table) {
  EXPECT_EQ(StrUtil::tokenize(",a,,b", ","), (Pieces{"a", "b"}));
  EXPECT_EQ(StrUtil::tokenize("a b;c", " ;"), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(StrUtil::tokenize(",,,", ","), Pieces{});
  EXPECT_EQ(StrUtil::tokenize("", ","), Pieces{});
  EXPECT_EQ(StrUtil::tokenize("abc", ""), (Pieces{"abc"}));
}

// Empty pieces still get the delimiter on both sides, as "a, , b" shows.
TEST(StrUtilJoin, Table) {
  EXPECT_EQ(StrUtil::join({}, ","), "");
  EXPECT_EQ(StrUtil::join({"a"}, ","), "a");
  EXPECT_EQ(StrUtil::join({"a", "", "b"}, ", "), "a, , b");
}

// Tab, CR and LF count as white space; trimLeft keeps the trailing ones.
TEST(StrUtilTrim, Table) {
  struct Case {
    std::string text;
    std::string both;
    std::string left;
  };
  for (const Case& c : {Case{" a ", "a", "a "}, Case{"   ", "", ""}, Case{"", "", ""},
                        Case{"\t\r\nx y\n", "x y", "x y\n"}, Case{"a", "a", "a"}}) {
    EXPECT_EQ(StrUtil::trim(c.text), c.both);
    EXPECT_EQ(StrUtil::trimLeft(c.text), c.left);
  }
}

// Both functions must agree though strReplace takes the text last. Replaced text is not searched
// again: "aaaa" with "aa" to "a" gives "aa", and "b" to "bb" ends after one pass; an empty pattern
// changes nothing.
TEST(StrUtilReplace, Table) {
  struct Case {
    std::string text;
    std::string from;
    std::string to;
    std::string result;
  };
  for (const Case& c : {Case{"aaaa", "aa", "a", "aa"}, Case{"abc", "", "x", "abc"}, Case{"abc", "b", "bb", "abbc"},
                        Case{"a.b.c", ".", "", "abc"}, Case{"xyz", "q", "r", "xyz"}}) {
    std::string text = c.text;
    StrUtil::replaceAll(text, c.from, c.to);
    EXPECT_EQ(text, c.result);
    text = c.text;
    StrUtil::strReplace(c.from, c.to, text);
    EXPECT_EQ(text, c.result);
  }
}

// startsWith compares case for case and accepts an empty prefix; stristr ignores case and returns
// a pointer into the searched text, 14 bytes past the start here, just after "Content-Type: ".
TEST(StrUtilSearch, StartsWithAndStristr) {
  EXPECT_TRUE(StrUtil::startsWith("Hello", "He"));
  EXPECT_TRUE(StrUtil::startsWith("Hello", ""));
  EXPECT_FALSE(StrUtil::startsWith("Hello", "he"));
  EXPECT_FALSE(StrUtil::startsWith("He", "Hello"));
  const char* text = "Content-Type: TEXT/html";
  EXPECT_EQ(StrUtil::stristr(text, "text/HTML"), text + 14);
  EXPECT_EQ(StrUtil::stristr(text, ""), text);
  EXPECT_EQ(StrUtil::stristr(text, "plain"), nullptr);
  EXPECT_EQ(StrUtil::stristr("ab", "abc"), nullptr);
  // After the partial match at offset 0 fails, the search still finds the match beginning at
  // offset 1.
  const char* repeated = "aaab";
  EXPECT_EQ(StrUtil::stristr(repeated, "AAB"), repeated + 1);
}

// The table pins what counts as a number: an empty text, a lone "-", a letter or a leading blank
// fails, while the listed mixes of digits and '-' pass.
TEST(StrUtilIsNumber, Table) {
  struct Case {
    std::string text;
    bool number;
  };
  for (const Case& c : {Case{"-", false}, Case{"12", true}, Case{"1-2", true}, Case{"--", true},
                        Case{"1a", false}, Case{"", false}, Case{"7", true}, Case{" 1", false}}) {
    EXPECT_EQ(StrUtil::isNumber(c.text), c.number) << c.text;
  }
}

TEST(StrUtilMisc, InListToHexNbsp) {
  // The result is the index of the case-insensitive match in the list, or -1 when none matches or
  // the list is empty.
  EXPECT_EQ(StrUtil::inListNoCase("Com", {"net", "COM"}), 1);
  EXPECT_EQ(StrUtil::inListNoCase("org", {"net", "COM"}), -1);
  EXPECT_EQ(StrUtil::inListNoCase("", {}), -1);
  // toHex takes an explicit length, so the leading zero byte counts; each byte becomes two
  // lowercase hex digits.
  EXPECT_EQ(StrUtil::toHex("\x00\x7f\xff", 3), "007fff");
  EXPECT_EQ(StrUtil::toHex("", 0), "");
  // The literal is split after each "\xA0" so the next letter is not read into the hex escape; the
  // expected result turns only the first two-byte sequence into a space.
  EXPECT_EQ(StrUtil::replaceNbsp("a\xC2\xA0" "b\xC2\xA0" "c"), "a b\xC2\xA0" "c");
  EXPECT_EQ(StrUtil::replaceNbsp("abc"), "abc");
}

// The 10000-byte argument exceeds any small first buffer, so format must grow; two such arguments
// give exactly 20000 bytes.
TEST(StrUtilFormat, GrowsBeyondTheFirstGuess) {
  EXPECT_EQ(StrUtil::format("%s", ""), "");
  EXPECT_EQ(StrUtil::format("%d-%s", 42, "x"), "42-x");
  const std::string big(10000, 'q');
  EXPECT_EQ(StrUtil::format("<%s>", big.c_str()), "<" + big + ">");
  EXPECT_EQ(StrUtil::format("%s%s", big.c_str(), big.c_str()).size(), 20000u);
}

TEST(StrUtilGuid, FormatAndUniqueness) {
  // The third group expects lowercase hex digits, the others uppercase.
  const std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = StrUtil::newGuid();
    EXPECT_TRUE(std::regex_match(id, guid)) << id;
    seen.insert(id);
    const std::string unique = StrUtil::newUniqueId();
    EXPECT_EQ(unique.size(), 36u);
    EXPECT_EQ(unique[0], 'S');
  }
  // All 200 GUIDs must differ, since the set keeps one copy of any duplicate.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(StrUtilSanitize, Table) {
  // Blanks, ':' and '?' are dropped and the extension kept.
  std::string name = "a b:c?.eml";
  StrUtil::sanitizeFileName(name);
  EXPECT_EQ(name, "abc.eml");
  name = "x/\\:*?\"<>|\r\n y.txt";
  StrUtil::sanitizeFileName(name);
  EXPECT_EQ(name, "xy.txt");
  // Each of these names ends up as a 36-byte id beginning with 'S', four bytes longer for ".eml"
  // and "../..", and never holds a '/'.
  for (std::string start : {".eml", "", "../..", " "}) {
    name = start;
    StrUtil::sanitizeFileName(name);
    EXPECT_EQ(name.size(), 36u + (start == "../.." ? 4 : start == ".eml" ? 4 : 0)) << start;
    EXPECT_EQ(name[0], 'S');
    EXPECT_EQ(name.find('/'), std::string::npos);
  }
}

// The ansi and s2ws/ws2s forms must give the same results as the UTF-8 ones, so the narrow side
// here is UTF-8 throughout.
TEST(StrUtilConvert, Utf8AndWide) {
  const std::string utf8 = "Grüße 邮件 \xF0\x9F\x93\xA7";
  const std::wstring wide = L"Gr\u00fc\u00dfe \u90ae\u4ef6 \U0001F4E7";
  EXPECT_EQ(StrUtil::utf8ToWide(utf8), wide);
  EXPECT_EQ(StrUtil::wideToUtf8(wide), utf8);
  EXPECT_EQ(StrUtil::ansiToWide(utf8), wide);
  EXPECT_EQ(StrUtil::wideToAnsi(wide), utf8);
  EXPECT_EQ(StrUtil::ansiToUtf8(utf8), utf8);
  EXPECT_EQ(StrUtil::utf8ToAnsi(utf8), utf8);
  EXPECT_EQ(StrUtil::s2ws(utf8), wide);
  EXPECT_EQ(StrUtil::ws2s(wide), utf8);
  EXPECT_EQ(StrUtil::utf8ToWide(""), L"");
  EXPECT_EQ(StrUtil::s2ws(""), L"");
}

TEST(StrUtilConvert, InvalidInput) {
  struct Case {
    std::string bytes;
    std::wstring lenient;
  };
  // Each maximal invalid part becomes one U+FFFD.
  for (const Case& c : {Case{"a\xFF" "b", L"a\uFFFDb"}, Case{"\xE4\xBD", L"\uFFFD"},
                        Case{"\xC0\xAF", L"\uFFFD\uFFFD"}, Case{"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
                        Case{"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"}, Case{"\xE4\xBDx", L"\uFFFDx"}}) {
    // "\xE4\xBD" is one cut sequence and so one U+FFFD, while each byte of "\xC0\xAF" is a part of
    // its own and gets its own U+FFFD.
    EXPECT_EQ(StrUtil::utf8ToWide(c.bytes), c.lenient);
    EXPECT_EQ(StrUtil::s2ws(c.bytes), L"");  // the strict form gives nothing
  }
  const std::wstring surrogate(1, static_cast<wchar_t>(0xD800));
  // For a lone surrogate the lenient form writes the three bytes of U+FFFD, while ws2s gives
  // nothing.
  EXPECT_EQ(StrUtil::wideToUtf8(L"a" + surrogate), "a\xEF\xBF\xBD");
  EXPECT_EQ(StrUtil::ws2s(L"a" + surrogate), "");
}

// Comments, style and script go with their content, runs of CR, LF, tab and blank become one
// space, bytes that are not UTF-8 pass through unchanged, and empty input yields one space.
TEST(StrUtilHtml2Text, Table) {
  struct Case {
    std::string html;
    std::string text;
  };
  for (const Case& c : {
           Case{"<p>x&nbsp;&lt;y</p>", "x "},
           Case{"<p></p><br/>", " "},
           Case{"", " "},
           Case{"a<!-- hidden\n -->b", "ab"},
           Case{"a<style type=\"text/css\">\np { color: red }\n</style>b", "ab"},
           Case{"a<script>\nvar x = 1 < 2;\n</script>b", "ab"},
           Case{"one\r\n\t two", "one two"},
           Case{"x&#169;y &#x20AC; z", "x y z"},
           Case{"&lt;b&gt;bold&lt;/b&gt;", ";bold;"},
           Case{"&lt;;x", "<;;x"},
           Case{"a<img src=\"data:image/png;base64,AAAA\">b", "ab"},
           Case{"a<img src=\"data:image/png;base64,AAAA", "a"},
           Case{"<img src=\"da<img src=\"data:x>ta:y>z", "z"},
           Case{"caf\xE9 <b>\xB2\xE2</b>", "caf\xE9 \xB2\xE2"},
       }) {
    std::string text = c.html;
    StrUtil::html2text(text);
    EXPECT_EQ(text, c.text) << c.html;
  }
}

// The inline-image removal, written the plain way: remove the first match up to its ">", then look
// again from just before the cut, since a removal can join two halves of a new match.
std::string withoutInlineImagesByErasing(std::string html) {
  const std::string image = "<img src=\"data:";
  // From the table: in "<img src=\"da" before "<img src=\"data:x>ta:y>z" the match at 12 is erased
  // up to its '>', joining "<img src=\"da" and "ta:" into a match at 0; from becomes 0, since 12
  // is below the 15-byte pattern, so that match is erased too, leaving "z".
  for (std::size_t from = 0;;) {
    const std::size_t start = html.find(image, from);
    if (start == std::string::npos) return html;
    const std::size_t close = html.find('>', start);
    html.erase(start, close == std::string::npos ? std::string::npos : close - start + 1);
    // A new match can begin at most pattern length minus one bytes before the cut and still reach
    // across it.
    from = start >= image.size() ? start - image.size() + 1 : 0;
  }
}

// Texts made of pieces that form, split and join inline images; only the images and the text
// between them matter, since what html2text does afterwards is the same for both.
TEST(StrUtilHtml2Text, InlineImagesGoAsByRepeatedErasing) {
  const char* const pieces[] = {"<img src=\"data:", "<img src=\"da", "ta:", "<img ", "src=\"data:",
                                ">", "x", " y "};
  // A fixed seed makes the 2000 texts the same on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string html;
    // Zero to eleven pieces per text.
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) html += pieces[random() % std::size(pieces)];
    std::string text = html;
    StrUtil::html2text(text);
    std::string expected = withoutInlineImagesByErasing(html);
    StrUtil::html2text(expected);  // no image is left in it, so only the later steps act
    EXPECT_EQ(text, expected) << html;
  }
}

// A megabyte of style text, an unclosed style block and unterminated entities and tags must each
// finish; only the first two have an exact expected result.
TEST(StrUtilHtml2Text, HugeStyleBlockDoesNotCrash) {
  std::string html = "<html><head><style>";
  while (html.size() < (1u << 20)) html += ".c { margin: 0 auto; } /* x */\n";
  html += "</style></head><body>hello</body></html>";
  StrUtil::html2text(html);
  EXPECT_EQ(html, "hello");

  // An unclosed block and a megabyte of unterminated entities and tags.
  std::string open = "<style>" + std::string(1 << 20, 'a');
  StrUtil::html2text(open);
  // With no closing tag the content stays and only the opening tag goes.
  EXPECT_EQ(open, std::string(1 << 20, 'a'));
  std::string entities;
  while (entities.size() < (1u << 20)) entities += "&#x &#y <a ";
  StrUtil::html2text(entities);
  EXPECT_FALSE(entities.empty());
}

std::string repeatedLines(int lines) {
  std::string body;
  for (int i = 0; i < lines; ++i) {
    char line[32];
    // Each line is 10 bytes; i / 2 * 2 gives 0, 0, 2, 2, and so on, so lines come in equal pairs.
    std::snprintf(line, sizeof line, "line-%04d\n", i / 2 * 2);  // every second line repeats
    body += line;
  }
  return body;
}

TEST(StrUtilFixHtmlBody, RemovesRepeatedLines) {
  std::string body = repeatedLines(200) + "tail";
  // 200 lines hold 100 distinct ones; the body keeps one of each, 1000 bytes, plus "tail", and 101
  // is returned.
  EXPECT_EQ(StrUtil::fixHtmlBody(body), 101);
  EXPECT_EQ(body.size(), 100u * 10 + 4);
  EXPECT_EQ(body.substr(0, 20), "line-0000\nline-0002\n");
  EXPECT_EQ(body.substr(body.size() - 4), "tail");

  std::string small = repeatedLines(50);
  const std::string before = small;
  // 50 lines are left unchanged and 0 is returned.
  EXPECT_EQ(StrUtil::fixHtmlBody(small), 0);
  EXPECT_EQ(small, before);
  std::string empty;
  EXPECT_EQ(StrUtil::fixHtmlBody(empty), 0);
}

TEST(StrUtilFixHtmlBody, FallsBackToTagEndsAndKeepsShortPieces) {
  std::string body;
  // With no line ends the body is cut into pieces at each '>'; 300 identical pieces shrink to one.
  for (int i = 0; i < 300; ++i) body += "\trow of text<br>";  // one line: pieces end at ">"
  EXPECT_EQ(StrUtil::fixHtmlBody(body), 300);
  EXPECT_EQ(body, "\trow of text<br>");

  std::string shortLines;
  for (int i = 0; i < 300; ++i) shortLines += "ab\n";
  const std::string before = shortLines;
  EXPECT_EQ(StrUtil::fixHtmlBody(shortLines), 1);  // qualifies, but pieces under 6 characters stay
  EXPECT_EQ(shortLines, before);
}

}  // namespace
