#pragma once
// Refusals of other users' connections and calls are logged, but not each one: another user can
// open connections as fast as the machine allows, and a line for each would roll the whole log set
// over in minutes, taking every other record with it. Each minute the first few refusals get their
// own line; the rest are counted and told in one line when the minute is over.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

namespace rpc_guard {

// Which refusals get a line of their own, and what the summary of the others says. Not thread-safe;
// the functions below share one under a lock.
class RefusalLogLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLinesPerWindow = 10;
  static constexpr std::chrono::seconds kWindow{60};
  // A summary names at most this many distinct users; the count covers all.
  static constexpr std::size_t kMaxSummaryUids = 16;

  struct Summary {
    unsigned long long count = 0;
    std::vector<uid_t> uids;    // the callers' users, each once, in the order first refused
    bool moreUids = false;      // users past kMaxSummaryUids, not named
    bool unknownOwner = false;  // some callers' sockets were not found
    bool operator==(const Summary& other) const {
      return count == other.count && uids == other.uids && moreUids == other.moreUids &&
             unknownOwner == other.unknownOwner;
    }
  };

  // Whether a refusal at `now` of a caller running as `uid` (nothing: its socket was not found)
  // gets a line of its own; otherwise it is counted for the summary of its window. A window starts
  // with the first refusal after the previous one ended. Take the summary due at `now` first.
  bool admit(Clock::time_point now, std::optional<uid_t> uid);

  // The summary of the window over by `now`, when refusals of it went without a line; once only.
  std::optional<Summary> takeSummary(Clock::time_point now);

  // When the summary of the current window is due; nothing when every refusal so far had its line.
  std::optional<Clock::time_point> summaryDue() const;

 private:
  std::optional<Clock::time_point> windowStart_;
  int lines_ = 0;
  Summary unlogged_;
};

// Whether the refusal of a caller running as `uid` is to be logged in a line of its own by the one
// refusing it; a summary that has come due is logged first. Thread-safe.
bool admitRefusalLine(std::optional<uid_t> uid);

// Logs the summary of refusals that has come due, if any; returns when the next one is due.
std::optional<RefusalLogLimit::Clock::time_point> logDueRefusalSummary();

}  // namespace rpc_guard
