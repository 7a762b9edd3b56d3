/*
 * Six threads share one COperRules, and each adds, saves, re-indexes and lists fifteen rules with
 * ids of its own. Afterwards the in-memory list and a fresh read of the file must both hold 6 × 15
 * + 1 = 91 rules in the same id order. Each file rule must carry the saved name and an index of
 * 100 or more, with 90 distinct ids, so no change was lost.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "runtime/RuntimeTestLog.h"
#include "spamfilter/COperRules.h"
#include "support/TestSupport.h"

// RPC threads add, replace, reorder and list rules at once: no change is lost and the file always
// holds what the list says.
TEST(OperRulesThreadsTest, ChangesFromSeveralThreadsAreAllKept) {
  testsupport::useTemporaryLogFolder();
  testsupport::TempDir dir;
  COperRules rules(dir / "filters.xml");
  constexpr int kThreads = 6;
  constexpr int kRules = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRules; ++k) {
        FilterRule rule;
        rule.id = "t" + std::to_string(t) + "-" + std::to_string(k);
        rule.index = k;
        EXPECT_EQ(rules.addRule(rule), 0);
        rule.name = "saved";
        EXPECT_EQ(rules.saveRule(rule), 0);
        EXPECT_EQ(rules.sortRule({{rule.id, 100 + k}}), 0);
        // At least this thread's own k + 1 rules and the built-in one are listed, whatever the
        // other threads have done.
        EXPECT_GE(rules.getRules().size(), static_cast<std::size_t>(k + 2));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<FilterRule> list = rules.getRules();
  const std::vector<FilterRule> reread = COperRules(dir / "filters.xml").getRules();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kThreads * kRules + 1));
  ASSERT_EQ(reread.size(), list.size());
  std::set<std::string> ids;
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, reread[i].id);
    if (list[i].index == COperRules::kBuiltinRuleIndex) continue;
    EXPECT_EQ(list[i].name, "saved");
    EXPECT_GE(list[i].index, 100);
    ids.insert(list[i].id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kRules));
}
