#include "calendar/Recurrence.h"

#include <algorithm>
#include <bitset>
#include <vector>
#include <limits>
#include <memory>

#include "calendar/IcalSupport.h"
#include "runtime/StrUtil.h"

namespace calendar {

namespace {

// libical reads broken-down times up to the year 9999; a window beyond that holds nothing it could
// produce, and converting such seconds would overflow its fields.
constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
constexpr std::int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z

struct IteratorFree {
  void operator()(icalrecur_iterator* iterator) const { icalrecur_iterator_free(iterator); }
};
using IteratorPtr = std::unique_ptr<icalrecur_iterator, IteratorFree>;

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
  return a - b;
}

// libical moves an iterator to a later start correctly for rules that step by days or more.
bool canMoveStart(const struct icalrecurrencetype& rule) {
  return rule.count == 0 && (rule.freq == ICAL_DAILY_RECURRENCE || rule.freq == ICAL_WEEKLY_RECURRENCE ||
                             rule.freq == ICAL_MONTHLY_RECURRENCE || rule.freq == ICAL_YEARLY_RECURRENCE);
}

bool hasAny(const short* list) { return list[0] != ICAL_RECURRENCE_ARRAY_MAX; }

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t quotient = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? quotient - 1 : quotient;
}

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(int year, int month, int day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct WallFields {
  int year = 0;
  int month = 0;
  int day = 0;
  int weekday = 0;  // 0 Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The fields of a wall-clock time given as seconds (its fields read as UTC).
WallFields wallFields(std::int64_t wall) {
  const std::int64_t days = floorDiv(wall, 86400);
  const std::int64_t ofDay = wall - days * 86400;
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = floorDiv(shifted, 146097);
  const std::int64_t dayOfEra = shifted - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  WallFields fields;
  fields.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  fields.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  fields.year = static_cast<int>(yearOfEra + era * 400 + (fields.month <= 2 ? 1 : 0));
  fields.weekday = static_cast<int>(days - floorDiv(days + 4, 7) * 7 + 4) % 7;  // 1970-01-01 was a Thursday
  fields.hour = static_cast<int>(ofDay / 3600);
  fields.minute = static_cast<int>(ofDay / 60 % 60);
  fields.second = static_cast<int>(ofDay % 60);
  return fields;
}

// The offset of a zone at instants visited mostly in ascending order. Offsets change rarely, and
// never twice within a few hours: an offset found equal at both ends of such a span holds within it.
class OffsetCursor {
 public:
  explicit OffsetCursor(const icaltimezone* zone)
      : zone_(zone == icaltimezone_get_utc_timezone() ? nullptr : zone) {}

  int at(std::int64_t instant) {
    if (zone_ == nullptr) return 0;
    if (instant >= from_ && instant < to_) return offset_;
    constexpr std::int64_t kSpan = 6 * 3600;
    offset_ = utcOffsetAt(zone_, instant);
    from_ = instant;
    std::int64_t changed = instant + kSpan;
    if (utcOffsetAt(zone_, changed) != offset_) {
      std::int64_t same = instant;  // the last instant known to have `offset_`
      while (changed - same > 1) {
        const std::int64_t middle = same + (changed - same) / 2;
        (utcOffsetAt(zone_, middle) == offset_ ? same : changed) = middle;
      }
    }
    to_ = changed;
    return offset_;
  }

 private:
  const icaltimezone* zone_;
  std::int64_t from_ = 1;
  std::int64_t to_ = 0;
  int offset_ = 0;
};

// A part of a rule that keeps only some wall times; `failing` names the coarsest one a time fails.
enum class Limit { kNone, kMonth, kDay, kHour, kMinute, kSecond };

template <std::size_t N>
struct ValueSet {
  bool any = false;  // the rule has this part
  std::bitset<N> values;
  bool keeps(int value) const { return !any || (value >= 0 && static_cast<std::size_t>(value) < N && values[value]); }
};

template <std::size_t N, std::size_t Size>
ValueSet<N> readValues(const short (&list)[Size], int lowest) {
  ValueSet<N> set;
  for (std::size_t i = 0; i < Size && list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    set.any = true;
    const int value = list[i] - lowest;
    if (value >= 0 && static_cast<std::size_t>(value) < N) set.values.set(static_cast<std::size_t>(value));
  }
  return set;
}

template <std::size_t N>
std::vector<int> valuesOf(const ValueSet<N>& set) {
  std::vector<int> values;
  for (std::size_t i = 0; i < N; ++i) {
    if (set.values[i]) values.push_back(static_cast<int>(i));
  }
  return values;
}

// An hourly, minutely or secondly rule read for computed expansion (see expandRecurrence).
struct FineRule {
  icalrecurrencetype_frequency freq = ICAL_NO_RECURRENCE;
  std::int64_t step = 0;  // seconds between steps
  // A step expands within its wall-clock hour (3600) or minute (60) into these minutes and seconds
  // (empty: the step's own); 1 when it does not expand.
  std::int64_t unit = 1;
  std::vector<int> minutes;
  std::vector<int> seconds;
  ValueSet<13> months;
  ValueSet<32> monthDays;          // 1-31
  ValueSet<32> monthDaysFromEnd;   // -1 .. -31 as 1 .. 31
  ValueSet<7> weekdays;            // 0 Sunday
  ValueSet<24> hours;
  ValueSet<60> minuteLimit;
  ValueSet<60> secondLimit;
  std::uint64_t count = 0;
  std::int64_t until = std::numeric_limits<std::int64_t>::max();

  bool limited() const {
    return months.any || monthDays.any || monthDaysFromEnd.any || weekdays.any || hours.any || minuteLimit.any ||
           secondLimit.any;
  }
  std::size_t perStep() const {
    return (minutes.empty() ? 1 : minutes.size()) * (seconds.empty() ? 1 : seconds.size());
  }

  Limit failing(std::int64_t wall) const {
    if (!limited()) return Limit::kNone;
    const WallFields f = wallFields(wall);
    if (!months.keeps(f.month)) return Limit::kMonth;
    if (monthDays.any || monthDaysFromEnd.any) {
      const int fromEnd = daysInMonth(f.year, f.month) + 1 - f.day;
      const bool named = (monthDays.any && monthDays.values[static_cast<std::size_t>(f.day)]) ||
                         (monthDaysFromEnd.any && monthDaysFromEnd.values[static_cast<std::size_t>(fromEnd)]);
      if (!named) return Limit::kDay;
    }
    if (!weekdays.keeps(f.weekday)) return Limit::kDay;
    if (!hours.keeps(f.hour)) return Limit::kHour;
    if (!minuteLimit.keeps(f.minute)) return Limit::kMinute;
    if (!secondLimit.keeps(f.second)) return Limit::kSecond;
    return Limit::kNone;
  }
};

// libical walks these parts itself; the computed expansion leaves them out.
bool hasNumberedDay(const struct icalrecurrencetype& rule) {
  for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (icalrecurrencetype_day_position(rule.by_day[i]) != 0) return true;
  }
  return false;
}

bool isFine(const struct icalrecurrencetype& rule) {
  return rule.freq == ICAL_HOURLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
         rule.freq == ICAL_SECONDLY_RECURRENCE;
}

std::int64_t untilSeconds(struct icaltimetype until, const icaltimezone* zone) {
  if (icaltime_is_null_time(until)) return std::numeric_limits<std::int64_t>::max();
  if (until.is_date) {
    // An UNTIL date includes its own day.
    until.is_date = 0;
    until.hour = 23;
    until.minute = 59;
    until.second = 59;
  }
  return wallClockSeconds(until, icaltime_is_utc(until) ? nullptr : zone);
}

bool readFineRule(const struct icalrecurrencetype& rule, const icaltimezone* zone, bool allDay, FineRule& fine) {
  if (!isFine(rule) || allDay || rule.interval < 1 || rule.rscale != nullptr || hasAny(rule.by_set_pos) ||
      hasAny(rule.by_year_day) || hasAny(rule.by_week_no) || hasNumberedDay(rule)) {
    return false;
  }
  for (std::size_t i = 0; i < ICAL_BY_MONTH_SIZE && rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (icalrecurrencetype_month_is_leap(rule.by_month[i])) return false;
  }
  fine.freq = rule.freq;
  const std::int64_t unit = rule.freq == ICAL_HOURLY_RECURRENCE ? 3600 : rule.freq == ICAL_MINUTELY_RECURRENCE ? 60 : 1;
  fine.step = unit * rule.interval;
  fine.months = readValues<13>(rule.by_month, 0);
  const ValueSet<32> monthDays = readValues<32>(rule.by_month_day, 0);
  const ValueSet<32> fromEnd = [&] {
    ValueSet<32> set;
    for (std::size_t i = 0; i < ICAL_BY_MONTHDAY_SIZE && rule.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      const int value = -rule.by_month_day[i];
      if (value >= 1 && value <= 31) set.values.set(static_cast<std::size_t>(value));
    }
    set.any = set.values.any();
    return set;
  }();
  fine.monthDaysFromEnd = fromEnd;
  fine.monthDays = monthDays;
  // A list that names only days from the end is no list of days from the start.
  if (fromEnd.any && monthDays.values.none()) fine.monthDays.any = false;
  for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    fine.weekdays.any = true;
    const int weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[i])) - 1;  // SUNDAY is 1
    if (weekday >= 0 && weekday < 7) fine.weekdays.values.set(static_cast<std::size_t>(weekday));
  }
  fine.hours = readValues<24>(rule.by_hour, 0);
  const ValueSet<60> minutes = readValues<60>(rule.by_minute, 0);
  const ValueSet<60> seconds = readValues<60>(rule.by_second, 0);
  // RFC 5545: BYMINUTE expands an hourly rule and limits finer ones; BYSECOND expands hourly and
  // minutely rules and limits secondly ones.
  if (rule.freq == ICAL_HOURLY_RECURRENCE) {
    if (minutes.any) fine.minutes = valuesOf(minutes);
    if (seconds.any) fine.seconds = valuesOf(seconds);
    if (minutes.any || seconds.any) fine.unit = 3600;
  } else if (rule.freq == ICAL_MINUTELY_RECURRENCE) {
    fine.minuteLimit = minutes;
    if (seconds.any) {
      fine.seconds = valuesOf(seconds);
      fine.unit = 60;
    }
  } else {
    fine.minuteLimit = minutes;
    fine.secondLimit = seconds;
  }
  fine.count = rule.count > 0 ? static_cast<std::uint64_t>(rule.count) : 0;
  fine.until = untilSeconds(rule.until, zone);
  return true;
}

