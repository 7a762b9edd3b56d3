// The engine's debug log, in its file and on standard error, keeps one line per entry whatever a
// caller's text holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ferrix/ferrix.h"
#include "support/TestSupport.h"

namespace {

constexpr int kNoSuchAttribute = 999;  // logged at Debug before it is refused

TEST(EngineLog, AnEntryIsOneLineInTheFileAndOnStandardError) {
  testsupport::TempDir dir;
  const std::string file = dir / "engine.txt";
  {
    testsupport::StandardErrorToFile redirect(dir / "stderr");
    SetDebugMode(1, 4, file.c_str());
    SetGlobalAttribute(kNoSuchAttribute, "m\n2026-12-17 02:00:00.000 [ERROR] forged\r\x1b[2K");
    SetDebugMode(0, 0, "");
  }
  const std::string shown = "] global attribute 999 = m\\n2026-12-17 02:00:00.000 [ERROR] forged\\r\\x1b[2K\n";
  for (const std::string& written : {testsupport::readFile(file), testsupport::readFile(dir / "stderr")}) {
    // Two entries: the debug mode, then the attribute.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
    EXPECT_NE(written.find(shown), std::string::npos) << written;
  }
}

}  // namespace
