#include "calendar/Recurrence.h"

#include <strings.h>

#include <algorithm>
#include <bitset>
#include <vector>
#include <limits>
#include <memory>

#include "calendar/IcalSupport.h"
#include "calendar/RecurrenceDates.h"
#include "calendar/RecurrenceGuard.h"
#include "calendar/RecurrenceParts.h"
#include "calendar/RecurrencePeriods.h"
#include "calendar/RecurrenceRuleCheck.h"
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

using dates::ceilDiv;
using dates::daysFromCivil;
using dates::daysInMonth;
using dates::floorDiv;
using dates::isLeapYear;
using dates::wallFields;
using dates::WallFields;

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

// A daily, hourly, minutely or secondly rule read for computed expansion (see expandRecurrence).
struct FineRule {
  icalrecurrencetype_frequency freq = ICAL_NO_RECURRENCE;
  std::int64_t step = 0;  // seconds between steps
  // A step expands within its wall-clock day (86400), hour (3600) or minute (60) into these hours,
  // minutes and seconds (empty: the step's own); 1 when it does not expand.
  std::int64_t unit = 1;
  std::vector<int> hourList;
  std::vector<int> minutes;
  std::vector<int> seconds;
  // BYSETPOS: the positions kept of the occurrences one step expands to (1 the first, -1 the last).
  std::vector<int> setPositions;
  ValueSet<13> months;
  ValueSet<32> monthDays;          // 1-31
  ValueSet<32> monthDaysFromEnd;   // -1 .. -31 as 1 .. 31
  ValueSet<367> yearDays;          // 1-366
  ValueSet<367> yearDaysFromEnd;   // -1 .. -366 as 1 .. 366
  ValueSet<7> weekdays;            // 0 Sunday
  ValueSet<24> hours;
  ValueSet<60> minuteLimit;
  ValueSet<60> secondLimit;
  std::uint64_t count = 0;
  std::int64_t until = std::numeric_limits<std::int64_t>::max();
  // The steps run on the zone's wall clock (daily rules, all-day series) rather than through
  // elapsed time; an all-day series keeps the dates of its occurrences, each once.
  bool wallClock = false;
  bool allDay = false;
  bool namesNoDay = false;  // a numbered BYDAY in a rule finer than monthly
  // A monthly or yearly rule steps through periods of this many months (0 for the others); each
  // expands to the dates periodDates gives at the times of its time parts or of its start.
  int periodMonths = 0;
  struct icalrecurrencetype periodRule {};
  WallFields start;  // of the first occurrence, on the rule's time line

  bool limited() const {
    return months.any || monthDays.any || monthDaysFromEnd.any || yearDays.any || yearDaysFromEnd.any ||
           weekdays.any || hours.any || minuteLimit.any || secondLimit.any;
  }
  std::size_t setSize() const {
    const auto sizeOf = [](const std::vector<int>& list) { return list.empty() ? std::size_t{1} : list.size(); };
    return sizeOf(hourList) * sizeOf(minutes) * sizeOf(seconds);
  }
  // Occurrences a step gives, and whether a walk from a later step can count the ones before it.
  std::size_t perStep() const;
  bool countedFromFirst() const { return count != 0 && (limited() || allDay || periodMonths != 0); }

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
    if (yearDays.any || yearDaysFromEnd.any) {
      const int fromEnd = (isLeapYear(f.year) ? 366 : 365) + 1 - f.yearDay;
      const bool named = (yearDays.any && yearDays.values[static_cast<std::size_t>(f.yearDay)]) ||
                         (yearDaysFromEnd.any && yearDaysFromEnd.values[static_cast<std::size_t>(fromEnd)]);
      if (!named) return Limit::kDay;
    }
    if (!weekdays.keeps(f.weekday)) return Limit::kDay;
    if (!hours.keeps(f.hour)) return Limit::kHour;
    if (!minuteLimit.keeps(f.minute)) return Limit::kMinute;
    if (!secondLimit.keeps(f.second)) return Limit::kSecond;
    return Limit::kNone;
  }
};