// The occurrence starts a step at `instant` (wall clock `wall`) expands into, in time order; each
// keeps the offset of its step.
void stepStarts(const FineRule& rule, std::int64_t instant, std::int64_t wall, std::vector<std::int64_t>& starts) {
  starts.clear();
  if (rule.unit == 1) {
    starts.push_back(instant);
    return;
  }
  const std::int64_t intoUnit = wall - floorDiv(wall, rule.unit) * rule.unit;
  const std::vector<int> ownMinute{static_cast<int>(intoUnit / 60)};
  const std::vector<int> ownSecond{static_cast<int>(intoUnit % 60)};
  const std::vector<int>& minutes = rule.freq == ICAL_HOURLY_RECURRENCE && !rule.minutes.empty() ? rule.minutes
                                    : rule.freq == ICAL_HOURLY_RECURRENCE                       ? ownMinute
                                                                                                : std::vector<int>{0};
  const std::vector<int>& seconds = rule.seconds.empty() ? ownSecond : rule.seconds;
  for (const int minute : minutes) {
    for (const int second : seconds) starts.push_back(instant + minute * 60 + second - intoUnit);
  }
}

// The start of the next wall-clock month, day, hour or minute after `wall`.
std::int64_t nextWallUnit(std::int64_t wall, Limit limit) {
  switch (limit) {
    case Limit::kMonth: {
      const WallFields f = wallFields(wall);
      const int month = f.month == 12 ? 1 : f.month + 1;
      return daysFromCivil(f.month == 12 ? f.year + 1 : f.year, month, 1) * 86400;
    }
    case Limit::kDay:
      return (floorDiv(wall, 86400) + 1) * 86400;
    case Limit::kHour:
      return (floorDiv(wall, 3600) + 1) * 3600;
    case Limit::kMinute:
      return (floorDiv(wall, 60) + 1) * 60;
    default:
      return wall + 1;
  }
}

