// The scan of parsed messages over the installation's word lists: attachments, Sender, Reply-To,
// zero-size elements, links, main domains and companies, and the link search itself.
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "riskscanner/RiskScannerTestSupport.h"
#include "runtime/StrUtil.h"

namespace {

using risktest::Point;
using risktest::pointsOf;
using risktest::rawMessage;
using risktest::scanRaw;

// The main domain of this From is example.com, the reference for links, Sender and Reply-To.
constexpr char kFrom[] = "From: Alice <alice@mail.example.com>";

// The description texts the scanner gives for each finding, compared verbatim.
const std::string kReplyToDesc = "警告：回复地址和真实发件人地址不一致！";
const std::string kZeroDesc = "警告：邮件HTML内容中包含零尺寸元素，这通常用于邮件跟踪";
const std::string kSenderDesc = "警告：发件人和真实发件人不一致(代发)！";
const std::string kLinkDesc = "警告：邮件HTML内容中有包含非发件人域名的链接，有钓鱼风险，谨慎打开邮件中链接";

// Each test runs in a fresh temporary directory with the word lists staged under config/. TearDown
// leaves that directory before work_ is destroyed.
class RiskScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
    risktest::stageWordLists();
  }
  void TearDown() override {
    if (::chdir("/") != 0) ADD_FAILURE() << "chdir";
  }

 private:
  testsupport::TempDir work_;
};

// Each host becomes one https link followed by a path and query, so the scanner reads the host up
// to the "/".
std::string links(const std::vector<std::string>& hosts) {
  std::string html = "<html><body>";
  for (const std::string& host : hosts) html += "<a href=\"https://" + host + "/page?x=1\">link</a>\n";
  return html + "</body></html>";
}