// The indexes BYSETPOS keeps of a set of `size` occurrences, ascending.
std::vector<std::size_t> keptPositions(const std::vector<int>& positions, std::size_t size) {
  std::vector<std::size_t> kept;
  for (const int position : positions) {
    const std::int64_t index = position > 0 ? position - 1 : static_cast<std::int64_t>(size) + position;
    if (index >= 0 && index < static_cast<std::int64_t>(size)) kept.push_back(static_cast<std::size_t>(index));
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::size_t FineRule::perStep() const {
  return setPositions.empty() ? setSize() : keptPositions(setPositions, setSize()).size();
}

bool hasNumberedDay(const struct icalrecurrencetype& rule) {
  for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (icalrecurrencetype_day_position(rule.by_day[i]) != 0) return true;
  }
  return false;
}

bool isGregorian(const char* rscale) { return rscale == nullptr || ::strcasecmp(rscale, "GREGORIAN") == 0; }

bool isFine(const struct icalrecurrencetype& rule) {
  return rule.freq == ICAL_HOURLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
         rule.freq == ICAL_SECONDLY_RECURRENCE;
}

// Monthly and yearly rules with BYSETPOS are computed too: libical's iterator expands a period's
// whole set again for each occurrence it looks at, which costs seconds where the set is large or
// the position beyond it. So are yearly rules with BYWEEKNO or BYYEARDAY: libical looks for their
// next date year after year inside one call, for as long as none comes (a Monday that is day 366),
// and its reading of BYWEEKNO is not followed here (it gives YEARLY;BYWEEKNO=2 dates in May): weeks
// are RFC 5545's, starting on WKST, week 1 the first with at least four days of the year.
bool isPeriodic(const struct icalrecurrencetype& rule) {
  if (rule.freq == ICAL_YEARLY_RECURRENCE && (hasAny(rule.by_week_no) || hasAny(rule.by_year_day)) &&
      isGregorian(rule.rscale)) {
    return true;
  }
  return (rule.freq == ICAL_MONTHLY_RECURRENCE || rule.freq == ICAL_YEARLY_RECURRENCE) && hasAny(rule.by_set_pos);
}

bool isComputed(const struct icalrecurrencetype& rule) {
  return isFine(rule) || rule.freq == ICAL_DAILY_RECURRENCE || isPeriodic(rule);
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

// Days counted from both ends (1 .. size and -1 .. -size) of a BYMONTHDAY or BYYEARDAY list.
template <std::size_t N, std::size_t Size>
void readDayList(const short (&list)[Size], ValueSet<N>& fromStart, ValueSet<N>& fromEnd) {
  for (std::size_t i = 0; i < Size && list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int value = list[i];
    if (value >= 1 && static_cast<std::size_t>(value) < N) fromStart.values.set(static_cast<std::size_t>(value));
    if (value <= -1 && static_cast<std::size_t>(-value) < N) fromEnd.values.set(static_cast<std::size_t>(-value));
  }
  fromEnd.any = fromEnd.values.any();
  // A list that names only days from the end is no list of days from the start.
  fromStart.any = hasAny(list) && !(fromEnd.any && fromStart.values.none());
}

// How a computed rule (isComputed) is expanded.
enum class Reading {
  kComputed,  // by FineExpansion
  kRefused,   // a part the rule's frequency does not take: it lists nothing
};

// BYSECOND, BYMINUTE and BYHOUR expand a step where RFC 5545 expands them: a daily rule into the
// hours, minutes and seconds of its day, an hourly one into the minutes and seconds of its hour, a
// minutely one into the seconds of its minute; finer parts limit.
void readTimeParts(const struct icalrecurrencetype& rule, FineRule& fine) {
  const ValueSet<24> hours = readValues<24>(rule.by_hour, 0);
  const ValueSet<60> minutes = readValues<60>(rule.by_minute, 0);
  const ValueSet<60> seconds = readValues<60>(rule.by_second, 0);
  if (rule.freq == ICAL_DAILY_RECURRENCE) {
    if (hours.any) fine.hourList = valuesOf(hours);
    if (minutes.any) fine.minutes = valuesOf(minutes);
    if (seconds.any) fine.seconds = valuesOf(seconds);
    if (hours.any || minutes.any || seconds.any) fine.unit = 86400;
    return;
  }
  fine.hours = hours;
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
}

// Reads a computed rule (isComputed). BYWEEKNO belongs to yearly rules only, and daily and monthly
// rules take no BYYEARDAY: such rules are refused, as libical refuses them. A numbered BYDAY in a
// rule finer than monthly names no day.
Reading readFineRule(const struct icalrecurrencetype& rule, const icaltimezone* zone, bool allDay, FineRule& fine) {
  const bool yearly = rule.freq == ICAL_YEARLY_RECURRENCE;
  if (rule.interval < 1 || !isGregorian(rule.rscale) || (hasAny(rule.by_week_no) && !yearly) ||
      ((rule.freq == ICAL_DAILY_RECURRENCE || rule.freq == ICAL_MONTHLY_RECURRENCE) && hasAny(rule.by_year_day))) {
    return Reading::kRefused;
  }
  for (std::size_t i = 0; i < ICAL_BY_MONTH_SIZE && rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (icalrecurrencetype_month_is_leap(rule.by_month[i])) return Reading::kRefused;
  }
  fine.freq = rule.freq;
  fine.wallClock = allDay || !isFine(rule);
  fine.allDay = allDay;
  fine.count = rule.count > 0 ? static_cast<std::uint64_t>(rule.count) : 0;
  fine.until = untilSeconds(rule.until, zone);
  for (std::size_t i = 0; i < ICAL_BY_SETPOS_SIZE && rule.by_set_pos[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    fine.setPositions.push_back(rule.by_set_pos[i]);
  }
  if (isPeriodic(rule)) {
    fine.periodMonths = (yearly ? 12 : 1) * rule.interval;
    fine.periodRule = rule;
    fine.unit = 0;
    if (hasAny(rule.by_hour)) fine.hourList = valuesOf(readValues<24>(rule.by_hour, 0));
    if (hasAny(rule.by_minute)) fine.minutes = valuesOf(readValues<60>(rule.by_minute, 0));
    if (hasAny(rule.by_second)) fine.seconds = valuesOf(readValues<60>(rule.by_second, 0));
    return Reading::kComputed;
  }
  fine.namesNoDay = hasNumberedDay(rule);
  const std::int64_t unit = rule.freq == ICAL_DAILY_RECURRENCE    ? 86400
                            : rule.freq == ICAL_HOURLY_RECURRENCE ? 3600
                            : rule.freq == ICAL_MINUTELY_RECURRENCE ? 60
                                                                    : 1;
  fine.step = unit * rule.interval;
  fine.months = readValues<13>(rule.by_month, 0);
  readDayList(rule.by_month_day, fine.monthDays, fine.monthDaysFromEnd);
  readDayList(rule.by_year_day, fine.yearDays, fine.yearDaysFromEnd);
  for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    fine.weekdays.any = true;
    const int weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[i])) - 1;  // SUNDAY is 1
    if (weekday >= 0 && weekday < 7) fine.weekdays.values.set(static_cast<std::size_t>(weekday));
  }
  readTimeParts(rule, fine);
  return Reading::kComputed;
}