// The steps of a fine-grained rule, from a computed or remembered first step on.
class FineExpansion {
 public:
  FineExpansion(const FineRule& rule, std::int64_t dtStart, const icaltimezone* zone)
      : rule_(rule), dtStart_(dtStart), offsets_(zone) {}

  RecurrenceResult run(std::int64_t duration, const icaltimezone* dateZone, RecurrenceWindow window,
                       const std::set<std::string>& excluded, RecurrenceLimits limits,
                       const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo);

 private:
  std::int64_t instantOf(std::int64_t step) const { return dtStart_ + step * rule_.step; }
  // The first step a wall-clock time failing `limit` at step `step` can be followed by a kept one.
  std::int64_t stepAfterFailure(std::int64_t step, std::int64_t instant, std::int64_t wall, Limit limit);
  void startNear(std::int64_t firstWanted);

  const FineRule& rule_;
  const std::int64_t dtStart_;
  OffsetCursor offsets_;
  std::vector<std::int64_t> starts_;
  std::int64_t step_ = 0;
  std::uint64_t counted_ = 0;  // occurrences before `step_`, for COUNT
  std::int64_t last_ = std::numeric_limits<std::int64_t>::min();  // the last occurrence before `step_`
  std::size_t steps_ = 0;
};

std::int64_t FineExpansion::stepAfterFailure(std::int64_t step, std::int64_t instant, std::int64_t wall,
                                             Limit limit) {
  if (limit == Limit::kSecond) return step + 1;
  const std::int64_t target = nextWallUnit(wall, limit);
  // With the offset unchanged the wall clock gets there after `target - wall`; an offset that grows
  // on the way gets it there sooner. Far targets may cross more than one change: they are
  // approached once more from a day before.
  std::int64_t at = instant + (target - wall);
  at = std::min(at, target - offsets_.at(at));
  if (target - wall > 2 * 86400) at -= 86400;
  return std::max(step + 1, ceilDiv(at - dtStart_, rule_.step));
}

