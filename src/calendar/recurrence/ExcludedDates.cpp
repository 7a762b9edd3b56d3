#include "calendar/recurrence/ExcludedDates.h"

#include <algorithm>
#include <cstdlib>

#include "calendar/recurrence/DateArithmetic.h"
#include "calendar/recurrence/TimeLine.h"
#include "calendar/recurrence/WallClock.h"
#include "runtime/StrUtil.h"

namespace calendar {

namespace {

// An offset read at a run's ends may be off by a change of offset nearby: the span keeps this far
// from them.
constexpr std::int64_t kOffsetMargin = 3 * 3600;

bool readDay(const std::string& digits, std::int64_t& day) {
  if (digits.size() != 8 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const int year = std::atoi(digits.substr(0, 4).c_str());
  const int month = std::atoi(digits.substr(4, 2).c_str());
  const int dayOfMonth = std::atoi(digits.substr(6, 2).c_str());
  if (year < 1 || month < 1 || month > 12 || dayOfMonth < 1 || dayOfMonth > dates::daysInMonth(year, month)) {
    return false;
  }
  day = dates::daysFromCivil(year, month, dayOfMonth);
  return true;
}

}  // namespace

ExcludedDates::ExcludedDates(const std::set<std::string>& dates, const icaltimezone* zone)
    : zone_(zone == icaltimezone_get_utc_timezone() ? nullptr : zone) {
  for (const std::string& digits : dates) addDay(digits);
  makeSpans();
}

ExcludedDates ExcludedDates::fromText(const std::string& exDate, const icaltimezone* zone) {
  ExcludedDates excluded;
  excluded.zone_ = zone == icaltimezone_get_utc_timezone() ? nullptr : zone;
  for (const std::string& digits : StrUtil::split(exDate, ",")) excluded.addDay(digits);
  excluded.makeSpans();
  return excluded;
}

void ExcludedDates::addDay(const std::string& digits) {
  std::int64_t day = 0;
  if (readDay(digits, day)) days_.push_back(day);
}

void ExcludedDates::makeSpans() {
  std::sort(days_.begin(), days_.end());
  days_.erase(std::unique(days_.begin(), days_.end()), days_.end());
  for (std::size_t first = 0; first < days_.size();) {
    std::size_t last = first;
    while (last + 1 < days_.size() && days_[last + 1] == days_[last] + 1) ++last;
    const std::int64_t from = firstInstantOf(days_[first]) + kOffsetMargin;
    const std::int64_t to = firstInstantOf(days_[last] + 1) - 1 - kOffsetMargin;
    if (from <= to) spans_.emplace_back(from, to);
    first = last + 1;
  }
}

std::int64_t ExcludedDates::firstInstantOf(std::int64_t day) const {
  // The date's midnight as the walks read it: where the clock skipped it (a zone jumping at midnight,
  // or skipping the whole date), the first instant after the jump, which shows a later date; a date
  // the clock skipped holds no instant.
  return instantOfWall(day * 86400, zone_);
}

bool ExcludedDates::holds(std::int64_t instant, const icaltimezone* zone) const {
  if (days_.empty()) return false;
  const std::int64_t day = dates::floorDiv(instant + utcOffsetAt(zone, instant), 86400);
  return std::binary_search(days_.begin(), days_.end(), day);
}

}  // namespace calendar
