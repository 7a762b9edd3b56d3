// Scans on several threads at once, the first of them filling the process's word lists.
#include <unistd.h>

#include <thread>

#include "riskscanner/RiskScannerTestSupport.h"

namespace {

TEST(RiskThreadsTest, FirstScansOnEightThreadsAgree) {
  testsupport::TempDir work;
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  risktest::stageWordLists();
  const std::string raw = risktest::rawMessage(
      {"From: a@mail.example.com", "Reply-To: b@example.org"},
      "<a href=\"https://www.example.com/\">a</a><a href=\"https://evil.example.net/\">b</a><img width=\"0\">",
      {"x.docm"});
  constexpr int kThreads = 8;
  std::vector<std::uint32_t> values(kThreads);
  std::vector<std::string> domains(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      domains[t] = CEmailRiskScanner::getMainDomain("a.b.example.com.cn");
      values[t] = risktest::scanRaw(raw).riskValue();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(values[t], 0x1u | 0x2u | 0x8000u | 0x100000u) << t;
    EXPECT_EQ(domains[t], "example.com.cn") << t;
  }
  if (::chdir("/") != 0) ADD_FAILURE() << "chdir";
}

}  // namespace
