#pragma once
// Helpers of the risk scanner tests: the staged word lists copied into the working directory, and
// raw messages with a given header, HTML body and attachment names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailcore/MCData.h"
#include "mailcore/MCMessageParser.h"
#include "riskscanner/CEmailRiskScanner.h"
#include "runtime/FileUtil.h"
#include "support/TestSupport.h"

namespace risktest {

// Copies the installation's three word lists into "config/" of the working directory.
inline void stageWordLists() {
  ASSERT_TRUE(FileUtil::makeDirs("config"));
  for (const char* name : {"tld.txt", "company_domain.txt", "white_website.txt"}) {
    ASSERT_TRUE(FileUtil::copyFile(FileUtil::joinPath(testsupport::stageDir(), "config", name),
                                   FileUtil::joinPath("config", name)))
        << name;
  }
}

// A message: the header lines as given (each without its line end), an HTML body when not empty,
// and one attachment per name.
inline std::string rawMessage(const std::vector<std::string>& headerLines, const std::string& html,
                              const std::vector<std::string>& attachments = {}) {
  std::string text;
  for (const std::string& line : headerLines) text += line + "\r\n";
  text += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b-outer\"\r\n\r\n";
  text += "--b-outer\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n";
  for (const std::string& name : attachments) {
    text += "--b-outer\r\nContent-Type: application/octet-stream\r\n"
            "Content-Disposition: attachment; filename=\"" + name + "\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n";
  }
  text += "--b-outer--\r\n";
  return text;
}

// The scan of a raw message.
inline CEmailRiskScanner scanRaw(const std::string& raw) {
  mailcore::AutoreleasePool pool;
  return CEmailRiskScanner(mailcore::MessageParser::messageParserWithData(mailcore::Data::dataWithStdString(raw)));
}

struct Point {
  std::uint32_t risk;
  std::string reason, desc;
  bool operator==(const Point& o) const { return risk == o.risk && reason == o.reason && desc == o.desc; }
};

inline std::ostream& operator<<(std::ostream& out, const Point& p) {
  return out << "{0x" << std::hex << p.risk << std::dec << ", \"" << p.reason << "\", \"" << p.desc << "\"}";
}

inline std::vector<Point> pointsOf(const CEmailRiskScanner& scanner) {
  std::vector<Point> points;
  for (const RiskPoint& p : scanner.points()) points.push_back({p.risk, p.reason, p.desc});
  return points;
}

}  // namespace risktest
