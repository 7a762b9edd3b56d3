/*
 * Rate-limits refusal lines. RefusalLogLimit allows ten lines per 60-second window and counts the
 * rest into a summary. The free functions share one instance under a mutex, logging any due
 * summary before they admit or report.
 */
#include "rpc/RefusalLog.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "runtime/Logger.h"

namespace rpc_guard {

bool RefusalLogLimit::admit(Clock::time_point now, std::optional<uid_t> uid) {
  // A window opens at a refusal and lasts 60 s. Refusals at 0 s and at 70 s open windows at 0 s
  // and at 70 s, not at 60 s.
  if (!windowStart_ || now >= *windowStart_ + kWindow) {
    windowStart_ = now;
    lines_ = 0;
  }
  if (lines_ < kLinesPerWindow) {
    ++lines_;
    return true;
  }
  ++unlogged_.count;
  if (!uid) {
    unlogged_.unknownOwner = true;
  } else if (std::find(unlogged_.uids.begin(), unlogged_.uids.end(), *uid) == unlogged_.uids.end()) {
    if (unlogged_.uids.size() < kMaxSummaryUids) {
      unlogged_.uids.push_back(*uid);
    } else {
      unlogged_.moreUids = true;
    }
  }
  return false;
}

std::optional<RefusalLogLimit::Summary> RefusalLogLimit::takeSummary(Clock::time_point now) {
  const std::optional<Clock::time_point> due = summaryDue();
  // At 59 s into a window nothing is returned. The swap hands the counts over and leaves an empty
  // summary, so no refusal is reported twice.
  if (!due || now < *due) return std::nullopt;
  Summary summary;
  std::swap(summary, unlogged_);
  return summary;
}

std::optional<RefusalLogLimit::Clock::time_point> RefusalLogLimit::summaryDue() const {
  if (unlogged_.count == 0 || !windowStart_) return std::nullopt;
  return *windowStart_ + kWindow;
}

namespace {

std::mutex limitMutex;
RefusalLogLimit limit;

std::string uidList(const RefusalLogLimit::Summary& summary) {
  std::string text;
  for (const uid_t uid : summary.uids) text += (text.empty() ? "" : ", ") + std::to_string(uid);
  if (summary.moreUids) text += " and others";
  if (summary.unknownOwner) text += text.empty() ? "unknown" : ", unknown";
  return text;
}

// Called under limitMutex.
void logSummaryDue(RefusalLogLimit::Clock::time_point now) {
  const std::optional<RefusalLogLimit::Summary> summary = limit.takeSummary(now);
  if (!summary) return;
  LOG_WARN("%llu more connections or calls of other users refused in the last minute without a line each; "
           "their users' uids: %s",
           summary->count, uidList(*summary).c_str());
}

}  // namespace

bool admitRefusalLine(std::optional<uid_t> uid) {
  const RefusalLogLimit::Clock::time_point now = RefusalLogLimit::Clock::now();
  std::lock_guard<std::mutex> lock(limitMutex);
  // The summary must be taken before admit. admit may move the window start forward, which would
  // postpone the old window's summary to the end of the new window.
  logSummaryDue(now);
  return limit.admit(now, uid);
}

std::optional<RefusalLogLimit::Clock::time_point> logDueRefusalSummary() {
  std::lock_guard<std::mutex> lock(limitMutex);
  logSummaryDue(RefusalLogLimit::Clock::now());
  return limit.summaryDue();
}

}  // namespace rpc_guard