// The occurrence starts a step at `instant` (wall clock `wall`) expands into, in time order, those
// BYSETPOS keeps; each keeps the offset of its step.
// The starts of the period of a monthly or yearly rule beginning at `position`: the dates BYSETPOS
// keeps of the period's dates (the positions count dates, as libical has always counted them), or
// all of them without BYSETPOS, each at every time of the time parts (or the start's), in time
// order.
void periodStarts(const FineRule& rule, std::int64_t position, std::vector<std::int64_t>& starts) {
  const WallFields at = wallFields(position);
  std::vector<std::int64_t> dates = periodDates(rule.periodRule, at.year, at.month, rule.start);
  if (!rule.setPositions.empty()) {
    std::vector<std::int64_t> kept;
    for (const std::size_t index : keptPositions(rule.setPositions, dates.size())) kept.push_back(dates[index]);
    dates.swap(kept);
  }
  const auto listOr = [](const std::vector<int>& list, int own) { return list.empty() ? std::vector<int>{own} : list; };
  for (const std::int64_t date : dates) {
    for (const int hour : listOr(rule.hourList, rule.start.hour)) {
      for (const int minute : listOr(rule.minutes, rule.start.minute)) {
        for (const int second : listOr(rule.seconds, rule.start.second)) {
          starts.push_back(date * 86400 + hour * 3600 + minute * 60 + second);
        }
      }
    }
  }
}