void FineExpansion::startNear(std::int64_t firstWanted) {
  // A step's occurrences lie within its wall-clock hour or minute around it.
  const std::int64_t reach = saturatingSub(firstWanted, rule_.unit);
  if (reach <= dtStart_) return;
  step_ = floorDiv(reach - dtStart_, rule_.step);
  if (step_ == 0) return;
  const std::int64_t previous = instantOf(step_ - 1);
  stepStarts(rule_, previous, previous + offsets_.at(previous), starts_);
  last_ = starts_.back();
  if (rule_.count == 0) return;
  const std::int64_t first = dtStart_;
  stepStarts(rule_, first, first + offsets_.at(first), starts_);
  const auto atStart = static_cast<std::uint64_t>(
      std::count_if(starts_.begin(), starts_.end(), [&](std::int64_t start) { return start >= dtStart_; }));
  counted_ = atStart + static_cast<std::uint64_t>(step_ - 1) * rule_.perStep();
}

RecurrenceResult FineExpansion::run(std::int64_t duration, const icaltimezone* dateZone, RecurrenceWindow window,
                                    const std::set<std::string>& excluded, RecurrenceLimits limits,
                                    const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo) {
  RecurrenceResult result;
  result.ruleAccepted = true;
  const std::int64_t firstWanted = saturatingSub(window.start, duration);
  if (memo != nullptr && memo->ended && firstWanted > memo->endAt) {
    result.capped = memo->capped;
    return result;
  }
  // With COUNT and a limiting part only the kept steps count: they are counted from the first one.
  const bool counted = rule_.count != 0 && rule_.limited();
  if (!counted) {
    startNear(firstWanted);
  } else if (memo != nullptr && memo->resumeStep > 0 &&
             saturatingSub(instantOf(memo->resumeStep), -rule_.unit) <= firstWanted) {
    step_ = memo->resumeStep;
    counted_ = memo->countedBefore;
    last_ = memo->lastBefore;
    steps_ = memo->stepsBefore;
  }
  const std::int64_t lastStep = (kLastSecond - dtStart_) / rule_.step;
  bool ended = false;  // by COUNT, UNTIL or the end of time
  RecurrenceMemo reached;
  for (bool more = true; more;) {
    if (step_ > lastStep) {
      ended = true;
      break;
    }
    const std::int64_t instant = instantOf(step_);
    if (instant - rule_.unit > window.end) break;
    if (instant - rule_.unit > rule_.until) {
      ended = true;
      break;
    }
    if (steps_ >= limits.maxSteps) {
      result.capped = true;
      break;
    }
    ++steps_;
    ++result.steps;
    const std::int64_t wall = instant + offsets_.at(instant);
    const Limit limit = rule_.failing(wall);
    if (limit != Limit::kNone) {
      step_ = stepAfterFailure(step_, instant, wall, limit);
      continue;
    }
    stepStarts(rule_, instant, wall, starts_);
    for (const std::int64_t start : starts_) {
      if (start < dtStart_) continue;
      if (rule_.count != 0 && counted_ >= rule_.count) {
        ended = true;
        more = false;
        break;
      }
      ++counted_;
      // Where a zone's offset moves by half an hour, the hours of two steps can overlap.
      if (start <= last_) continue;
      last_ = start;
      if (start > rule_.until) {
        ended = true;
        more = false;
        break;
      }
      if (start > window.end) {
        more = false;
        break;
      }
      if (start < window.start && saturatingSub(start, -duration) < window.start) continue;
      if (!excluded.empty() && excluded.count(localDateDigits(start, dateZone)) != 0) continue;
      if (result.taken >= limits.maxOccurrences) {
        result.overflowed = true;
        more = false;
        break;
      }
      ++result.taken;
      take(start);
    }
    if (!more) break;
    ++step_;
    if (counted && saturatingSub(instantOf(step_), -rule_.unit) <= firstWanted) {
      reached.resumeStep = step_;
      reached.countedBefore = counted_;
      reached.lastBefore = last_;
      reached.stepsBefore = steps_;
    }
  }
  if (memo != nullptr && counted) {
    if (reached.resumeStep > memo->resumeStep) {
      memo->resumeStep = reached.resumeStep;
      memo->countedBefore = reached.countedBefore;
      memo->lastBefore = reached.lastBefore;
      memo->stepsBefore = reached.stepsBefore;
    }
    if (ended || result.capped) {
      memo->ended = true;
      memo->capped = result.capped;
      memo->endAt = std::max(last_, instantOf(std::min(step_, lastStep)));
    }
  }
  return result;
}

}  // namespace

