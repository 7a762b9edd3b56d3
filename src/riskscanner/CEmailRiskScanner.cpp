/*
 * Scans one mail for signs of risk and keeps the result as a bit word plus one point per finding.
 * The stored-mail constructor first takes the word cached in the database and rebuilds its points
 * from it. Otherwise it reads and parses the message and assigns the result of the parser
 * constructor, which runs the attachment, Sender/Reply-To, zero-size and link checks in turn, each
 * adding points through addPoint. Link hosts are found by a memchr search for "href=" followed by
 * an anchored RE2 match, and domains are reduced with the shared suffix and company lists.
 * securityStatus folds the points into one description per bit.
 */
#include "riskscanner/CEmailRiskScanner.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "database/DBManager.h"
#include "mailcore/MCAbstractPart.h"
#include "mailcore/MCAddress.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCString.h"
#include "riskscanner/RiskWordLists.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "store/CFolder.h"
#include "store/CFolderManager.h"
#include "store/CMail.h"

using riskscan::asciiUpper;
using riskscan::wordLists;

namespace {

// 0xF00000 is 15 × 1048576 bytes (15 MiB); a bigger mail is left unscanned.
constexpr int kMaxScannedSize = 0xF00000;
// Bytes of HTML kept on each side of a zero-size attribute as the point's reason.
constexpr std::size_t kZeroSizeContext = 20;
// Past this many links the foreign-link check stops and reports nothing.
constexpr int kMaxLinksForLinkRisk = 8;
// Foreign links must be more than this share of the links counted: 3 of 8 is 0.375 and reports, 2
// of 8 is 0.25 and does not.
constexpr float kForeignLinkShare = 0.3f;

const char* const kReplyToDesc = "警告：回复地址和真实发件人地址不一致！";
const char* const kZeroSizeDesc = "警告：邮件HTML内容中包含零尺寸元素，这通常用于邮件跟踪";
const char* const kSenderDesc = "警告：发件人和真实发件人不一致(代发)！";
const char* const kForeignLinkDesc = "警告：邮件HTML内容中有包含非发件人域名的链接，有钓鱼风险，谨慎打开邮件中链接";

const std::vector<std::string> kExecutableExtensions = {"exe", "sh",  "bat", "cmd", "com", "lnk", "pif",
                                                        "scr", "vb",  "vbe", "vbs", "wsh", "wsf", "ps1"};
const std::vector<std::string> kOfficeExtensions = {"doc", "dot", "odt", "wps", "xls", "xlt",
                                                    "xla", "csv", "ods", "ppt", "pot", "ppa"};
const std::vector<std::string> kMacroOfficeExtensions = {"docm", "xlsm", "xltm", "xlam", "pptm", "potm",
                                                         "ppam", "ppsm", "vsdm", "vssm", "vstm"};

// The descriptions a cached word gets back, in bit order.
struct RestoredPoint {
  std::uint32_t bit;
  const char* desc;
};
// restoreRiskPoints walks this table, so restored points come in bit order. A cached word keeps no
// file name, so the attachment texts here carry no extension.
const RestoredPoint kRestoredPoints[] = {
    {kRiskReplyTo, kReplyToDesc},
    {kRiskZeroSizeElement, kZeroSizeDesc},
    {kRiskSender, kSenderDesc},
    {kRiskOfficeAttachment, "警告：附件中含有为Office类型文件, 其中可能有宏病毒，带来安全风险，请谨慎打开！"},
    {kRiskForeignLink, kForeignLinkDesc},
    {kRiskMacroAttachment, "警告：附件文件为启用了宏office文件, 其中极可能有宏病毒，带来极大的安全风险！"},
    {kRiskExecutableAttachment, "警告：附件文件为可执行文件，运行可能带来安全风险！"},
    {kRiskDisguisedExecutable, "警告：附件有多重扩展名，并且最终扩展名是可执行文件，可能欺骗执行！"},
};

// At a candidate "href=": a double quote, one optional white-space character, http or https, a
// colon, two non-word characters and the shortest run up to a backslash, comma, slash, colon,
// double quote or question mark: the host. The shortest run can hold none of those bytes, and it
// never crosses a line end ("." of a byte-wise ECMAScript search stops at CR and LF), so it is
// written here as the longest run without them: the pattern is then one-pass and its anchored
// match costs one look at each byte. Bytes are matched one by one (Latin-1). RE2 keeps this linear;
// a backtracking engine recurses per character and a long unterminated link ends the process.
const RE2& linkPattern() {
  // Built on the first call and kept for the life of the process; the initialisation of a
  // function-local static runs once even with concurrent callers.
  static const RE2* pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    return new RE2(R"re(href="[\t\n\v\f\r ]?https?:\W\W([^\r\n\\,/:"?]*)[\\,/:"?])re", options);
  }();
  return *pattern;
}

// ASCII only: the process's locale may follow the user's, and mail text is compared byte-wise.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares exactly `length` bytes, so the caller must make sure `text` has that many.
bool equalsNoCase(const char* text, const char* lowerWord, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (asciiLower(text[i]) != lowerWord[i]) return false;
  }
  return true;
}