void stepStarts(const FineRule& rule, std::int64_t instant, std::int64_t wall, std::vector<std::int64_t>& starts) {
  starts.clear();
  if (rule.periodMonths != 0) {
    periodStarts(rule, instant, starts);
    return;
  }
  if (rule.unit == 1) {
    starts.push_back(instant);
  } else {
    const std::int64_t intoUnit = wall - floorDiv(wall, rule.unit) * rule.unit;
    const auto listOr = [](const std::vector<int>& list, std::int64_t own) {
      return list.empty() ? std::vector<int>{static_cast<int>(own)} : list;
    };
    const std::vector<int> hours = rule.unit == 86400 ? listOr(rule.hourList, intoUnit / 3600) : std::vector<int>{0};
    const std::vector<int> minutes = rule.unit >= 3600 ? listOr(rule.minutes, intoUnit / 60 % 60) : std::vector<int>{0};
    const std::vector<int> seconds = listOr(rule.seconds, intoUnit % 60);
    for (const int hour : hours) {
      for (const int minute : minutes) {
        for (const int second : seconds) starts.push_back(instant + hour * 3600 + minute * 60 + second - intoUnit);
      }
    }
  }
  if (rule.setPositions.empty()) return;
  std::vector<std::int64_t> kept;
  for (const std::size_t index : keptPositions(rule.setPositions, starts.size())) kept.push_back(starts[index]);
  starts.swap(kept);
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

// Records that the rule lists nothing at all, so that later expansions need not find it out again.
void rememberNothingComes(RecurrenceMemo* memo) {
  if (memo == nullptr) return;
  memo->ended = true;
  memo->capped = false;
  memo->endAt = std::numeric_limits<std::int64_t>::min();
}

// Records that no occurrence starts after `after` and before `until`.
void rememberQuiet(RecurrenceMemo& memo, std::int64_t after, std::int64_t until) {
  memo.quiet = true;
  memo.quietAfter = after;
  memo.quietUntil = until;
}

// Whether a weekly, monthly or yearly rule can have no occurrence (coarseRuleNamesNoDate), from the
// memo when an earlier expansion found out; a rule found to name dates is remembered, one that names
// none is left to the caller.
bool namesNoDateRemembered(const struct icalrecurrencetype& rule, const WallFields& start, RecurrenceMemo* memo) {
  if (memo != nullptr && memo->namesDates) return false;
  if (coarseRuleNamesNoDate(rule, start)) return true;
  if (memo != nullptr) memo->namesDates = true;
  return false;
}

// Whether the memo shows that no occurrence starting at `firstWanted` or later and at `lastWanted`
// or before exists.
bool knowsWindowEmpty(const RecurrenceMemo& memo, std::int64_t firstWanted, std::int64_t lastWanted) {
  if (memo.ended && firstWanted > memo.endAt) return true;
  return memo.quiet && firstWanted > memo.quietAfter && lastWanted < memo.quietUntil;
}

// How far a wall-clock time lies from its instant at most (the largest offsets from UTC, and an
// all-day occurrence's time of day), with room to spare.
constexpr std::int64_t kWallReach = 3 * 86400;

// The steps of a computed rule, from a computed or remembered first step on. Steps are positions
// on the rule's time line: instants for elapsed-time rules, wall-clock seconds for wall-clock ones.
class FineExpansion {
 public:
  FineExpansion(const FineRule& rule, std::int64_t dtStart, const icaltimezone* zone)
      : rule_(rule), zone_(zone), offsets_(rule.wallClock ? nullptr : zone) {
    if (!rule.wallClock) {
      dtStart_ = dtStart;
    } else if (rule.allDay) {
      // An all-day series starts at its date's midnight; whatever it holds beyond that moves along.
      const struct icaltimetype date = secondsToIcalTime(dtStart, zone, true);
      dtStart_ = daysFromCivil(date.year, date.month, date.day) * 86400;
      timeOfDay_ = dtStart - wallClockSeconds(date, zone);
    } else {
      dtStart_ = dtStart + utcOffsetAt(zone, dtStart);
    }
    rule_.start = wallFields(dtStart_);
    // Periods are counted in months from the start's month (from its January for a yearly rule).
    firstMonth_ = static_cast<std::int64_t>(rule_.start.year) * 12 +
                  (rule_.freq == ICAL_YEARLY_RECURRENCE ? 0 : rule_.start.month - 1);
  }

  RecurrenceResult run(std::int64_t duration, const icaltimezone* dateZone, RecurrenceWindow window,
                       const std::set<std::string>& excluded, RecurrenceLimits limits,
                       const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo);

 private:
  std::int64_t positionOf(std::int64_t step) const {
    if (rule_.periodMonths == 0) return dtStart_ + step * rule_.step;
    const std::int64_t month = firstMonth_ + step * rule_.periodMonths;
    const std::int64_t year = floorDiv(month, 12);
    return daysFromCivil(static_cast<int>(year), static_cast<int>(month - year * 12) + 1, 1) * 86400;
  }
  std::int64_t lastStep() const {
    if (rule_.periodMonths == 0) return (kLastSecond - dtStart_) / rule_.step;
    return (9999 * 12 + 11 - firstMonth_) / rule_.periodMonths;
  }
  // An instant, moved onto the rule's time line where it lies on or after the instant's own.
  std::int64_t earliestPosition(std::int64_t instant) const {
    return rule_.wallClock ? saturatingSub(instant, kWallReach) : instant;
  }
  std::int64_t latestPosition(std::int64_t instant) const {
    return rule_.wallClock ? saturatingSub(instant, -kWallReach) : instant;
  }
  // The instant an occurrence at `position` starts.
  std::int64_t instantAt(std::int64_t position) const;
  // The first step a wall-clock time failing `limit` at step `step` can be followed by a kept one.
  std::int64_t stepAfterFailure(std::int64_t step, std::int64_t position, std::int64_t wall, Limit limit);
  void startNear(std::int64_t firstWanted);

  FineRule rule_;
  const icaltimezone* zone_;
  std::int64_t firstMonth_ = 0;  // of a monthly or yearly rule's first period
  std::int64_t dtStart_ = 0;    // on the rule's time line
  std::int64_t timeOfDay_ = 0;  // of an all-day series' start
  OffsetCursor offsets_;
  std::vector<std::int64_t> starts_;
  std::int64_t step_ = 0;
  std::uint64_t counted_ = 0;  // occurrences before `step_`, for COUNT
  std::int64_t last_ = std::numeric_limits<std::int64_t>::min();  // the last occurrence before `step_`
  std::size_t steps_ = 0;
};

std::int64_t FineExpansion::instantAt(std::int64_t position) const {
  if (!rule_.wallClock) return position;
  const WallFields f = wallFields(position);
  struct icaltimetype wall = icaltime_null_time();
  wall.year = f.year;
  wall.month = f.month;
  wall.day = f.day;
  if (rule_.allDay) {
    wall.is_date = 1;
    return saturatingSub(wallClockSeconds(wall, zone_), -timeOfDay_);
  }
  wall.hour = f.hour;
  wall.minute = f.minute;
  wall.second = f.second;
  return wallClockSeconds(wall, zone_);
}

std::int64_t FineExpansion::stepAfterFailure(std::int64_t step, std::int64_t position, std::int64_t wall,
                                             Limit limit) {
  if (limit == Limit::kSecond) return step + 1;
  const std::int64_t target = nextWallUnit(wall, limit);
  // With the offset unchanged the wall clock gets there after `target - wall`; an offset that grows
  // on the way gets it there sooner. Far targets may cross more than one change: they are
  // approached once more from a day before.
  std::int64_t at = position + (target - wall);
  at = std::min(at, target - offsets_.at(at));
  if (target - wall > 2 * 86400) at -= 86400;
  return std::max(step + 1, ceilDiv(at - dtStart_, rule_.step));
}

void FineExpansion::startNear(std::int64_t firstWanted) {
  if (rule_.periodMonths != 0) {
    // The period holding `firstWanted`: nothing before it is listed (COUNT walks from the first).
    const WallFields wanted = wallFields(firstWanted);
    const std::int64_t month = static_cast<std::int64_t>(wanted.year) * 12 + wanted.month - 1;
    step_ = std::max<std::int64_t>(0, floorDiv(month - firstMonth_, rule_.periodMonths));
    return;
  }
  // A step's occurrences lie within its wall-clock day, hour or minute around it.
  const std::int64_t reach = saturatingSub(firstWanted, rule_.unit);
  if (reach <= dtStart_) return;
  step_ = floorDiv(reach - dtStart_, rule_.step);
  if (step_ == 0) return;
  const std::int64_t previous = positionOf(step_ - 1);
  stepStarts(rule_, previous, previous + offsets_.at(previous), starts_);
  if (!starts_.empty()) last_ = starts_.back();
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
  if (rule_.namesNoDay) return result;
  const std::int64_t firstWanted = saturatingSub(window.start, duration);
  // The same points on the rule's time line: every step that can reach the window lies within.
  const std::int64_t fromPosition = earliestPosition(firstWanted);
  const std::int64_t toPosition = latestPosition(window.end);
  const std::int64_t untilPosition = latestPosition(rule_.until);
  if (memo != nullptr && memo->ended && fromPosition > memo->endAt) {
    result.capped = memo->capped;
    return result;
  }
  // A monthly or yearly rule whose parts meet on no date lists nothing without a walk through its
  // periods.
  if (rule_.periodMonths != 0 && namesNoDateRemembered(rule_.periodRule, rule_.start, memo)) {
    rememberNothingComes(memo);
    return result;
  }
  // With COUNT and a limiting part only the kept steps count: they are counted from the first one.
  const bool counted = rule_.countedFromFirst();
  if (!counted) {
    startNear(fromPosition);
  } else if (memo != nullptr && memo->resumeStep > 0 &&
             saturatingSub(positionOf(memo->resumeStep), -rule_.unit) <= fromPosition) {
    step_ = memo->resumeStep;
    counted_ = memo->countedBefore;
    last_ = memo->lastBefore;
    steps_ = memo->stepsBefore;
  }
  const std::int64_t lastStep = this->lastStep();
  bool ended = false;  // by COUNT, UNTIL or the end of time
  RecurrenceMemo reached;
  for (bool more = true; more;) {
    if (step_ > lastStep) {
      ended = true;
      break;
    }
    const std::int64_t position = positionOf(step_);
    if (position - rule_.unit > toPosition) break;
    if (position - rule_.unit > untilPosition) {
      ended = true;
      break;
    }
    if (steps_ >= limits.maxSteps) {
      result.capped = true;
      break;
    }
    ++steps_;
    ++result.steps;
    const std::int64_t wall = position + offsets_.at(position);
    const Limit limit = rule_.failing(wall);
    if (limit != Limit::kNone) {
      step_ = stepAfterFailure(step_, position, wall, limit);
      continue;
    }
    stepStarts(rule_, position, wall, starts_);
    for (std::int64_t start : starts_) {
      if (start < dtStart_) continue;
      // An all-day series lists a date once, however many of its steps fall on it.
      if (rule_.allDay) start = floorDiv(start, 86400) * 86400;
      if (rule_.allDay && start <= last_) continue;
      if (rule_.count != 0 && counted_ >= rule_.count) {
        ended = true;
        more = false;
        break;
      }
      ++counted_;
      // Where a zone's offset moves by half an hour, the hours of two steps can overlap.
      if (start <= last_) continue;
      last_ = start;
      // Far before the window and UNTIL the time line's order is enough.
      if (start < fromPosition && start < earliestPosition(rule_.until)) continue;
      const std::int64_t occurrence = instantAt(start);
      if (occurrence > rule_.until) {
        ended = true;
        more = false;
        break;
      }
      if (occurrence > window.end) {
        more = false;
        break;
      }
      if (occurrence < window.start && saturatingSub(occurrence, -duration) < window.start) continue;
      if (!excluded.empty() && excluded.count(localDateDigits(occurrence, dateZone)) != 0) continue;
      if (result.taken >= limits.maxOccurrences) {
        result.overflowed = true;
        more = false;
        break;
      }
      ++result.taken;
      take(occurrence);
    }
    if (!more) break;
    // The next date of an all-day series comes with the first step of the next day at the earliest.
    const std::int64_t nextDay = floorDiv(position, 86400) * 86400 + 86400;
    step_ = rule_.allDay && rule_.periodMonths == 0 && last_ >= floorDiv(position, 86400) * 86400
                ? std::max(step_ + 1, ceilDiv(nextDay - dtStart_, rule_.step))
                : step_ + 1;
    if (counted && saturatingSub(positionOf(step_), -rule_.unit) <= fromPosition) {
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
      memo->endAt = std::max(last_, positionOf(std::min(step_, lastStep)));
    }
  }
  return result;
}

// The wall-clock time (or date) of an instant in `zone`, as a floating time.
struct icaltimetype floatingTime(std::int64_t instant, const icaltimezone* zone, bool isDate) {
  struct icaltimetype time = secondsToIcalTime(instant, zone, isDate);
  time.zone = nullptr;
  return time;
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
  if (!accepted) return false;
  if (!isComputed(rule)) return canMoveStart(rule);
  FineRule fine;
  return readFineRule(rule, nullptr, allDay, fine) == Reading::kComputed && !fine.countedFromFirst();
}

RecurrenceResult expandRecurrence(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                                  RecurrenceClock clock, const icaltimezone* dateZone, RecurrenceWindow window,
                                  const std::set<std::string>& excluded, RecurrenceLimits limits,
                                  const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo) {
  RecurrenceResult result;
  if (rrule.empty() || dtStart < kFirstSecond || dtStart > kLastSecond) return result;
  // A rule libical would read otherwise than written is refused: it never lists as another rule.
  if (!checkRecurrenceRule(rrule).accepted) return result;
  icalerror_clear_errno();
  struct icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
  if (rule.freq == ICAL_NO_RECURRENCE || icalerrno != ICAL_NO_ERROR) {
    icalerror_clear_errno();
    return result;
  }
  const icaltimezone* zone = clock.zone != nullptr ? clock.zone : icaltimezone_get_utc_timezone();
  if (duration < 0) duration = 0;
  // Daily and finer rules are computed: libical's iterator looks for their next occurrence step by
  // step inside one call (a minute at a time for a minutely rule), for as long as none comes.
  if (isComputed(rule)) {
    FineRule fine;
    const Reading reading = readFineRule(rule, zone, clock.allDay, fine);
    icalerror_clear_errno();
    if (reading == Reading::kRefused) return result;
    return FineExpansion(fine, dtStart, zone).run(duration, dateZone, window, excluded, limits, take, memo);
  }
  // libical walks the zone's wall clock from a floating start, and each time it gives is read with
  // the zone's data: its own reading of the zone inside the walk can put a time an hour off.
  const icaltimezone* walkZone = zone;
  const struct icaltimetype first = floatingTime(dtStart, zone, clock.allDay);
  if (!icaltime_is_null_time(rule.until) && !rule.until.is_date) {
    rule.until = floatingTime(untilSeconds(rule.until, zone), zone, false);
  }
  // An occurrence that began before the window but still lasts at its start belongs to it.
  const std::int64_t firstWanted = saturatingSub(window.start, duration);
  if (memo != nullptr && knowsWindowEmpty(*memo, firstWanted, window.end)) {
    result.ruleAccepted = true;
    result.capped = memo->ended && firstWanted > memo->endAt && memo->capped;
    icalerror_clear_errno();
    return result;
  }
  // RFC 5545 numbers days only in monthly and yearly rules: a weekly rule with a numbered BYDAY
  // names no day, as a finer one does.
  if ((rule.freq == ICAL_WEEKLY_RECURRENCE && hasNumberedDay(rule)) ||
      namesNoDateRemembered(rule, wallFields(wallClockSeconds(first, nullptr)), memo)) {
    // Accepted, and nothing to list: libical would look for a first occurrence for centuries.
    result.ruleAccepted = true;
    rememberNothingComes(memo);
    icalerror_clear_errno();
    return result;
  }
  // An all-day event's start is its date's midnight; whatever it holds beyond that moves along.
  const std::int64_t timeOfDay = clock.allDay ? dtStart - wallClockSeconds(first, walkZone) : 0;
  IteratorPtr iterator(icalrecur_iterator_new(rule, first));
  if (!iterator) {
    icalerror_clear_errno();
    return result;
  }
  result.ruleAccepted = true;
  if (firstWanted > kLastSecond) return result;
  const bool fromFirst = !(firstWanted > dtStart && canMoveStart(rule));
  if (!fromFirst) icalrecur_iterator_set_start(iterator.get(), floatingTime(firstWanted, walkZone, clock.allDay));

  bool ended = false;
  // The last occurrence walked, or a point before which the walk began.
  std::int64_t lastWalked = fromFirst ? dtStart : firstWanted - 1;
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
    if (start > window.end) {
      // The search for this one may have been long (a date that comes once in 28 years): a later
      // window before it is known to be empty.
      if (memo != nullptr) rememberQuiet(*memo, lastWalked, start);
      break;
    }
    lastWalked = start;
    if (start < window.start && saturatingSub(start, -duration) < window.start) continue;
    if (!excluded.empty() && excluded.count(localDateDigits(start, dateZone)) != 0) continue;
    if (result.taken >= limits.maxOccurrences) {
      result.overflowed = true;
      break;
    }
    ++result.taken;
    take(start);
  }
  // A walk from the first occurrence stops at the same point every time; any walk that ran out
  // has seen the last occurrence.
  if (memo != nullptr && (ended || (fromFirst && result.capped))) {
    memo->ended = true;
    memo->capped = result.capped;
    memo->endAt = lastWalked;
  }
  icalerror_clear_errno();
  return result;
}

}  // namespace calendar
