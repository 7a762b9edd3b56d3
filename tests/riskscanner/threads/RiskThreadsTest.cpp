// The process's word lists filled by whichever of eight threads comes first, and the link search
// used by all of them at once.
#include <unistd.h>

#include <thread>

#include "riskscanner/RiskScannerTestSupport.h"

namespace {

// No lookup happens before the threads start, so the first call on any thread loads the word lists
// while others may already be reading. All eight must get identical answers.
TEST(RiskThreadsTest, FirstLookUpsOnEightThreadsAgree) {
  testsupport::TempDir work;
  // Staging comes after the move into a fresh temporary directory. The last step moves back out
  // before that directory is removed.
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  risktest::stageWordLists();
  const std::string html =
      "<a href=\"https://www.example.com/\">a</a><a href=\"https://evil.example.net/\">b</a><img width=\"0\">";
  constexpr int kThreads = 8;
  struct Seen {
    std::string domain;
    bool sameCompany = false;
    std::vector<std::string> hosts;
  };
  std::vector<Seen> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      seen[t].domain = CEmailRiskScanner::getMainDomain("a.b.example.com.cn");
      seen[t].sameCompany = CEmailRiskScanner::isSameCompany("qq.com", "foxmail.com");
      seen[t].hosts = CEmailRiskScanner::findLinkHosts(html);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    // The two-label ending com.cn is taken as the suffix, so one more label is kept.
    EXPECT_EQ(seen[t].domain, "example.com.cn") << t;
    EXPECT_TRUE(seen[t].sameCompany) << t;
    EXPECT_EQ(seen[t].hosts, (std::vector<std::string>{"www.example.com", "evil.example.net"})) << t;
  }
  if (::chdir("/") != 0) ADD_FAILURE() << "chdir";
}

}  // namespace
