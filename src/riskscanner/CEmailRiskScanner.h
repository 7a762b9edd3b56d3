#pragma once
// Signs of fraud and tracking in one stored mail: executable and Office attachments, a doubled
// extension, a Sender or Reply-To other than the From address, zero-size HTML elements and links
// to domains other than the sender's. The result is a word of risk bits with one point per
// finding; the word is cached in the mail's row (column risk of t_email), so a mail is scanned once
// unless a rescan is asked for.
//
// The word lists ("config/tld.txt", "config/company_domain.txt", "config/white_website.txt",
// relative to the working directory) are read once per process, the first time any scan needs them.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class CMail;
namespace mailcore {
class MessageParser;
}

// The risk bits, in the order their points are restored from a cached word.
enum RiskBit : std::uint32_t {
  kRiskReplyTo = 0x1,
  kRiskZeroSizeElement = 0x2,
  kRiskSender = 0x2000,
  kRiskOfficeAttachment = 0x4000,
  kRiskForeignLink = 0x8000,
  kRiskMacroAttachment = 0x100000,
  kRiskExecutableAttachment = 0x20000000,
  kRiskDisguisedExecutable = 0x40000000,
};

struct RiskPoint {
  std::uint32_t risk = 0;  // one risk bit
  std::string reason;      // what was found: a file name, an address, a host, some HTML
  std::string desc;        // the description shown to the user
};

// What the mail security status request answers: the risk word and one description per bit found,
// in bit order.
struct MailSecurityStatus {
  std::uint32_t point = 0;
  std::vector<std::string> overview;
};

class CEmailRiskScanner {
 public:
  // No risk, no overview, no points.
  CEmailRiskScanner() = default;
  // The cached word of a stored mail (its points restored), or a fresh scan when there is none or
  // `forceRescan`. Sent mail, drafts, signed and encrypted mail and mail over 15 MiB are not scanned;
  // neither is a mail whose message cannot be read now (a scan later may succeed): these get the
  // empty result and nothing is cached. A null mail gives the empty result.
  CEmailRiskScanner(CMail* mail, bool forceRescan);
  // The scan of a parsed message.
  explicit CEmailRiskScanner(mailcore::MessageParser* message);

  // Enters each point's description under its bit into the overview, unless the bit has one.
  CEmailRiskScanner& addDescsToOverview();
  // Appends a point, with an empty reason, for each bit set in the risk word.
  void restoreRiskPoints();

  // The main domain of a host or address domain: its last label before the first known suffix,
  // with that suffix and whatever follows; "" when no known suffix is in it.
  static std::string getMainDomain(const std::string& text);
  // Whether one line of the company list names both domains.
  static bool isSameCompany(const std::string& a, const std::string& b);
  static void loadWordLists();
  // The host of every link of an HTML text, in text order (linear in the text's length).
  static std::vector<std::string> findLinkHosts(const std::string& html);
  // Calls `visit` with the host of each link, in text order, until it answers false.
  static void forEachLinkHost(const std::string& html, const std::function<bool(const std::string& host)>& visit);

  // The stored mail's risk word and overview texts, for the mail security status request.
  static MailSecurityStatus securityStatus(CMail* mail, bool forceRescan);

  std::uint32_t riskValue() const { return m_riskValue; }
  const std::map<std::int32_t, std::string>& overview() const { return m_overview; }
  const std::vector<RiskPoint>& points() const { return m_points; }

 private:
  void addPoint(std::uint32_t bit, std::string reason, std::string desc);
  void scanAttachments(mailcore::MessageParser* message);
  void scanSenderAndReplyTo(mailcore::MessageParser* message);
  void scanZeroSizeElements(const std::string& html);
  void scanLinks(const std::string& html, const std::string& fromMailbox);

  std::uint32_t m_riskValue = 0;
  std::map<std::int32_t, std::string> m_overview;
  std::vector<RiskPoint> m_points;
};