// The first "href=" (any case) at or after `from`, or npos. Every link starts with one, so the
// leftmost link is the first candidate whose anchored match succeeds.
std::size_t findHref(const std::string& html, std::size_t from) {
  constexpr std::size_t kName = 4;  // "href" before the "="
  // Starting four bytes past `from` means every '=' found has four bytes before it to compare with
  // "href". For example, in "<a HREF=" the '=' matches, and the returned position is that of 'H'.
  for (std::size_t at = from + kName; at < html.size();) {
    const void* found = std::memchr(html.data() + at, '=', html.size() - at);
    if (found == nullptr) return std::string::npos;
    const std::size_t equals = static_cast<const char*>(found) - html.data();
    if (equalsNoCase(html.data() + equals - kName, "href", kName)) return equals - kName;
    // Not an href: the search continues after this '='.
    at = equals + 1;
  }
  return std::string::npos;
}

// A null string gives "", so the callers need no null checks of their own.
std::string textOf(const mailcore::String* text) { return text != nullptr ? text->utf8() : std::string(); }

std::string mailboxOf(const mailcore::Address* address) {
  return address != nullptr ? textOf(address->mailbox()) : std::string();
}

// Compares case-insensitively for ASCII only; other bytes must be equal.
bool sameAddress(const std::string& a, const std::string& b) { return asciiUpper(a) == asciiUpper(b); }

bool isDigits(const std::string& text, std::size_t minLength, std::size_t maxLength) {
  return text.size() >= minLength && text.size() <= maxLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A dotted-decimal IPv4 address in a private range of RFC 1918.
bool isPrivateIPv4(const std::string& host) {
  // Exactly four parts of one to three digits each; the private ranges are then decided from the
  // first two parts.
  const std::vector<std::string> parts = StrUtil::split(host, ".");
  if (parts.size() != 4 || host.back() == '.') return false;
  for (const std::string& part : parts) {
    if (!isDigits(part, 1, 3)) return false;
  }
  if (parts[0] == "10") return true;
  if (parts[0] == "192") return parts[1] == "168";
  if (parts[0] == "172" && isDigits(parts[1], 2, 2)) {
    const int second = std::stoi(parts[1]);
    return second >= 16 && second <= 31;
  }
  return false;
}

bool isBounceFromPostmaster(mailcore::MessageHeader* header) {
  const std::string subject = textOf(header->subject());
  std::string from = mailboxOf(header->from());
  if (header->subject() == nullptr || from.empty()) return false;
  std::transform(from.begin(), from.end(), from.begin(), asciiLower);
  return subject.find("退信") != std::string::npos && from.find("postmaster") != std::string::npos;
}

}  // namespace

