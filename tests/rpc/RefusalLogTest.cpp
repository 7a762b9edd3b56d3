#include "rpc/RefusalLog.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using rpc_guard::RefusalLogLimit;
using Summary = RefusalLogLimit::Summary;

struct Refusal {
  int second;
  std::optional<uid_t> uid;
};

std::vector<Refusal> refusals(int count, int fromSecond, std::optional<uid_t> uid) {
  return std::vector<Refusal>(static_cast<std::size_t>(count), Refusal{fromSecond, uid});
}

std::vector<Refusal> operator+(std::vector<Refusal> first, const std::vector<Refusal>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

Summary summary(unsigned long long count, std::vector<uid_t> uids, bool moreUids = false, bool unknown = false) {
  Summary s;
  s.count = count;
  s.uids = std::move(uids);
  s.moreUids = moreUids;
  s.unknownOwner = unknown;
  return s;
}

std::vector<Refusal> distinctUsers(int count, int second) {
  std::vector<Refusal> out;
  for (int i = 0; i < count; ++i) out.push_back(Refusal{second, static_cast<uid_t>(2000 + i)});
  return out;
}

std::vector<uid_t> uidRange(int count) {
  std::vector<uid_t> out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uid_t>(2000 + i));
  return out;
}

TEST(RefusalLogLimitTest, TenLinesAMinuteThenOneSummary) {
  const struct {
    const char* name;
    std::vector<Refusal> refusals;  // each taken with the summary due at its time first
    int lines;                      // how many got a line of their own
    int summarySecond;              // when the summary is looked for
    std::optional<int> dueSecond;   // when it is due, seen before it is taken
    std::optional<Summary> expected;
  } cases[] = {
      {"ten refusals all have a line", refusals(10, 0, 65534u), 10, 600, std::nullopt, std::nullopt},
      {"the eleventh is counted", refusals(11, 5, 65534u), 10, 65, 65, summary(1, {65534})},
      {"not before the minute is over", refusals(30, 0, 65534u), 10, 59, 60, std::nullopt},
      {"a refusal after the minute opens the next", refusals(12, 0, 1001u) + refusals(12, 60, 1001u), 20, 120, 120,
       summary(2, {1001})},
      {"users each once, unknown callers noted",
       refusals(10, 0, 1001u) + refusals(2, 1, 65534u) + refusals(1, 2, 1001u) + refusals(1, 3, std::nullopt), 10, 60,
       60, summary(4, {65534, 1001}, false, true)},
      {"at most sixteen users named", refusals(10, 0, 1u) + distinctUsers(20, 30), 10, 60, 60,
       summary(20, uidRange(16), true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusalLogLimit limit;
    const RefusalLogLimit::Clock::time_point start{};
    int lines = 0;
    std::optional<Summary> taken;
    for (const Refusal& refusal : c.refusals) {
      const auto now = start + std::chrono::seconds(refusal.second);
      // A summary that came due between two windows is taken at the next refusal.
      if (std::optional<Summary> due = limit.takeSummary(now)) taken = due;
      if (limit.admit(now, refusal.uid)) ++lines;
    }
    EXPECT_EQ(lines, c.lines);
    const std::optional<RefusalLogLimit::Clock::time_point> due = limit.summaryDue();
    EXPECT_EQ(due.has_value(), c.dueSecond.has_value());
    if (due && c.dueSecond) {
      EXPECT_EQ(*due, start + std::chrono::seconds(*c.dueSecond));
    }
    if (std::optional<Summary> last = limit.takeSummary(start + std::chrono::seconds(c.summarySecond))) taken = last;
    EXPECT_EQ(taken, c.expected);
    // Told once only.
    EXPECT_FALSE(limit.takeSummary(start + std::chrono::seconds(c.summarySecond)).has_value());
  }
}

// The summary of one minute is told before the first line of the next.
TEST(RefusalLogLimitTest, TheNextMinutesFirstRefusalFindsThePreviousSummaryDue) {
  RefusalLogLimit limit;
  const RefusalLogLimit::Clock::time_point start{};
  for (int i = 0; i < 15; ++i) limit.admit(start, 65534u);
  const auto next = start + std::chrono::seconds(90);
  EXPECT_EQ(limit.takeSummary(next), summary(5, {65534}));
  EXPECT_TRUE(limit.admit(next, 65534u));
  EXPECT_FALSE(limit.summaryDue().has_value());
}

}  // namespace
