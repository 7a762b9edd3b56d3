#include "calendar/recurrence/DailyAndFinerRules.h"

#include <algorithm>
#include <bitset>
#include <cassert>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calendar/recurrence/CalendarScales.h"
#include "calendar/recurrence/DateArithmetic.h"
#include "calendar/recurrence/DayByDayCount.h"
#include "calendar/recurrence/MemoAndBound.h"
#include "calendar/recurrence/OfferOccurrence.h"
#include "calendar/recurrence/PartLists.h"
#include "calendar/recurrence/TimeLine.h"
#include "calendar/recurrence/WallClock.h"

namespace calendar {

namespace {

using dates::saturatingSub;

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
    to_ = nextOffsetChange(zone_, instant, offset_, instant + kSpan, kSpan);
    return offset_;
  }
  // The first instant after `instant` at which the offset may differ from the one at `instant`.
  std::int64_t steadyUntil(std::int64_t instant) {
    at(instant);
    return zone_ == nullptr ? std::numeric_limits<std::int64_t>::max() : to_;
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
  // Whether some value of the unit (0 .. `size` - 1) is left out.
  bool restricts(std::size_t size) const { return any && values.count() < size; }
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
  ValueSet<14> months;  // 13: the thirteenth month of the Coptic and Ethiopic scales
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
  // A rule of another scale reads BYMONTH (`months`, and `leapMonths` for its leap months),
  // BYMONTHDAY and BYYEARDAY in that scale's fields of the date.
  std::shared_ptr<ScaleCalendar> scale;
  ValueSet<14> leapMonths;

  bool limited() const {
    return months.any || leapMonths.any || monthDays.any || monthDaysFromEnd.any || yearDays.any ||
           yearDaysFromEnd.any || weekdays.any || hours.any || minuteLimit.any || secondLimit.any;
  }
  // Whether a day `day` of a range of `size` days is named by the lists (when there are any).
  template <std::size_t N>
  static bool namesDay(int day, int size, const ValueSet<N>& fromStart, const ValueSet<N>& fromEnd) {
    if (!fromStart.any && !fromEnd.any) return true;
    const int fromEndIndex = size + 1 - day;
    return (fromStart.any && day >= 0 && static_cast<std::size_t>(day) < N && fromStart.values[day]) ||
           (fromEnd.any && fromEndIndex >= 0 && static_cast<std::size_t>(fromEndIndex) < N &&
            fromEnd.values[fromEndIndex]);
  }
  // The coarsest of BYMONTH, BYMONTHDAY and BYYEARDAY the scale's fields of the day (days since
  // 1970-01-01) fail.
  Limit failsScale(std::int64_t day) const {
    const ScaleDate& date = scale->dateOf(day);
    if (months.any || leapMonths.any) {
      const bool named = date.leapMonth ? leapMonths.keeps(date.month) && leapMonths.any
                                        : months.keeps(date.month) && months.any;
      if (!named) return Limit::kMonth;
    }
    const bool named = namesDay(date.day, date.daysInMonth, monthDays, monthDaysFromEnd) &&
                       namesDay(date.yearDay, date.daysInYear, yearDays, yearDaysFromEnd);
    return named ? Limit::kNone : Limit::kDay;
  }
  std::size_t setSize() const {
    const auto sizeOf = [](const std::vector<int>& list) { return list.empty() ? std::size_t{1} : list.size(); };
    return sizeOf(hourList) * sizeOf(minutes) * sizeOf(seconds);
  }
  // Occurrences a step gives, and whether a walk from a later step can count the ones before it.
  std::size_t perStep() const;
  bool countedFromFirst() const { return count != 0 && (limited() || allDay); }

  // Which days from `day` to the end of its month of the scale pass the date parts, as dateFailing
  // reads them: a month BYMONTH leaves out passes none.
  DayRun scaleRun(std::int64_t day) const {
    const ScaleDate& date = scale->dateOf(day);
    DayRun run;
    run.end = day + std::max(1, date.daysInMonth - date.day + 1);
    if (failsScale(day) == Limit::kMonth) return run;
    for (std::int64_t next = day; next < run.end; ++next) {
      if (failsScale(next) == Limit::kNone && weekdays.keeps(dates::weekdayOf(next))) {
        run.passing |= std::uint64_t{1} << (next - day);
      }
    }
    return run;
  }
  // Whether a date passes the date parts of a Gregorian rule.
  bool gregorianDatePasses(const WallFields& f) const {
    assert(scale == nullptr);
    return dateFailing(f, /* read by another scale only */ 0) == Limit::kNone;
  }
  // Tells the date parts of Gregorian rules apart: rules with the same text pass the same dates.
  std::string datePartsKey() const {
    const auto part = [](const auto& set) { return (set.any ? "+" : "-") + set.values.to_string(); };
    return part(months) + part(monthDays) + part(monthDaysFromEnd) + part(yearDays) + part(yearDaysFromEnd) +
           part(weekdays);
  }

  Limit failing(std::int64_t wall) const {
    if (!limited()) return Limit::kNone;
    const WallFields f = wallFields(wall);
    const Limit date = dateFailing(f, floorDiv(wall, 86400));
    if (date != Limit::kNone) return date;
    return timeKept(f.hour, f.minute, f.second) ? Limit::kNone
           : !hours.keeps(f.hour)               ? Limit::kHour
           : !minuteLimit.keeps(f.minute)       ? Limit::kMinute
                                                : Limit::kSecond;
  }
  bool timeKept(int hour, int minute, int second) const {
    return hours.keeps(hour) && minuteLimit.keeps(minute) && secondLimit.keeps(second);
  }
  // The coarsest date part the date `day` (days since 1970, whose wall fields are `f`) fails
  // (kNone: it passes them all).
  Limit dateFailing(const WallFields& f, std::int64_t day) const {
    if (scale != nullptr) {
      const Limit limit = failsScale(day);
      if (limit != Limit::kNone) return limit;
    } else {
      if (!months.keeps(f.month)) return Limit::kMonth;
      if (!namesDay(f.day, daysInMonth(f.year, f.month), monthDays, monthDaysFromEnd) ||
          !namesDay(f.yearDay, isLeapYear(f.year) ? 366 : 365, yearDays, yearDaysFromEnd)) {
        return Limit::kDay;
      }
    }
    if (!weekdays.keeps(f.weekday)) return Limit::kDay;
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

bool isFine(const struct icalrecurrencetype& rule) {
  return rule.freq == ICAL_HOURLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
         rule.freq == ICAL_SECONDLY_RECURRENCE;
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

// BYMONTH, and for a rule of another scale the scale whose fields its day parts read.
void readMonths(const struct icalrecurrencetype& rule, FineRule& fine) {
  if (isGregorianScale(rule.rscale)) {
    fine.months = readValues<14>(rule.by_month, 0);
    return;
  }
  if (hasAny(rule.by_month) || hasAny(rule.by_month_day) || hasAny(rule.by_year_day)) {
    fine.scale = std::make_shared<ScaleCalendar>(rule.rscale);
  }
  for (std::size_t i = 0; i < ICAL_BY_MONTH_SIZE && rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int month = icalrecurrencetype_month_month(rule.by_month[i]);
    ValueSet<14>& set = icalrecurrencetype_month_is_leap(rule.by_month[i]) ? fine.leapMonths : fine.months;
    set.any = true;
    if (month >= 0 && month < 14) set.values.set(static_cast<std::size_t>(month));
  }
}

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

// Reads a daily or finer rule the judge accepts. A numbered BYDAY in such a rule names no day.
void readFineRule(const struct icalrecurrencetype& rule, const icaltimezone* zone, bool allDay, FineRule& fine) {
  fine.freq = rule.freq;
  fine.wallClock = allDay || !isFine(rule);
  fine.allDay = allDay;
  fine.count = rule.count > 0 ? static_cast<std::uint64_t>(rule.count) : 0;
  fine.until = untilSeconds(rule.until, zone);
  for (std::size_t i = 0; i < ICAL_BY_SETPOS_SIZE && rule.by_set_pos[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    fine.setPositions.push_back(rule.by_set_pos[i]);
  }
  fine.namesNoDay = hasNumberedDay(rule);
  const std::int64_t unit = rule.freq == ICAL_DAILY_RECURRENCE    ? 86400
                            : rule.freq == ICAL_HOURLY_RECURRENCE ? 3600
                            : rule.freq == ICAL_MINUTELY_RECURRENCE ? 60
                                                                    : 1;
  fine.step = unit * rule.interval;
  readMonths(rule, fine);
  readDayList(rule.by_month_day, fine.monthDays, fine.monthDaysFromEnd);
  readDayList(rule.by_year_day, fine.yearDays, fine.yearDaysFromEnd);
  for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    fine.weekdays.any = true;
    const int weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[i])) - 1;  // SUNDAY is 1
    if (weekday >= 0 && weekday < 7) fine.weekdays.values.set(static_cast<std::size_t>(weekday));
  }
  // An all-day rule reads no time parts (RFC 5545: they are ignored for DATE values).
  if (!allDay) readTimeParts(rule, fine);
}

// The occurrence starts a step at `instant` (wall clock `wall`) expands into, in time order, those
// BYSETPOS keeps; each keeps the offset of its step. The set is the product of the hours, minutes
// and seconds of the step's unit, each list in order, so that its n-th start is found by
// arithmetic: neither the set nor BYSETPOS needs all of it at once.
class StepSet {
 public:
  void load(const FineRule& rule, std::int64_t instant, std::int64_t wall) {
    const std::int64_t intoUnit = rule.unit == 1 ? 0 : wall - floorDiv(wall, rule.unit) * rule.unit;
    base_ = instant - intoUnit;
    const auto listOr = [](const std::vector<int>& list, std::int64_t own, std::vector<int>& into) {
      into.assign(1, static_cast<int>(own));
      if (!list.empty()) into = list;
    };
    listOr(rule.unit == 86400 ? rule.hourList : std::vector<int>{}, rule.unit == 86400 ? intoUnit / 3600 : 0, hours_);
    listOr(rule.unit >= 3600 ? rule.minutes : std::vector<int>{}, rule.unit >= 3600 ? intoUnit / 60 % 60 : 0,
           minutes_);
    listOr(rule.unit >= 60 ? rule.seconds : std::vector<int>{}, rule.unit >= 60 ? intoUnit % 60 : 0, seconds_);
    const auto size = static_cast<std::int64_t>(hours_.size() * minutes_.size() * seconds_.size());
    picked_ = !rule.setPositions.empty();
    kept_.clear();
    if (picked_) {
      for (const std::size_t index : keptPositions(rule.setPositions, static_cast<std::size_t>(size))) {
        kept_.push_back(static_cast<std::int64_t>(index));
      }
    }
    size_ = picked_ ? static_cast<std::int64_t>(kept_.size()) : size;
  }
  std::int64_t size() const { return size_; }
  std::int64_t at(std::int64_t n) const {
    assert(n >= 0 && n < size_);
    const std::int64_t index = picked_ ? kept_[static_cast<std::size_t>(n)] : n;
    const auto secondCount = static_cast<std::int64_t>(seconds_.size());
    const auto minuteCount = static_cast<std::int64_t>(minutes_.size());
    const int second = seconds_[static_cast<std::size_t>(index % secondCount)];
    const int minute = minutes_[static_cast<std::size_t>(index / secondCount % minuteCount)];
    const int hour = hours_[static_cast<std::size_t>(index / (secondCount * minuteCount))];
    return base_ + hour * 3600 + minute * 60 + second;
  }
  // The first start at `position` or later (size() when none).
  std::int64_t firstFrom(std::int64_t position) const {
    return firstAtOrAfter(size_, [this](std::int64_t n) { return at(n); }, position);
  }

 private:
  std::int64_t base_ = 0;
  std::vector<int> hours_, minutes_, seconds_;
  bool picked_ = false;
  std::vector<std::int64_t> kept_;
  std::int64_t size_ = 0;
};

// The first wall-clock time after `wall` (which fails `limit`) that can pass the rule's parts as
// far as that limit goes: the start of the next month or day, the next hour of BYHOUR (or the next
// day), the next minute of BYMINUTE (or the next hour), the next second of BYSECOND (or the next
// minute). A second failing BYSECOND thus costs one step, not one step per second.
std::int64_t nextCandidate(std::int64_t wall, Limit limit, const FineRule& rule) {
  const auto nextValue = [](const auto& set, int from, int size) {
    for (int value = from + 1; value < size; ++value) {
      if (set.values[static_cast<std::size_t>(value)]) return value;
    }
    return -1;
  };
  const std::int64_t day = floorDiv(wall, 86400) * 86400;
  const std::int64_t hour = floorDiv(wall, 3600) * 3600;
  const std::int64_t minute = floorDiv(wall, 60) * 60;
  switch (limit) {
    case Limit::kMonth: {
      if (rule.scale != nullptr) {
        // The first day of the scale's next month.
        const std::int64_t today = floorDiv(wall, 86400);
        const ScaleDate& date = rule.scale->dateOf(today);
        return (today + date.daysInMonth - date.day + 1) * 86400;
      }
      const WallFields f = wallFields(wall);
      const int month = f.month == 12 ? 1 : f.month + 1;
      return daysFromCivil(f.month == 12 ? f.year + 1 : f.year, month, 1) * 86400;
    }
    case Limit::kDay:
      return day + 86400;
    case Limit::kHour: {
      const int next = nextValue(rule.hours, static_cast<int>((wall - day) / 3600), 24);
      return next < 0 ? day + 86400 : day + next * 3600;
    }
    case Limit::kMinute: {
      const int next = nextValue(rule.minuteLimit, static_cast<int>((wall - hour) / 60), 60);
      return next < 0 ? hour + 3600 : hour + next * 60;
    }
    case Limit::kSecond: {
      const int next = nextValue(rule.secondLimit, static_cast<int>(wall - minute), 60);
      return next < 0 ? minute + 60 : minute + next;
    }
    default:
      return wall + 1;
  }
}

// The steps of a daily or finer rule, from a computed or remembered first step on. Steps are
// positions on the rule's time line: instants for elapsed-time rules, wall-clock seconds for
// wall-clock ones.
class FineExpansion {
 public:
  FineExpansion(const FineRule& rule, std::int64_t dtStart, const icaltimezone* zone)
      : rule_(rule), zone_(zone), offsets_(rule.wallClock ? nullptr : zone), instants_(zone, rule.allDay, 0) {
    if (!rule.wallClock) {
      dtStart_ = dtStart;
    } else if (rule.allDay) {
      // An all-day series starts at its date's midnight; whatever it holds beyond that moves along.
      const struct icaltimetype date = secondsToIcalTime(dtStart, zone, true);
      dtStart_ = daysFromCivil(date.year, date.month, date.day) * 86400;
      timeOfDay_ = dtStart - wallClockSeconds(date, zone);
      instants_ = WallInstants(zone, true, timeOfDay_);
    } else {
      dtStart_ = dtStart + utcOffsetAt(zone, dtStart);
      firstWall_ = firstWallFrom(dtStart, zone);
    }
    if (!rule.wallClock || rule.allDay) firstWall_ = dtStart_;
    dtStartInstant_ = dtStart;
  }

  RecurrenceResult run(std::int64_t duration, const icaltimezone* dateZone, RecurrenceWindow window,
                       const ExcludedDates& excluded, RecurrenceLimits limits,
                       const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo);

 private:
  std::int64_t positionOf(std::int64_t step) const { return dtStart_ + step * rule_.step; }
  std::int64_t lastStep() const { return (kLastSecond - dtStart_) / rule_.step; }
  // The first position on the rule's time line whose occurrence can start at `instant` or later:
  // every occurrence at a position before it starts earlier.
  std::int64_t earliestPosition(std::int64_t instant) const {
    if (!rule_.wallClock) return instant;
    // An all-day occurrence starts its date's midnight plus the start's time of day.
    return firstWallFrom(rule_.allDay ? saturatingSub(instant, timeOfDay_) : instant, zone_);
  }
  std::int64_t latestPosition(std::int64_t instant) const {
    return rule_.wallClock ? saturatingSub(instant, -kWallReach) : instant;
  }
  // The instant an occurrence at `position` starts.
  std::int64_t instantAt(std::int64_t position) { return rule_.wallClock ? instants_.at(position) : position; }
  // The first step a wall-clock time failing `limit` at step `step` can be followed by a kept one.
  std::int64_t stepAfterFailure(std::int64_t step, std::int64_t position, std::int64_t wall, Limit limit);
  // The first step from `step` (kept, at `position`, wall clock `wall`) on that may fail a part,
  // leave the offset of `position`, or reach `limit`: the steps before it are all kept.
  std::int64_t endOfKeptRun(std::int64_t step, std::int64_t position, std::int64_t wall, std::int64_t limit);
  void startNear(std::int64_t firstWanted);
  // Moves a counted walk from its step on toward the steps whose occurrences can start at
  // `listedFrom` or later by counting the occurrences of whole days, up to the day in which the
  // count runs out; the days counted over are added to `result`.
  void countSteps(std::int64_t listedFrom, RecurrenceResult& result);

  // The spans of the loaded step's times (at `position`) whose instants may come out of their
  // order or meet, where the zone's clock jumped forward (none for a rule on elapsed time or dates).
  std::vector<SkippedWalls> disorderedAt(std::int64_t position) const {
    if (!rule_.wallClock || rule_.allDay) return {};
    const std::int64_t day = floorDiv(position, 86400) * 86400;
    return disorderedWalls(zone_, day, day + 86399);
  }
  // Counts and offers the loaded step's occurrences from the `n`-th up to the `end`-th (the times
  // around `gap`) in time order: a time the clock skipped is read after the jump, where it may meet
  // a time the rule names there (one instance) or come after later ones; none before DTSTART's
  // instant. False once the walk stops (then `ended` says whether the series ran out).
  bool takeInTimeOrder(const SkippedWalls& gap, std::int64_t n, std::int64_t end, std::int64_t firstWanted,
                       std::int64_t duration, const icaltimezone* dateZone, RecurrenceWindow window,
                       const ExcludedDates& excluded, RecurrenceLimits limits, RecurrenceResult& result,
                       const std::function<void(std::int64_t)>& take, bool& ended);
  // The distinct instances of the loaded step `k` (at `position`) that a walk counts, none before
  // DTSTART's instant and none showing `shownBefore` or earlier (the instants of the step before,
  // where the clock skipped a whole date); raises `shownBefore` to the latest time they show.
  std::int64_t heldInStep(std::int64_t k, std::int64_t position, std::int64_t& shownBefore);

  // How many fewer instances the steps from `from` up to `to` hold than a count of each step's
  // times gives (COUNT counts instants): where the zone's clock jumped forward, a time it skipped
  // names the instant of a time after the jump, which the rule may name too (in the same step, or
  // the next one where the clock skipped a whole date), and on DTSTART's day a time may name an
  // instant before DTSTART. Raises `last` to the latest time shown by such a step's instances.
  std::int64_t lostToGaps(std::int64_t from, std::int64_t to, std::int64_t& last);

  // A step of an elapsed-time rule expands within the wall-clock hour (minute) around it, read with
  // the step's offset. Where the zone's offset moves by a part of that unit between two steps, the
  // hour of one and that of the next can overlap: a time of the overlap is one instant, which both
  // steps name, and a time only one of them names may lie among the other's. Each instant then
  // belongs to one step: the earlier keeps its starts before the later one's hour begins, the later
  // one the rest of both, in time order. Whether the steps `k` and `k + 1` overlap so (both kept).
  bool overlapsNext(std::int64_t k);
  // The start of the hour (minute) that step `k` expands within.
  std::int64_t unitStartOf(std::int64_t k) const {
    const std::int64_t position = positionOf(k);
    const std::int64_t wall = position + utcOffsetAt(zone_, position);
    return position - (wall - floorDiv(wall, rule_.unit) * rule_.unit);
  }
  // Whether the zone's offset moves by a part of the rule's unit at an instant after `after` and
  // not after `upTo`; the changes are read about a year at a time.
  bool oddChangeWithin(std::int64_t after, std::int64_t upTo);
  // The starts step `k` (kept) holds as its own (see overlapsNext), in time order, none before
  // DTSTART; loads `set_`.
  void ownedStarts(std::int64_t k, std::vector<std::int64_t>& into);
  // How many fewer instances the steps from `from` up to `to` hold as their own than a count of each
  // step's starts gives: a step gives the next one the starts of the overlap, which the next one
  // holds once with its own.
  std::int64_t lostToOverlaps(std::int64_t from, std::int64_t to);

  FineRule rule_;
  const icaltimezone* zone_;
  std::int64_t dtStart_ = 0;    // on the rule's time line
  // The first wall time that names DTSTART's instant or a later one (a time the clock skipped just
  // before DTSTART names one after it; the first showing of a repeated hour, an earlier one), and
  // DTSTART's instant: nothing before it is an occurrence.
  std::int64_t firstWall_ = 0;
  std::int64_t dtStartInstant_ = 0;
  std::int64_t timeOfDay_ = 0;  // of an all-day series' start
  OffsetCursor offsets_;
  WallInstants instants_;  // of a wall-clock rule's occurrences
  StepSet set_;
  // The instants from `oddFrom_` up to `oddTo_` at which the offset moves by a part of the unit.
  std::vector<std::int64_t> oddChanges_;
  std::int64_t oddFrom_ = 1;
  std::int64_t oddTo_ = 0;
  std::vector<std::int64_t> owned_;
  // The step looked at next, the occurrences before it (for COUNT) and the start of the last of them.
  WalkPoint at_;
};

std::int64_t FineExpansion::stepAfterFailure(std::int64_t step, std::int64_t position, std::int64_t wall,
                                             Limit limit) {
  const std::int64_t target = nextCandidate(wall, limit, rule_);
  // With the offset unchanged the wall clock gets there after `target - wall`; an offset that grows
  // on the way gets it there sooner. Far targets may cross more than one change: they are
  // approached once more from a day before.
  std::int64_t at = position + (target - wall);
  at = std::min(at, target - offsets_.at(at));
  if (target - wall > 2 * 86400) at -= 86400;
  // An offset that shrinks on the way shows wall times again, which may pass (Chatham's clock goes
  // back from 03:45 to 02:45: after 03:00 fails BYHOUR=2, 02:45 comes again): the walk goes on
  // where it shrinks.
  const auto here = static_cast<int>(wall - position);
  if (offsets_.at(at) < here) at = std::min(at, nextOffsetChange(zone_, position, here, at, 6 * 3600));
  return std::max(step + 1, ceilDiv(at - dtStart_, rule_.step));
}

std::int64_t FineExpansion::endOfKeptRun(std::int64_t step, std::int64_t position, std::int64_t wall,
                                         std::int64_t limit) {
  // The coarsest wall-clock unit within which every part the step passes stays passed.
  std::int64_t unit = 86400;
  if (rule_.secondLimit.restricts(60)) {
    unit = 1;
  } else if (rule_.minuteLimit.restricts(60)) {
    unit = 60;
  } else if (rule_.hours.restricts(24)) {
    unit = 3600;
  }
  const std::int64_t wallEnd = (floorDiv(wall, unit) + 1) * unit;
  const std::int64_t end = std::min({position + (wallEnd - wall), offsets_.steadyUntil(position), limit});
  return std::max(step + 1, ceilDiv(end - dtStart_, rule_.step));
}

void FineExpansion::startNear(std::int64_t firstWanted) {
  // A step's occurrences lie within its wall-clock day, hour or minute around it.
  const std::int64_t reach = saturatingSub(firstWanted, rule_.unit);
  if (reach <= dtStart_) return;
  at_.step = floorDiv(reach - dtStart_, rule_.step);
  if (at_.step == 0) return;
  const std::int64_t previous = positionOf(at_.step - 1);
  set_.load(rule_, previous, previous + offsets_.at(previous));
  if (set_.size() != 0) at_.last = set_.at(set_.size() - 1);
  // The overlap of the two steps' hours is the later one's.
  if (overlapsNext(at_.step - 1)) at_.last = std::min(at_.last, unitStartOf(at_.step) - 1);
  if (rule_.count == 0) return;
  const std::int64_t first = dtStart_;
  set_.load(rule_, first, first + offsets_.at(first));
  const auto atStart = static_cast<std::uint64_t>(set_.size() - set_.firstFrom(dtStart_));
  at_.counted = atStart + static_cast<std::uint64_t>(at_.step - 1) * rule_.perStep();
  at_.counted -= static_cast<std::uint64_t>(lostToGaps(0, at_.step, at_.last));
}

void FineExpansion::countSteps(std::int64_t listedFrom, RecurrenceResult& result) {
  // The steps before `target` start all their occurrences before `listedFrom`.
  if (listedFrom < kFirstWall) return;
  const std::int64_t reach = std::min(listedFrom, kLastWall) - rule_.unit - dtStart_;
  if (reach <= 0) return;
  const std::int64_t target = std::min(lastStep() + 1, ceilDiv(reach, rule_.step));
  // A day or two of steps, or a few dozen, are walked as fast as they are counted: the count first
  // reads a table of 400 years of dates, the cost of walking thousands of daily steps.
  constexpr std::int64_t kWalkedSteps = 32;
  if (target <= at_.step || target - at_.step <= kWalkedSteps || (target - at_.step) * rule_.step <= 2 * 86400 ||
      at_.counted >= rule_.count) {
    return;
  }
  const FineRule& rule = rule_;
  StepLine line;
  line.start = dtStart_;
  line.step = rule.step;
  line.zone = rule.wallClock ? nullptr : zone_;
  line.allDay = rule.allDay;
  line.perStep = rule.perStep();
  // Dates of another scale follow no Gregorian cycle: they are read a month of the scale at a time.
  DayRule days;
  if (rule.scale != nullptr) {
    days.runFrom = [&rule](std::int64_t day) { return rule.scaleRun(day); };
  } else {
    days.cycle = DayCycle::of(
        rule.datePartsKey(), [&rule](const WallFields& f) { return rule.gregorianDatePasses(f); }, days.cycleMade);
  }
  StepCounter counter(line, std::move(days),
                      [&rule](int second) { return rule.timeKept(second / 3600, second / 60 % 60, second % 60); });
  const StepCounter::Reached reached = counter.count(at_.step, target, rule.count - at_.counted);
  result.countedOver += static_cast<std::size_t>(counter.daysCounted());
  if (reached.step == at_.step) return;
  const std::int64_t lost = lostToGaps(at_.step, reached.step, at_.last);
  at_.step = reached.step;
  at_.counted += reached.occurrences - static_cast<std::uint64_t>(lost);
  // Every occurrence of the steps from here on starts after this point, and the day before it
  // holds the last one counted.
  const std::int64_t position = positionOf(at_.step);
  at_.last = std::max(at_.last, rule.allDay ? floorDiv(position, 86400) * 86400 - 1 : position - rule.unit);
  if (reached.occurrences != 0) at_.idle = 0;
}

RecurrenceResult FineExpansion::run(std::int64_t duration, const icaltimezone* dateZone, RecurrenceWindow window,
                                    const ExcludedDates& excluded, RecurrenceLimits limits,
                                    const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo) {
  RecurrenceResult result;
  result.ruleAccepted = true;
  if (rule_.namesNoDay) return result;
  const std::int64_t firstWanted = saturatingSub(window.start, duration);
  // The same points on the rule's time line: every step that can reach the window lies within.
  const std::int64_t fromPosition = earliestPosition(firstWanted);
  const std::int64_t toPosition = latestPosition(window.end);
  const std::int64_t untilPosition = latestPosition(rule_.until);
  // With COUNT and a limiting part only the kept steps count: they are counted from the first one.
  const bool counted = rule_.countedFromFirst();
  WalkMemo walkMemo(memo, counted);
  if (walkMemo.endedBefore(fromPosition, result)) return result;
  // Starts before this point are neither listed nor needed but for their count.
  const std::int64_t listedFrom = std::min(fromPosition, earliestPosition(rule_.until));
  // Whether every occurrence of the steps before `step` starts before `listedFrom`: a step's
  // occurrences lie within its wall-clock day, hour or minute around it. A walk for this window may
  // go on from such a step, and one for a later window too.
  const auto clearBefore = [this, listedFrom](std::int64_t step) {
    return step > 0 && saturatingSub(positionOf(step - 1), -rule_.unit) <= listedFrom;
  };
  if (!counted) {
    startNear(fromPosition);
  } else {
    walkMemo.resume(at_, clearBefore);
  }
  const std::int64_t lastStep = this->lastStep();
  bool ended = false;  // by COUNT, UNTIL or the end of time
  bool stepsCounted = !counted;
  for (bool more = true; more;) {
    // The steps before the window are counted day by day, not walked (DTSTART's own step is
    // walked: it holds no occurrence before DTSTART).
    if (!stepsCounted && at_.step > 0) {
      stepsCounted = true;
      countSteps(listedFrom, result);
      if (clearBefore(at_.step)) walkMemo.pass(at_);
    }
    if (at_.step > lastStep) {
      ended = true;
      break;
    }
    const std::int64_t position = positionOf(at_.step);
    if (position - rule_.unit > toPosition) break;
    if (position - rule_.unit > untilPosition) {
      ended = true;
      break;
    }
    // The bound stops a walk that finds no occurrence for long, never a listing.
    if (boundStops(at_, limits, result)) break;
    const std::int64_t wall = position + offsets_.at(position);
    const Limit limit = rule_.failing(wall);
    if (limit != Limit::kNone) {
      at_.step = stepAfterFailure(at_.step, position, wall, limit);
      continue;
    }
    // Before the window a counted walk of single-instant steps counts a run of kept steps at once:
    // a secondly series limited by hour or day has thousands of them in a row.
    if (counted && rule_.unit == 1 && !rule_.allDay && position < listedFrom) {
      const std::int64_t runEnd =
          endOfKeptRun(at_.step, position, wall, std::min(listedFrom, saturatingSub(rule_.until, -1)));
      std::int64_t lastShown = at_.last;
      const auto instances = static_cast<std::uint64_t>(runEnd - at_.step) * rule_.perStep() -
                             static_cast<std::uint64_t>(lostToGaps(at_.step, runEnd, lastShown));
      if (runEnd > at_.step + 1 && at_.counted + instances < rule_.count) {
        at_.counted += instances;
        if (instances != 0) {
          at_.last = std::max(lastShown, positionOf(runEnd - 1));
          at_.idle = 0;
        }
        at_.step = runEnd;
        if (clearBefore(at_.step)) walkMemo.pass(at_);
        continue;
      }
    }
    set_.load(rule_, position, wall);
    // Counts the start (a time on the rule's time line; an instant a start before named is no
    // instance again) and offers it to the window; false: the walk ends.
    const auto countAndOffer = [&](std::int64_t start, std::int64_t ownDate) {
      if (start <= at_.last) return true;
      if (rule_.count != 0 && at_.counted >= rule_.count) {
        ended = true;
        return false;
      }
      ++at_.counted;
      at_.last = start;
      // Far before the window and UNTIL the time line's order is enough.
      if (start < listedFrom) return true;
      const Offered offered = offerOccurrence(instantAt(start), rule_.until, duration, dateZone, window, excluded,
                                              limits, result, take, ownDate);
      if (offered == Offered::kStop || offered == Offered::kPastUntil) {
        ended = offered == Offered::kPastUntil;
        return false;
      }
      return true;
    };
    // The times of a step whose instants follow their order, from the `n`-th up to the `end`-th.
    const auto takeInOrder = [&](std::int64_t n, std::int64_t end) {
      // A time a step before named already (the clock skipped a whole date, whose times name the
      // next date's instants) is no instance again.
      if (rule_.wallClock && !rule_.allDay) n = std::min(end, std::max(n, set_.firstFrom(saturatingSub(at_.last, -1))));
      if (!rule_.allDay) {
        // The starts before the window are counted without being looked at one by one.
        const std::int64_t skipTo = std::max(n, std::min(end, set_.firstFrom(listedFrom)));
        if (skipTo > n) {
          const auto noteLast = [this](std::int64_t k) { at_.last = std::max(at_.last, set_.at(k)); };
          if (!countPassedOver(at_, n, skipTo, rule_.count, noteLast)) {
            ended = true;
            return false;
          }
          n = skipTo;
        }
      }
      for (; n < end; ++n) {
        std::int64_t start = set_.at(n);
        // An all-day series lists a date once, however many of its steps fall on it.
        if (rule_.allDay) start = floorDiv(start, 86400) * 86400;
        if (!countAndOffer(start, rule_.allDay ? floorDiv(start, 86400) : kDateOfStart)) return false;
      }
      return true;
    };
    // The starts of a step whose hour overlaps the one of the step before or after it, each instant
    // once and in time order (see overlapsNext).
    const auto takeOwned = [&](const std::vector<std::int64_t>& starts) {
      for (const std::int64_t start : starts) {
        if (!countAndOffer(start, kDateOfStart)) return false;
      }
      return true;
    };
    if (overlapsNext(at_.step) || overlapsNext(at_.step - 1)) {
      ownedStarts(at_.step, owned_);
      if (!owned_.empty()) at_.idle = 0;
      if (!takeOwned(owned_)) break;
    } else {
      std::int64_t n = set_.firstFrom(firstWall_);
      if (n < set_.size()) at_.idle = 0;  // the step holds an occurrence
      for (const SkippedWalls& gap : disorderedAt(position)) {
        const std::int64_t from = std::max(n, set_.firstFrom(gap.first));
        const std::int64_t to = std::max(from, set_.firstFrom(gap.end + (gap.end - gap.first)));
        more = takeInOrder(n, from) && takeInTimeOrder(gap, from, to, firstWanted, duration, dateZone, window,
                                                       excluded, limits, result, take, ended);
        if (!more) break;
        n = to;
      }
      if (!more || !takeInOrder(n, set_.size())) break;
    }
    // The next date of an all-day series comes with the first step of the next day at the earliest.
    const std::int64_t nextDay = floorDiv(position, 86400) * 86400 + 86400;
    at_.step = rule_.allDay && at_.last >= floorDiv(position, 86400) * 86400
                   ? std::max(at_.step + 1, ceilDiv(nextDay - dtStart_, rule_.step))
                   : at_.step + 1;
    if (clearBefore(at_.step)) walkMemo.pass(at_);
  }
  walkMemo.finish(ended, result.capped, std::max(at_.last, positionOf(std::min(at_.step, lastStep))));
  return result;
}

bool FineExpansion::oddChangeWithin(std::int64_t after, std::int64_t upTo) {
  if (after < oddFrom_ - 1 || upTo >= oddTo_) {
    constexpr std::int64_t kSpan = std::int64_t{1} << 25;  // about a year
    oddFrom_ = after + 1;
    oddTo_ = std::max(upTo + 1, saturatingSub(oddFrom_, -kSpan));
    oddChanges_.clear();
    for (const OffsetChange& change : offsetChanges(zone_, oddFrom_, oddTo_)) {
      if ((change.after - change.before) % rule_.unit != 0) oddChanges_.push_back(change.at);
    }
  }
  const auto next = std::lower_bound(oddChanges_.begin(), oddChanges_.end(), after + 1);
  return next != oddChanges_.end() && *next <= upTo;
}

bool FineExpansion::overlapsNext(std::int64_t k) {
  if (rule_.wallClock || rule_.unit == 1 || k < 0 || k >= lastStep()) return false;
  const std::int64_t position = positionOf(k);
  const std::int64_t next = positionOf(k + 1);
  if (!oddChangeWithin(position, next)) return false;
  if (rule_.failing(position + utcOffsetAt(zone_, position)) != Limit::kNone ||
      rule_.failing(next + utcOffsetAt(zone_, next)) != Limit::kNone) {
    return false;
  }
  return unitStartOf(k + 1) < unitStartOf(k) + rule_.unit;
}

void FineExpansion::ownedStarts(std::int64_t k, std::vector<std::int64_t>& into) {
  into.clear();
  // The starts of step `j` from `from` up to `to`.
  const auto startsOf = [&](std::int64_t j, std::int64_t from, std::int64_t to) {
    const std::int64_t position = positionOf(j);
    set_.load(rule_, position, position + utcOffsetAt(zone_, position));
    for (std::int64_t n = set_.firstFrom(std::max(from, firstWall_)); n < set_.size() && set_.at(n) < to; ++n) {
      into.push_back(set_.at(n));
    }
  };
  constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();
  startsOf(k, std::numeric_limits<std::int64_t>::min(), overlapsNext(k) ? unitStartOf(k + 1) : kNoEnd);
  if (overlapsNext(k - 1)) {
    startsOf(k - 1, unitStartOf(k), kNoEnd);
    std::sort(into.begin(), into.end());
    into.erase(std::unique(into.begin(), into.end()), into.end());
  }
}

std::int64_t FineExpansion::lostToOverlaps(std::int64_t from, std::int64_t to) {
  if (rule_.wallClock || rule_.unit == 1 || from >= to) return 0;
  std::int64_t lost = 0;
  std::int64_t lastPair = 0;
  // The pairs of steps (k - 1, k) with k from `from` up to `to` whose offsets differ.
  const std::int64_t first = positionOf(std::max<std::int64_t>(from - 1, 0));
  for (const OffsetChange& change : offsetChanges(zone_, first + 1, saturatingSub(positionOf(to), -1))) {
    if ((change.after - change.before) % rule_.unit == 0) continue;
    const std::int64_t k = ceilDiv(change.at - dtStart_, rule_.step);
    if (k <= lastPair || !overlapsNext(k - 1)) continue;
    lastPair = k;
    std::vector<std::int64_t> given;  // the starts step k - 1 gives step k
    const std::int64_t position = positionOf(k - 1);
    set_.load(rule_, position, position + utcOffsetAt(zone_, position));
    for (std::int64_t n = set_.firstFrom(std::max(unitStartOf(k), firstWall_)); n < set_.size(); ++n) {
      given.push_back(set_.at(n));
    }
    if (k - 1 >= from && k - 1 < to) lost += static_cast<std::int64_t>(given.size());
    if (k >= from && k < to) {
      // Step k counts its own starts; those it is given are its own too unless it names them.
      const std::int64_t next = positionOf(k);
      set_.load(rule_, next, next + utcOffsetAt(zone_, next));
      for (const std::int64_t start : given) {
        const std::int64_t n = set_.firstFrom(start);
        if (n >= set_.size() || set_.at(n) != start) --lost;
      }
    }
  }
  return lost;
}

std::int64_t FineExpansion::lostToGaps(std::int64_t from, std::int64_t to, std::int64_t& last) {
  if (!rule_.wallClock) return lostToOverlaps(from, to);
  if (rule_.allDay || from >= to) return 0;
  const std::int64_t fromInstant = saturatingSub(instantAt(positionOf(from)), 2 * 86400);
  const std::int64_t toInstant = saturatingSub(instantAt(positionOf(to - 1)), -2 * 86400);
  std::int64_t lost = 0;
  std::int64_t done = from;  // the steps before it are looked at
  std::int64_t shownBefore = std::numeric_limits<std::int64_t>::min();
  // A step's count of its times leaves out those before DTSTART's wall time; at the second showing
  // of a repeated hour, the first showing of the times after it lies before DTSTART's instant.
  const auto lostIn = [&](std::int64_t k) {
    const std::int64_t position = positionOf(k);
    if (rule_.failing(position) != Limit::kNone) return;
    set_.load(rule_, position, position);
    const std::int64_t counted = set_.size() - (k == 0 ? set_.firstFrom(dtStart_) : 0);
    lost += counted - heldInStep(k, position, shownBefore);
    last = std::max(last, shownBefore);
  };
  if (from == 0 && firstWall_ != dtStart_) {
    lostIn(0);
    done = 1;
  }
  for (const SkippedWalls& gap : skippedWalls(zone_, fromInstant, toInstant)) {
    // The steps whose times lie on the days from the gap's to those of the times after it that the
    // skipped ones name.
    const std::int64_t firstDay = floorDiv(gap.first, 86400) * 86400;
    const std::int64_t endDay = floorDiv(gap.end + (gap.end - gap.first) - 1, 86400) * 86400 + 86400;
    std::int64_t k = std::max({done, from, ceilDiv(firstDay - dtStart_, rule_.step)});
    const std::int64_t end = std::min(to, ceilDiv(endDay - dtStart_, rule_.step));
    // Instances of earlier steps show earlier times, but for the step just looked at.
    if (k > done) shownBefore = std::numeric_limits<std::int64_t>::min();
    for (; k < end; ++k) lostIn(k);
    done = std::max(done, end);
  }
  return lost;
}

std::int64_t FineExpansion::heldInStep(std::int64_t k, std::int64_t position, std::int64_t& shownBefore) {
  return heldInOrder(
      k == 0 ? set_.firstFrom(firstWall_) : 0, set_.size(), disorderedAt(position), dtStartInstant_,
      [this](std::int64_t j) { return set_.at(j); }, [this](std::int64_t wall) { return set_.firstFrom(wall); },
      shownBefore);
}

bool FineExpansion::takeInTimeOrder(const SkippedWalls& gap, std::int64_t n, std::int64_t end, std::int64_t firstWanted,
                                    std::int64_t duration, const icaltimezone* dateZone, RecurrenceWindow window,
                                    const ExcludedDates& excluded, RecurrenceLimits limits, RecurrenceResult& result,
                                    const std::function<void(std::int64_t)>& take, bool& ended) {
  bool more = true;
  inTimeOrder(
      n, end, [this](std::int64_t k) { return set_.at(k); }, [&gap](std::int64_t wall) { return gap.read(wall); },
      [&](std::int64_t shown, std::int64_t instant) {
        if (instant < dtStartInstant_ || shown <= at_.last) return true;
        if (rule_.count != 0 && at_.counted >= rule_.count) {
          ended = true;
          more = false;
          return false;
        }
        ++at_.counted;
        at_.last = shown;
        if (instant < firstWanted && instant < rule_.until) return true;
        const Offered offered =
            offerOccurrence(instant, rule_.until, duration, dateZone, window, excluded, limits, result, take);
        if (offered == Offered::kStop || offered == Offered::kPastUntil) {
          ended = offered == Offered::kPastUntil;
          more = false;
        }
        return more;
      });
  return more;
}

}  // namespace

bool stepsCountedFromFirst(const struct icalrecurrencetype& rule, bool allDay) {
  FineRule fine;
  readFineRule(rule, nullptr, allDay, fine);
  return fine.countedFromFirst();
}

RecurrenceResult expandSteps(const struct icalrecurrencetype& rule, std::int64_t dtStart, std::int64_t duration,
                             RecurrenceClock clock, const icaltimezone* dateZone, RecurrenceWindow window,
                             const ExcludedDates& excluded, RecurrenceLimits limits,
                             const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo) {
  FineRule fine;
  readFineRule(rule, clock.zone, clock.allDay, fine);
  return FineExpansion(fine, dtStart, clock.zone).run(duration, dateZone, window, excluded, limits, take, memo);
}

}  // namespace calendar