CEmailRiskScanner::CEmailRiskScanner(CMail* mail, bool forceRescan) {
  if (mail == nullptr) return;
  const std::shared_ptr<CFolder> folder = mail->owningFolder();
  if (!folder) {
    LOG_WARN("risk scan of mail %d: its folder is gone, nothing scanned", mail->id());
    return;
  }
  DBManager* db = folder->db();
  // A forced rescan skips the cache read, but its result is still written back at the end.
  if (forceRescan) {
    LOG_DEBUG("CEmailRiskScanner forceRescan");
  } else if (int cached = 0; db->getEmailRiskValue(mail->id(), cached) == 1) {
    LOG_DEBUG("getEmailRiskValue: %d", cached);
    m_riskValue = static_cast<std::uint32_t>(cached);
    restoreRiskPoints();
    return;
  }

  // Frees the library objects autoreleased while the message is read and parsed.
  mailcore::AutoreleasePool pool;
  const CMail::Record record = mail->getEmailInfo(false);
  const int folderFlag = folder->folderInfo().flag;
  // These early returns leave the word at 0 and cache nothing, so the next request checks the mail
  // again.
  if (record->size > kMaxScannedSize || record->issigned != 0 || record->encrypted != 0 ||
      (folderFlag & (kFolderSent | kFolderDrafts)) != 0) {
    return;
  }
  mailcore::Data* data = mail->getMailData();
  if (data == nullptr) {
    // Not logged in yet, or the file is still being written: a later scan can read it.
    LOG_WARN("risk scan of mail %d: its message cannot be read now, nothing cached", mail->id());
    return;
  }
  *this = CEmailRiskScanner(mailcore::MessageParser::messageParserWithData(data));
  // A clean result of 0 is cached as well, so a harmless mail is not parsed again.
  db->setEmailRiskValue(mail->id(), static_cast<int>(m_riskValue));
}

CEmailRiskScanner::CEmailRiskScanner(mailcore::MessageParser* message) {
  if (message == nullptr || message->header() == nullptr) return;
  mailcore::AutoreleasePool pool;
  mailcore::MessageHeader* header = message->header();
  // A bounce from a postmaster keeps the empty result.
  if (isBounceFromPostmaster(header)) return;
  // Loads the lists before the first check that needs them.
  loadWordLists();
  scanAttachments(message);
  scanSenderAndReplyTo(message);
  const std::string html = textOf(message->htmlRendering());
  scanZeroSizeElements(html);
  scanLinks(html, mailboxOf(header->from()));
}

// A bit may be added by several findings; each one keeps its own point, and the overview keeps
// only the first description.
void CEmailRiskScanner::addPoint(std::uint32_t bit, std::string reason, std::string desc) {
  m_riskValue |= bit;
  m_points.push_back({bit, std::move(reason), std::move(desc)});
}

void CEmailRiskScanner::scanAttachments(mailcore::MessageParser* message) {
  const mailcore::Array* parts = message->attachments();
  if (parts == nullptr) return;
  for (unsigned i = 0; i < parts->count(); ++i) {
    const auto* part = dynamic_cast<const mailcore::Attachment*>(parts->objectAtIndex(i));
    if (part == nullptr) {
      LOG_WARN("unkown part not Attachment type is: %s", textOf(parts->objectAtIndex(i)->className()).c_str());
      continue;
    }
    const std::string name = textOf(part->filename());
    const std::vector<std::string> pieces = StrUtil::split(name, ".");
    // Only the text after the last dot counts. "report.exe" splits into two pieces and is
    // executable. "invoice.pdf.exe" has three pieces and is reported as disguised, naming "pdf". A
    // name without a dot is skipped.
    if (pieces.size() < 2) continue;
    const std::string& extension = pieces.back();
    std::vector<std::pair<std::uint32_t, std::string>> findings;
    // inListNoCase answers 1 when the extension matches an entry regardless of ASCII case.
    if (StrUtil::inListNoCase(extension, kExecutableExtensions) == 1) {
      if (pieces.size() > 2) {
        findings.emplace_back(kRiskDisguisedExecutable, "警告：可能存在伪装扩展名行为, 附件文件为" + extension +
                                                            "文件, 试图伪装为" + pieces[pieces.size() - 2] +
                                                            "文件，获取执行机会！");
      } else {
        findings.emplace_back(kRiskExecutableAttachment,
                              "警告：附件文件为" + extension + "文件, 其可以执行，并带来安全风险！");
      }
    }
    if (StrUtil::inListNoCase(extension, kOfficeExtensions) == 1) {
      findings.emplace_back(kRiskOfficeAttachment, "警告：附件中含有为Office类型" + extension +
                                                       "文件, 其中可能有宏病毒，带来安全风险，请谨慎打开！");
    }
    if (StrUtil::inListNoCase(extension, kMacroOfficeExtensions) == 1) {
      findings.emplace_back(kRiskMacroAttachment, "警告：附件文件为启用了宏office " + extension +
                                                      "文件, 其中极可能有宏病毒，带来极大的安全风险！");
    }
    for (auto& [bit, desc] : findings) {
      LOG_WARN("%s", desc.c_str());
      addPoint(bit, name, std::move(desc));
    }
  }
}

