#pragma once
// A spam filter over a private folder: the staged dictionaries linked in, its settings in memory.

#include <memory>
#include <string>
#include <vector>

#include "database/DBRecords.h"
#include "spamfilter/CSpamFilter.h"
#include "support/TestSupport.h"

namespace spamtest {

struct FakeSettings {
  int enabled = 1;
  int thresholdIndex = 0;
  std::vector<int> written;  // every value stored through setEnabled
};

class FilterFolder {
 public:
  // With dictionaries false the folder has none.
  explicit FilterFolder(bool dictionaries = true);

  std::unique_ptr<CSpamFilter> open();
  std::string dataPath(const std::string& name) const;

  FakeSettings settings;
  testsupport::TempDir dir;
  std::string base;
};

MailRecord mail(const std::string& from, const std::string& subject, const std::string& body);

// `count` distinct lower-case words of letters only, separated by blanks.
std::string distinctWords(int count, const std::string& prefix = "zq");

// The plain "key = count" texts of a count file, in file order; fails the test on a line that does
// not end in CR LF.
std::vector<std::string> decodedLines(const std::string& path);

// What the tests of this program logged so far (into a private folder).
std::string logText();

}  // namespace spamtest