std::set<std::string> excludedDates(const std::string& exDate) {
  std::set<std::string> dates;
  if (exDate.empty()) return dates;
  for (const std::string& item : StrUtil::split(exDate, ",")) {
    if (!item.empty()) dates.insert(item);
  }
  return dates;
}

bool startsNearWindow(const std::string& rrule, bool allDay) {
  icalerror_clear_errno();
  const struct icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
  const bool accepted = rule.freq != ICAL_NO_RECURRENCE && icalerrno == ICAL_NO_ERROR;
  icalerror_clear_errno();
  FineRule fine;
  return accepted && (canMoveStart(rule) || (readFineRule(rule, nullptr, allDay, fine) &&
                                              !(fine.count != 0 && fine.limited())));
}

RecurrenceResult expandRecurrence(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                                  RecurrenceClock clock, const icaltimezone* dateZone, RecurrenceWindow window,
                                  const std::set<std::string>& excluded, RecurrenceLimits limits,
                                  const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo) {
  RecurrenceResult result;
  if (rrule.empty() || dtStart < kFirstSecond || dtStart > kLastSecond) return result;
  icalerror_clear_errno();
  struct icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
  if (rule.freq == ICAL_NO_RECURRENCE || icalerrno != ICAL_NO_ERROR) {
    icalerror_clear_errno();
    return result;
  }
  const icaltimezone* zone = clock.zone != nullptr ? clock.zone : icaltimezone_get_utc_timezone();
  if (duration < 0) duration = 0;
  FineRule fine;
  if (readFineRule(rule, zone, clock.allDay, fine)) {
    icalerror_clear_errno();
    return FineExpansion(fine, dtStart, zone).run(duration, dateZone, window, excluded, limits, take, memo);
  }
  // libical's iterator does not always return for an hourly or finer rule across a change of the
  // zone's offset (it can repeat one time for ever, or spin inside a call): such a rule is walked in
  // UTC, where its steps are elapsed time anyway.
  const icaltimezone* walkZone = isFine(rule) && !clock.allDay ? icaltimezone_get_utc_timezone() : zone;
  const struct icaltimetype first = secondsToIcalTime(dtStart, walkZone, clock.allDay);
  // An all-day event's start is its date's midnight; whatever it holds beyond that moves along.
  const std::int64_t timeOfDay = clock.allDay ? dtStart - wallClockSeconds(first, walkZone) : 0;
  IteratorPtr iterator(icalrecur_iterator_new(rule, first));
  if (!iterator) {
    icalerror_clear_errno();
    return result;
  }
  result.ruleAccepted = true;

  // An occurrence that began before the window but still lasts at its start belongs to it.
  const std::int64_t firstWanted = saturatingSub(window.start, duration);
  if (firstWanted > kLastSecond) return result;
  const bool fromFirst = !(firstWanted > dtStart && canMoveStart(rule));
  if (!fromFirst) {
    icalrecur_iterator_set_start(iterator.get(), secondsToIcalTime(firstWanted, walkZone, clock.allDay));
  } else if (memo != nullptr && memo->ended && firstWanted > memo->endAt) {
    // A walk from the first occurrence found nothing after that point before.
    result.capped = memo->capped;
    return result;
  }

  bool ended = false;
  std::int64_t lastWalked = dtStart;
  for (;;) {
    if (result.steps >= limits.maxSteps) {
      result.capped = true;
      break;
    }
    const struct icaltimetype next = icalrecur_iterator_next(iterator.get());
    if (icaltime_is_null_time(next)) {
      ended = true;
      break;
    }
    ++result.steps;
    const std::int64_t start = wallClockSeconds(next, walkZone) + timeOfDay;
    lastWalked = start;
    if (start > window.end) break;
    if (start < window.start && saturatingSub(start, -duration) < window.start) continue;
    if (!excluded.empty() && excluded.count(localDateDigits(start, dateZone)) != 0) continue;
    if (result.taken >= limits.maxOccurrences) {
      result.overflowed = true;
      break;
    }
    ++result.taken;
    take(start);
  }
  if (memo != nullptr && fromFirst && (ended || result.capped)) {
    memo->ended = true;
    memo->capped = result.capped;
    memo->endAt = lastWalked;
  }
  icalerror_clear_errno();
  return result;
}

}  // namespace calendar
