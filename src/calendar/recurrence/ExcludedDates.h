#pragma once
// The dates a series leaves out (its EXDATE), read once for the series: an occurrence is left out
// when its date in the listing's zone is one of them. Runs of excluded dates are also kept as spans
// of instants, so that an expansion passes over a run as a whole instead of occurrence by occurrence.

#include <libical/ical.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace calendar {

class ExcludedDates {
 public:
  ExcludedDates() = default;
  // `dates` as eight digits ("20260302"); a text that is no date leaves nothing out. The dates are
  // dates of `zone` (UTC when null).
  ExcludedDates(const std::set<std::string>& dates, const icaltimezone* zone);
  // The same of an ExDate text ("20260302,20260309").
  static ExcludedDates fromText(const std::string& exDate, const icaltimezone* zone);

  bool empty() const { return days_.empty(); }
  // Whether the date of `instant` in `zone` (the zone the dates were read for) is excluded.
  bool holds(std::int64_t instant, const icaltimezone* zone) const;
  // Whether the date (days since 1970-01-01) is excluded.
  bool holdsDate(std::int64_t day) const { return std::binary_search(days_.begin(), days_.end(), day); }
  // Spans [first, last] of instants whose dates are all excluded, ascending and apart; each lies
  // inside a run of excluded dates, a little short of its ends where the zone's offset changes.
  const std::vector<std::pair<std::int64_t, std::int64_t>>& spans() const { return spans_; }

 private:
  void addDay(const std::string& digits);
  void makeSpans();
  std::int64_t firstInstantOf(std::int64_t day) const;

  const icaltimezone* zone_ = nullptr;
  std::vector<std::int64_t> days_;  // days since 1970-01-01, ascending
  std::vector<std::pair<std::int64_t, std::int64_t>> spans_;
};

}  // namespace calendar