TEST_F(RiskScanTest, AttachmentNamesGiveTheirBitsAndTexts) {
  struct Case {
    std::string name;
    std::vector<Point> points;
  };
  const std::vector<Case> cases = {
      {"setup.pdf.exe",
       {{0x40000000, "setup.pdf.exe", "警告：可能存在伪装扩展名行为, 附件文件为exe文件, 试图伪装为pdf文件，获取执行机会！"}}},
      {"setup.exe", {{0x20000000, "setup.exe", "警告：附件文件为exe文件, 其可以执行，并带来安全风险！"}}},
      {"run.PS1", {{0x20000000, "run.PS1", "警告：附件文件为PS1文件, 其可以执行，并带来安全风险！"}}},
      {"report.DOCM",
       {{0x100000, "report.DOCM", "警告：附件文件为启用了宏office DOCM文件, 其中极可能有宏病毒，带来极大的安全风险！"}}},
      {"table.xls",
       {{0x4000, "table.xls", "警告：附件中含有为Office类型xls文件, 其中可能有宏病毒，带来安全风险，请谨慎打开！"}}},
      {"report.docx", {}},
      {"noextension", {}},
      {"archive.tar.gz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CEmailRiskScanner scanner = scanRaw(rawMessage({kFrom}, "<p>hi</p>", {c.name}));
    EXPECT_EQ(pointsOf(scanner), c.points);
    std::uint32_t bits = 0;
    for (const Point& p : c.points) bits |= p.risk;
    EXPECT_EQ(scanner.riskValue(), bits);
  }
}

// a.doc gives 0x4000, b.exe gives 0x20000000 and c.txt gives nothing. Points follow attachment
// order and carry the file name as their reason.
TEST_F(RiskScanTest, SeveralAttachmentsReportInMessageOrder) {
  const CEmailRiskScanner scanner = scanRaw(rawMessage({kFrom}, "", {"a.doc", "b.exe", "c.txt"}));
  EXPECT_EQ(scanner.riskValue(), 0x4000u | 0x20000000u);
  ASSERT_EQ(scanner.points().size(), 2u);
  EXPECT_EQ(scanner.points()[0].reason, "a.doc");
  EXPECT_EQ(scanner.points()[1].reason, "b.exe");
}

// Sender is flagged only when it differs from From, ignoring case. Reply-To is flagged only when
// none of its addresses equals From, and the reason is its first address.
TEST_F(RiskScanTest, SenderAndReplyToAgainstFrom) {
  struct Case {
    const char* what;
    std::vector<std::string> header;
    std::vector<Point> points;
  };
  const std::vector<Case> cases = {
      {"sender differs only in case", {kFrom, "Sender: ALICE@Mail.Example.com"}, {}},
      {"sender differs", {kFrom, "Sender: agent@relay.example.org"}, {{0x2000, "agent@relay.example.org", kSenderDesc}}},
      {"reply-to equals from in another case", {kFrom, "Reply-To: x@y.org, Alice@MAIL.example.com"}, {}},
      {"no reply-to equals from", {kFrom, "Reply-To: x@y.org, z@y.org"}, {{0x1, "x@y.org", kReplyToDesc}}},
      {"both", {kFrom, "Sender: s@y.org", "Reply-To: r@y.org"},
       {{0x2000, "s@y.org", kSenderDesc}, {0x1, "r@y.org", kReplyToDesc}}},
      // What has no mailbox cannot be compared: nothing is found, nothing breaks.
      {"no from, sender and reply-to", {"Sender: s@y.org", "Reply-To: r@y.org"}, {}},
      {"empty reply-to", {kFrom, "Reply-To: "}, {}},
      {"reply-to group without members", {kFrom, "Reply-To: undisclosed-recipients:;"}, {}},
      {"sender group without members", {kFrom, "Sender: undisclosed-recipients:;"}, {}},
      {"from without mailbox", {"From: undisclosed-recipients:;", "Reply-To: r@y.org"}, {}},
      {"no header at all", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pointsOf(scanRaw(rawMessage(c.header, "<p>x</p>"))), c.points);
  }
}

// Only lowercase width="0" and height="0" in double quotes match. Uppercase names, single quotes,
// "00" or an unquoted 0 do not, and each attribute is reported at most once.
TEST_F(RiskScanTest, OnlyTheFirstExactZeroWidthAndHeightAreFound) {
  struct Case {
    std::string html;
    std::vector<std::string> reasons;
  };
  // before is 23 bytes. The match starts at the blank before width, at offset 27, so the reason
  // begins 20 bytes earlier at offset 7 ('4'). The 17 bytes from the match to the end are fewer
  // than 20, so the reason ends with the string.
  const std::string before = "<p>0123456789abcdefghij";
  const std::vector<Case> cases = {
      // 20 bytes before the attribute and 20 from its start.
      {before + "<img width=\"0\" src=x>", {"456789abcdefghij<img width=\"0\" src=x>"}},
      {"<img width=\"0\" height=\"0\"><img width=\"0\">",
       {"<img width=\"0\" height=\"0", "<img width=\"0\" height=\"0\"><img wid"}},
      {"<img WIDTH=\"0\" Height=\"0\">", {}},
      {"<img width='0' height='0'>", {}},
      {"<img width=\"00\" height=0>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    const CEmailRiskScanner scanner = scanRaw(rawMessage({kFrom}, c.html));
    std::vector<Point> expected;
    for (const std::string& reason : c.reasons) expected.push_back({0x2, reason, kZeroDesc});
    EXPECT_EQ(pointsOf(scanner), expected);
  }
}

// The share of foreign links must exceed 0.3: 1 of 3 (0.33) flags, 1 of 4 (0.25) does not. Eight
// links all foreign flag and nine do not. Every foreign link gives its own point, duplicates
// included. Private addresses in 10/8, 172.16–172.31 and 192.168 are not foreign, while
// look-alikes and unknown suffixes are.
TEST_F(RiskScanTest, LinkRiskNeedsFewLinksAndAForeignShareAboveThreeTenths) {
  struct Case {
    const char* what;
    std::vector<std::string> hosts;
    std::vector<std::string> foreign;
  };
  const std::vector<Case> cases = {
      {"1 of 3 foreign", {"www.example.com", "cdn.example.com", "evil.example.net"}, {"evil.example.net"}},
      {"1 of 4 foreign", {"a.example.com", "b.example.com", "c.example.com", "evil.example.net"}, {}},
      {"9 links all foreign", std::vector<std::string>(9, "evil.example.net"), {}},
      {"8 links all foreign", std::vector<std::string>(8, "evil.example.net"), std::vector<std::string>(8, "evil.example.net")},
      {"trusted main domain", {"mail.qq.com", "www.gmail.com"}, {}},
      {"private addresses",
       {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1"}, {}},
      {"public and look-alike addresses",
       {"172.32.0.1", "11.0.0.1", "192.169.1.1", "10.1.2.3.4"},
       {"172.32.0.1", "11.0.0.1", "192.169.1.1", "10.1.2.3.4"}},
      {"unknown suffix", {"host.invalidtld"}, {"host.invalidtld"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CEmailRiskScanner scanner = scanRaw(rawMessage({kFrom}, links(c.hosts)));
    std::vector<Point> expected;
    for (const std::string& host : c.foreign) expected.push_back({0x8000, host, kLinkDesc});
    EXPECT_EQ(pointsOf(scanner), expected);
  }
}

// Link domains listed as the same company as the sender's domain count as the sender's own; an
// unrelated domain still flags 0x8000.
TEST_F(RiskScanTest, LinksToTheSendersCompanyAreNotForeign) {
  const std::vector<std::string> header = {"From: news@163.com"};
  EXPECT_EQ(scanRaw(rawMessage(header, links({"www.188.com", "mail.163.net"}))).riskValue(), 0u);
  EXPECT_EQ(scanRaw(rawMessage(header, links({"www.example.org"}))).riskValue(), 0x8000u);
}

// Only a postmaster From, in any case, together with the bounce subject empties the result despite
// the exe, the foreign link and the zero-size image; either condition alone does not.
TEST_F(RiskScanTest, BounceFromPostmasterGivesTheEmptyResult) {
  const std::string html = links({"evil.example.net"}) + "<img width=\"0\">";
  EXPECT_EQ(scanRaw(rawMessage({"From: PostMaster@example.com", "Subject: 系统退信通知"}, html, {"x.exe"}))
                .riskValue(),
            0u);
  EXPECT_NE(scanRaw(rawMessage({"From: someone@example.com", "Subject: 系统退信通知"}, html)).riskValue(), 0u);
  EXPECT_NE(scanRaw(rawMessage({"From: postmaster@example.com", "Subject: bounce"}, html)).riskValue(), 0u);
}

// getMainDomain keeps the suffix from the staged list plus one label before it, in the original
// case. A leading user@ is dropped, and a port or path after the suffix stays in the result. A
// name with no known suffix, or with no label before it, gives "".
TEST_F(RiskScanTest, MainDomainOverTheStagedSuffixes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"www.example.com", "example.com"},
      {"a.b.c.example.com.cn", "example.com.cn"},
      {"Mail.Example.COM", "Example.COM"},
      {"user@sub.example.co.uk", "example.co.uk"},
      {"example.com:8080", "example.com:8080"},
      {"example.com/path", "example.com/path"},
      {"example.org", "example.org"},
      {".com", ".com"},
      {"localhost", ""},
      {"host.invalidtld", ""},
      {"", ""},
      {"例子.中国", "例子.中国"},
      // Only the first occurrence of a suffix is looked at: ".com" first appears inside ".community".
      {"www.comxyz.com", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(CEmailRiskScanner::getMainDomain(text), expected) << text;
  }
}

// Every line of tld.txt must be a dotted suffix without wildcard, exception or blank marks, and
// the dot counts must never rise down the file, so longer suffixes come before their shorter
// endings. labels starts at 100 only as an upper bound.
TEST_F(RiskScanTest, StagedSuffixListPutsSuffixesOfMoreLabelsFirst) {
  std::string text;
  ASSERT_TRUE(FileUtil::readWholeFile("config/tld.txt", text));
  const std::vector<std::string> lines = StrUtil::split(text, "\n");
  ASSERT_GT(lines.size(), 5000u);
  std::size_t labels = 100;
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.size() > 1 && line[0] == '.' && line.find_first_of("*! \t\r/") == std::string::npos) << line;
    const std::size_t lineLabels = static_cast<std::size_t>(std::count(line.begin(), line.end(), '.'));
    ASSERT_LE(lineLabels, labels) << line;
    labels = lineLabels;
  }
  const auto position = [&](const std::string& suffix) {
    return std::find(lines.begin(), lines.end(), suffix) - lines.begin();
  };
  EXPECT_LT(position(".com.cn"), position(".cn"));
  EXPECT_LT(position(".com.cn"), position(".com"));
  EXPECT_LT(position(".cn"), position(".com"));  // the list's own order among single labels
  // A position below the size means ".中国" was found.
  EXPECT_LT(position(".中国"), static_cast<std::ptrdiff_t>(lines.size()));
}

// Only domains listed together count as the same company, compared without regard to case; a
// domain equal to itself but not listed answers false.
TEST_F(RiskScanTest, SameCompanyOverTheStagedList) {
  EXPECT_TRUE(CEmailRiskScanner::isSameCompany("qq.com", "FOXMAIL.COM"));
  EXPECT_TRUE(CEmailRiskScanner::isSameCompany("163.com", "yeah.net"));
  EXPECT_FALSE(CEmailRiskScanner::isSameCompany("qq.com", "163.com"));
  EXPECT_FALSE(CEmailRiskScanner::isSameCompany("example.com", "example.com"));
}

TEST_F(RiskScanTest, DefaultScannerIsEmpty) {
  CEmailRiskScanner scanner;
  EXPECT_EQ(scanner.riskValue(), 0u);
  EXPECT_TRUE(scanner.points().empty());
  EXPECT_TRUE(scanner.addDescsToOverview().overview().empty());
}

// Two exe attachments give two points but one overview text for 0x20000000, and the overview is
// ordered by bit value. Filling the overview of the copy leaves its points as they were.
TEST_F(RiskScanTest, OverviewKeepsOneTextPerBitInBitOrder) {
  const CEmailRiskScanner scanner =
      scanRaw(rawMessage({kFrom, "Reply-To: r@y.org"}, "<img width=\"0\" height=\"0\">", {"a.exe", "b.exe"}));
  CEmailRiskScanner copy;
  copy = scanner;
  copy.addDescsToOverview();
  std::vector<std::pair<std::int32_t, std::string>> overview(copy.overview().begin(), copy.overview().end());
  EXPECT_EQ(overview, (std::vector<std::pair<std::int32_t, std::string>>{
                          {0x1, kReplyToDesc},
                          {0x2, kZeroDesc},
                          {0x20000000, "警告：附件文件为exe文件, 其可以执行，并带来安全风险！"}}));
  EXPECT_EQ(copy.points().size(), scanner.points().size());
}

// The search as the ECMAScript pattern of the design finds it, and as the scanner does.
std::vector<std::string> ecmaHosts(const std::string& html) {
  const std::regex pattern(R"(href="\s?(http|https):\W\W(.*?)[\\,/:"?])",
                           std::regex::ECMAScript | std::regex::icase);
  std::vector<std::string> hosts;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), pattern); it != std::sregex_iterator(); ++it) {
    hosts.push_back((*it)[2].str());
  }
  return hosts;
}

// Edge cases compared with the regex: tabs, newlines, two blanks, backslashes, non-ASCII bytes,
// single quotes, empty hosts, and links without a closing character.
TEST_F(RiskScanTest, LinkSearchFindsWhatTheEcmaScriptPatternFinds) {
  const std::vector<std::string> cases = {
      R"(<a href="http://example.com/x">)",
      R"(<a HREF="HTTPS://Example.COM?q">)",
      R"(<a href=" https://a.example.com,b">)",
      "<a href=\"\thttps://tab.example.com/\">",
      "<a href=\"\nhttp://nl.example.com/\">",
      R"(<a href="  https://two-blanks.example.com/">)",
      R"(<a href="https:\\back.example.com\path">)",
      R"(<a href="https:ab.example.com/">)",
      R"(<a href="https:/-x.example.com/">)",
      R"(<a href="ftp://x.example.com/">)",
      R"(<a href='https://single.example.com/'>)",
      R"(<a href="https://user:pw@host.example.com/">)",
      R"(<a href="https://host.example.com">)",
      R"(<a href="https://host.example.com)",
      "<a href=\"https://broken.example\r\n.com/\">",
      "<a href=\"https://\xe4\xbe\x8b\xe5\xad\x90.\xe4\xb8\xad\xe5\x9b\xbd/\">",
      "<a href=\"https:\xc2\xa0\xc2\xa0x.example.com/\">",
      R"(<a href="https://"><a href="http://second.example.com/">)",
      R"(<a href="http://a.example.com/"><a href="http://b.example.com?"><a href="http://c.example.com">)",
      R"(href="https://host with blanks.example.com /")",
      R"(href="http://x.example.com href="http://y.example.com/")",
  };
  for (const std::string& html : cases) {
    EXPECT_EQ(CEmailRiskScanner::findLinkHosts(html), ecmaHosts(html)) << html;
  }
}

// Each 4000-byte run ends in a newline before any closing character, so none matches. The single
// 10 MiB run has no closing character at all. Adding "/\">" turns it into one host.
TEST_F(RiskScanTest, TenMegabytesOfUnterminatedLinksAreSearchedWithoutACrash) {
  // Runs that a line end cuts off, then one run of 10 MB.
  std::string cut;
  const std::string run = "<a href=\"http://" + std::string(4000, 'a') + "\n";
  while (cut.size() < 10 * 1024 * 1024) cut += run;
  EXPECT_TRUE(CEmailRiskScanner::findLinkHosts(cut).empty());
  std::string html = "<a href=\"http://" + std::string(10 * 1024 * 1024, 'a');
  EXPECT_TRUE(CEmailRiskScanner::findLinkHosts(html).empty());
  html += "/\">";
  const std::vector<std::string> hosts = CEmailRiskScanner::findLinkHosts(html);
  ASSERT_EQ(hosts.size(), 1u);
  // 3 is the "/\">" appended, and the prefix is 16 bytes, so the host is exactly the 10485760 'a'
  // characters.
  EXPECT_EQ(hosts[0].size(), html.size() - 3 - std::string("<a href=\"http://").size());

  // The same text as a mail body through the whole scan.
  const CEmailRiskScanner scanner = scanRaw(rawMessage({kFrom}, html));
  // The whole scan flags that one host as a foreign link.
  EXPECT_EQ(scanner.riskValue(), 0x8000u);
}

}  // namespace
