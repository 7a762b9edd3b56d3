/*
 * Provides the shared helpers for the spam filter tests. FilterFolder makes a temporary
 * "spam_filter" folder with an empty "classify_data" directory, and can link the staged
 * dictionaries into it. open() builds a CSpamFilter over that folder whose enabled flag and
 * threshold index are read from and written to the folder's in-memory FakeSettings. The free
 * functions build mail records, make word lists, read back the encoded count files the filter
 * saves, and return the log text.
 */
#include "spamfilter/SpamFilterTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/RuntimeTestLog.h"

namespace spamtest {

// base is built from dir, which works because dir is declared before base and so is constructed
// first; reordering those members would join a path onto an unbuilt TempDir.
FilterFolder::FilterFolder(bool dictionaries) : base(dir / "spam_filter") {
  testsupport::useTemporaryLogFolder();
  FileUtil::makeDirs(FileUtil::joinPath(base, "classify_data"));
  if (dictionaries) {
    const std::string staged = FileUtil::joinPath(testsupport::stageDir(), "spam_filter", "dict");
    // EXPECT_EQ rather than ASSERT_EQ: a failed link marks the test failed but the folder is still
    // returned, just without a "dict" entry.
    EXPECT_EQ(::symlink(staged.c_str(), (base + "/dict").c_str()), 0);
  }
}

std::unique_ptr<CSpamFilter> FilterFolder::open() {
  CSpamFilter::Settings hooks;
  // Every hook captures this, so the folder must outlive the filter that open() returns.
  hooks.readEnabled = [this] { return settings.enabled; };
  hooks.writeEnabled = [this](int enabled) {
    settings.enabled = enabled;
    // Each write is appended, including repeats of the same value, so a test can check how many
    // times the filter stored the flag and in what order.
    settings.written.push_back(enabled);
    return 0;
  };
  hooks.readThresholdIndex = [this] { return settings.thresholdIndex; };
  return std::make_unique<CSpamFilter>(base, hooks);
}

std::string FilterFolder::dataPath(const std::string& name) const {
  return FileUtil::joinPath(base, "classify_data", name);
}

MailRecord mail(const std::string& from, const std::string& subject, const std::string& body) {
  MailRecord record;
  record.from = from;
  record.subject = subject;
  record.body_text = body;
  return record;
}

std::string distinctWords(int count, const std::string& prefix) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string word = prefix;
    // Appends three base-26 letters, least significant first. For example, i = 27 gives 'b' (27 %
    // 26), then 'b' (1 % 26), then 'a', so the word is "zqbba". Words stay distinct only while
    // count is at most 26³ = 17576.
    for (int n = i, digits = 0; digits < 3; ++digits, n /= 26) word.push_back(static_cast<char>('a' + n % 26));
    text += word + " ";
  }
  return text;
}

std::vector<std::string> decodedLines(const std::string& path) {
  std::vector<std::string> lines;
  const std::string content = testsupport::readFile(path);
  std::size_t start = 0;
  // An empty file yields no lines.
  while (start < content.size()) {
    const std::size_t end = content.find("\r\n", start);
    if (end == std::string::npos) {
      // A trailing fragment without CR LF is reported once, and the loop stops, so it is never
      // decoded.
      ADD_FAILURE() << "line without CR LF in " << path;
      break;
    }
    // Each line is base64-decoded first and then DES-decrypted.
    lines.push_back(CryptUtil::desDecryptString(CryptUtil::base64DecodeString(content.substr(start, end - start))));
    start = end + 2;
  }
  return lines;
}

std::string logText() {
  testsupport::useTemporaryLogFolder();
  return testsupport::logText();
}

}  // namespace spamtest