void CEmailRiskScanner::scanSenderAndReplyTo(mailcore::MessageParser* message) {
  mailcore::MessageHeader* header = message->header();
  const std::string from = mailboxOf(header->from());
  // Without a From mailbox there is nothing to compare with.
  if (from.empty()) return;

  const std::string sender = mailboxOf(header->sender());
  // Only a Sender that is present and differs from From, ignoring case, counts.
  if (!sender.empty() && !sameAddress(sender, from)) {
    LOG_WARN("%s", kSenderDesc);
    addPoint(kRiskSender, sender, kSenderDesc);
  }

  const mailcore::Array* replyTo = header->replyTo();
  if (replyTo == nullptr) return;
  std::string firstReplyTo;
  for (unsigned i = 0; i < replyTo->count(); ++i) {
    const std::string mailbox = mailboxOf(dynamic_cast<const mailcore::Address*>(replyTo->objectAtIndex(i)));
    if (mailbox.empty()) continue;
    // Any Reply-To equal to From clears the check. With Reply-To a@x, b@y and From b@y nothing is
    // reported, while with From c@z the point names a@x.
    if (sameAddress(mailbox, from)) return;
    if (firstReplyTo.empty()) firstReplyTo = mailbox;
  }
  if (firstReplyTo.empty()) return;
  LOG_WARN("%s", kReplyToDesc);
  addPoint(kRiskReplyTo, firstReplyTo, kReplyToDesc);
}

void CEmailRiskScanner::scanZeroSizeElements(const std::string& html) {
  bool found = false;
  // Only the first occurrence of each attribute is looked at, so this check adds at most two
  // points.
  for (const char* attribute : {" width=\"0\"", " height=\"0\""}) {
    const std::size_t at = html.find(attribute);
    if (at == std::string::npos) continue;
    // The window runs from 20 bytes before the attribute to 20 bytes after its start, clipped to
    // the text. An attribute at offset 5 gives bytes 0 to 25.
    const std::size_t from = at > kZeroSizeContext ? at - kZeroSizeContext : 0;
    const std::size_t to = std::min(at + kZeroSizeContext, html.size());
    addPoint(kRiskZeroSizeElement, html.substr(from, to - from), kZeroSizeDesc);
    found = true;
  }
  if (found) LOG_WARN("%s", kZeroSizeDesc);
}

void CEmailRiskScanner::scanLinks(const std::string& html, const std::string& fromMailbox) {
  // The domain is taken after the last '@'. Without one, the sender's main domain is "".
  const std::size_t at = fromMailbox.rfind('@');
  const std::string senderDomain =
      asciiUpper(getMainDomain(at == std::string::npos ? std::string() : fromMailbox.substr(at + 1)));
  const auto& trusted = wordLists().trustedDomains;
  int links = 0;
  std::vector<RiskPoint> foreign;
  forEachLinkHost(html, [&](const std::string& found) {
    // A mail with many links (a newsletter) names many domains by nature: past the limit the
    // answer is known, and the rest of the text need not be searched.
    if (++links > kMaxLinksForLinkRisk) return false;
    const std::string host = StrUtil::trim(found);
    const std::string domain = asciiUpper(getMainDomain(host));
    // Trusted domains and private addresses still count toward `links` but are never foreign.
    if (trusted.count(domain) != 0 || isPrivateIPv4(host)) return true;
    if (domain != senderDomain && !isSameCompany(domain, senderDomain)) {
      foreign.push_back({kRiskForeignLink, host, kForeignLinkDesc});
    }
    return true;
  });
  // With 5 links of which 2 are foreign, 0.4 is over 0.3 and points are added. With 9 links the
  // limit was passed and nothing is added.
  if (foreign.empty() || links > kMaxLinksForLinkRisk ||
      static_cast<float>(foreign.size()) / static_cast<float>(links) <= kForeignLinkShare) {
    return;
  }
  LOG_WARN("%s", kForeignLinkDesc);
  // Each foreign host becomes its own point, with all of them under the same bit.
  for (RiskPoint& point : foreign) addPoint(point.risk, std::move(point.reason), std::move(point.desc));
}

CEmailRiskScanner& CEmailRiskScanner::addDescsToOverview() {
  // emplace keeps the first description per bit. Since every bit is a positive int32, the map
  // order is bit order.
  for (const RiskPoint& point : m_points) m_overview.emplace(static_cast<std::int32_t>(point.risk), point.desc);
  return *this;
}

void CEmailRiskScanner::restoreRiskPoints() {
  for (const RestoredPoint& restored : kRestoredPoints) {
    // Restored points have an empty reason, since the cache holds only the word.
    if ((m_riskValue & restored.bit) != 0) m_points.push_back({restored.bit, std::string(), restored.desc});
  }
}

std::string CEmailRiskScanner::getMainDomain(const std::string& text) {
  // The suffix is matched on the uppercased text, but the result is cut from `text` as given, so
  // its case stays. The callers uppercase it afterwards.
  const std::size_t at = wordLists().suffixes.findWinningSuffix(asciiUpper(text));
  if (at == std::string::npos) return std::string();
  std::string before = text.substr(0, at);
  // For an address, the local part and the '@' are dropped before the labels are split.
  if (const std::size_t mark = before.rfind('@'); mark != std::string::npos) before.erase(0, mark + 1);
  const std::vector<std::string> labels = StrUtil::split(before, ".");
  // With the list entry ".COM", "mail.example.com" has its suffix at 12, so `before` is
  // "mail.example" and the result is "example.com".
  return (labels.empty() ? std::string() : labels.back()) + text.substr(at);
}

bool CEmailRiskScanner::isSameCompany(const std::string& a, const std::string& b) {
  const std::string upperA = asciiUpper(a);
  const std::string upperB = asciiUpper(b);
  for (const std::string& company : wordLists().companies) {
    // A plain substring test on one line. An empty domain is found in every line, so only the
    // other domain then has to appear.
    if (company.find(upperA) != std::string::npos && company.find(upperB) != std::string::npos) return true;
  }
  return false;
}

// The call only triggers the one-time load in wordLists.
void CEmailRiskScanner::loadWordLists() { wordLists(); }

void CEmailRiskScanner::forEachLinkHost(const std::string& html,
                                        const std::function<bool(const std::string& host)>& visit) {
  // Group 0 is the whole match and group 1 is the host.
  re2::StringPiece groups[2];
  for (std::size_t at = findHref(html, 0); at != std::string::npos;) {
    // The match is anchored at the candidate. On failure, the search goes on from one byte later.
    if (!linkPattern().Match(html, at, html.size(), RE2::ANCHOR_START, groups, 2)) {
      at = findHref(html, at + 1);
      continue;
    }
    if (!visit(std::string(groups[1].data(), groups[1].size()))) return;
    // The search goes on after the match end, which includes the byte that ended the host, such as
    // '/'.
    at = findHref(html, static_cast<std::size_t>(groups[0].data() + groups[0].size() - html.data()));
  }
}

std::vector<std::string> CEmailRiskScanner::findLinkHosts(const std::string& html) {
  std::vector<std::string> hosts;
  forEachLinkHost(html, [&hosts](const std::string& host) {
    hosts.push_back(host);
    return true;
  });
  return hosts;
}

MailSecurityStatus CEmailRiskScanner::securityStatus(CMail* mail, bool forceRescan) {
  CEmailRiskScanner scanner(mail, forceRescan);
  scanner.addDescsToOverview();
  MailSecurityStatus status;
  status.point = scanner.riskValue();
  // The overview texts come out in ascending bit order.
  for (const auto& entry : scanner.overview()) status.overview.push_back(entry.second);
  return status;
}
