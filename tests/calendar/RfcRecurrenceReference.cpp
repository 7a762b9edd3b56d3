#include "calendar/RfcRecurrenceReference.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

namespace rfcref {

namespace {

constexpr std::int64_t kReferenceDay = 86400;
// No zone is further than this from UTC: a wall time and its instant lie within it of each other.
constexpr std::int64_t kWidestOffset = 15 * 3600;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

bool holds(const std::vector<int>& values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// A list naming positions of a range of `size` (1 .. size from its start, -1 .. -size from its end).
bool namesPosition(const std::vector<int>& values, std::int64_t position, std::int64_t size) {
  for (const int value : values) {
    if (value > 0 && value == position) return true;
    if (value < 0 && size + 1 + value == position) return true;
  }
  return false;
}

Civil civilFromDays(std::int64_t days) {
  // Candidates come in runs within one day: the last day's fields are kept.
  thread_local std::int64_t lastDays = std::numeric_limits<std::int64_t>::min();
  thread_local Civil lastCivil;
  if (days == lastDays) return lastCivil;
  Civil civil;
  std::int64_t year = 1970 + static_cast<std::int64_t>(static_cast<double>(days) / 365.2425);
  while (daysFromCivil(static_cast<int>(year), 1, 1) > days) --year;
  while (daysFromCivil(static_cast<int>(year) + 1, 1, 1) <= days) ++year;
  civil.year = static_cast<int>(year);
  civil.month = 1;
  while (civil.month < 12 && daysFromCivil(civil.year, civil.month + 1, 1) <= days) ++civil.month;
  civil.day = static_cast<int>(days - daysFromCivil(civil.year, civil.month, 1)) + 1;
  lastDays = days;
  lastCivil = civil;
  return civil;
}

const char* const kWeekdayNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

int weekdayFromName(const std::string& name) {
  for (int i = 0; i < 7; ++i) {
    if (name == kWeekdayNames[i]) return i;
  }
  return -1;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool allDigits(const std::string& text) {
  return !text.empty() && text.size() <= 18 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "+5", "-5" or "5" within [lowest, highest], never 0 when signed values are allowed.
bool readInteger(const std::string& text, int lowest, int highest, int* value) {
  std::string digits = text;
  int sign = 1;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    if (lowest >= 0) return false;
    sign = digits[0] == '-' ? -1 : 1;
    digits = digits.substr(1);
  }
  if (!allDigits(digits) || digits.size() > 4) return false;
  *value = sign * std::atoi(digits.c_str());
  if (lowest < 0 && *value == 0) return false;
  return *value >= lowest && *value <= highest;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type from = 0;
  for (;;) {
    const std::string::size_type at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

bool readList(const std::string& value, int lowest, int highest, std::vector<int>* out) {
  for (const std::string& item : split(value, ',')) {
    int number = 0;
    if (!readInteger(item, lowest, highest, &number)) return false;
    out->push_back(number);
  }
  return true;
}

bool readDays(const std::string& value, std::vector<DayOfWeek>* out) {
  for (const std::string& item : split(value, ',')) {
    if (item.size() < 2) return false;
    DayOfWeek day;
    day.weekday = weekdayFromName(item.substr(item.size() - 2));
    if (day.weekday < 0) return false;
    const std::string ordinal = item.substr(0, item.size() - 2);
    if (!ordinal.empty() && !readInteger(ordinal, -53, 53, &day.ordinal)) return false;
    out->push_back(day);
  }
  return true;
}

Rule refused(Rule rule, const std::string& fault) {
  rule.valid = false;
  rule.fault = fault;
  return rule;
}

// What the rule says of one date, as RFC 5545 reads its parts.
class RuleReading {
 public:
  RuleReading(const Rule& rule, const Civil& start, std::int64_t startDays, bool allDay)
      : rule_(rule), start_(start), startWeekday_(weekdayOfDays(startDays)), allDay_(allDay) {}

  // Week 1 of a year starts on WKST and is the first week with at least four days of that year.
  std::int64_t weekOneStart(std::int64_t year) const {
    const std::int64_t januaryFirst = daysFromCivil(static_cast<int>(year), 1, 1);
    const std::int64_t weekStart = januaryFirst - floorMod(weekdayOfDays(januaryFirst) - rule_.weekStart, 7);
    const std::int64_t daysInYear = weekStart + 7 - januaryFirst;
    return daysInYear >= 4 ? weekStart : weekStart + 7;
  }

  // Whether the rule names a date of the period; `weekYear` is the year whose weeks BYWEEKNO counts.
  // A date SKIP moved there (RFC 7529) stands for a day of `movedFrom`, its month, that the month
  // lacks: that day passed the day-of-month parts, and the month parts read that month.
  bool namesDate(std::int64_t days, std::int64_t weekYear, int movedFrom = 0) const {
    const Civil civil = civilFromDays(days);
    const int weekday = weekdayOfDays(days);
    const int monthLength = daysInMonth(civil.year, civil.month);
    const int yearDay = static_cast<int>(days - daysFromCivil(civil.year, 1, 1)) + 1;
    const bool moved = movedFrom != 0;
    const int month = moved ? movedFrom : civil.month;
    if (!rule_.byMonth.empty() && !holds(rule_.byMonth, month)) return false;
    if (!rule_.byWeekNo.empty()) {
      const std::int64_t first = weekOneStart(weekYear);
      const std::int64_t weeks = (weekOneStart(weekYear + 1) - first) / 7;
      const std::int64_t week = floorDiv(days - first, 7) + 1;
      if (week < 1 || week > weeks || !namesPosition(rule_.byWeekNo, week, weeks)) return false;
    }
    if (!rule_.byYearDay.empty() && !namesPosition(rule_.byYearDay, yearDay, daysInYear(civil.year))) return false;
    if (!moved && !rule_.byMonthDay.empty() && !namesPosition(rule_.byMonthDay, civil.day, monthLength)) return false;
    if (!rule_.byDay.empty() && !namesWeekday(civil, weekday, yearDay, monthLength)) return false;
    // What the rule leaves open comes from DTSTART, where its frequency does not range over it.
    const bool yearly = rule_.freq == kYearly;
    const bool noDays = rule_.byWeekNo.empty() && rule_.byYearDay.empty() && rule_.byMonthDay.empty();
    if (yearly && rule_.byMonth.empty() && noDays && rule_.byDay.empty() && month != start_.month) return false;
    // A yearly rule with days of the month but no month keeps DTSTART's month.
    if (yearly && rule_.byMonth.empty() && rule_.byWeekNo.empty() && rule_.byYearDay.empty() &&
        !rule_.byMonthDay.empty() && month != start_.month) {
      return false;
    }
    if (!moved && takesStartDay() && civil.day != start_.day) return false;
    if (rule_.freq == kWeekly && rule_.byDay.empty() && weekday != startWeekday_) return false;
    return true;
  }

  // Whether the rule names day `day` of a month (1 .. 31, or -1 .. -31 from its end), be the month
  // long enough or not.
  bool namesMonthDay(int day) const {
    if (takesStartDay()) return day == start_.day;
    return holds(rule_.byMonthDay, day);
  }

  // Hours, minutes and seconds: named by the rule, or DTSTART's where the frequency is coarser.
  bool namesHour(int hour) const {
    return rule_.byHour.empty() ? rule_.freq <= kHourly || hour == start_.hour : holds(rule_.byHour, hour);
  }
  bool namesMinute(int minute) const {
    return rule_.byMinute.empty() ? rule_.freq <= kMinutely || minute == start_.minute : holds(rule_.byMinute, minute);
  }
  bool namesSecond(int second) const {
    return rule_.bySecond.empty() ? rule_.freq <= kSecondly || second == start_.second : holds(rule_.bySecond, second);
  }

  bool allDay() const { return allDay_; }

 private:
  // A numbered day counts within the month in monthly rules and in yearly ones with BYMONTH, within
  // the year in other yearly rules; with BYWEEKNO only its weekday counts.
  bool namesWeekday(const Civil& civil, int weekday, int yearDay, int monthLength) const {
    for (const DayOfWeek& day : rule_.byDay) {
      if (day.weekday != weekday) continue;
      if (day.ordinal == 0 || !rule_.byWeekNo.empty()) return true;
      const bool inMonth = rule_.freq == kMonthly || !rule_.byMonth.empty();
      const int index = inMonth ? civil.day : yearDay;
      const int length = inMonth ? monthLength : daysInYear(civil.year);
      const int fromStart = (index - 1) / 7 + 1;
      const int fromEnd = (length - index) / 7 + 1;
      if (day.ordinal > 0 ? fromStart == day.ordinal : fromEnd == -day.ordinal) return true;
    }
    return false;
  }

  // A monthly or yearly rule naming no days takes DTSTART's day of the month.
  bool takesStartDay() const {
    const bool noDays = rule_.byWeekNo.empty() && rule_.byYearDay.empty() && rule_.byMonthDay.empty();
    return (rule_.freq == kYearly || rule_.freq == kMonthly) && noDays && rule_.byDay.empty();
  }

  const Rule& rule_;
  Civil start_;
  int startWeekday_;
  bool allDay_;
};

// One expansion: the periods of the rule from DTSTART's (or the first that can reach the window),
// each period's instances found by checking every candidate, BYSETPOS over them, then COUNT, UNTIL
// and the window.
class Expansion {
 public:
  Expansion(const Request& request, const Rule& rule)
      : request_(request),
        rule_(rule),
        elapsed_(!request.allDay && rule.freq <= kHourly),
        startWall_(request.allDay ? floorDiv(wallFromInstant(request.zone, request.dtStart), kReferenceDay) * kReferenceDay
                                  : wallFromInstant(request.zone, request.dtStart)),
        startDays_(floorDiv(startWall_, kReferenceDay)),
        start_(civilFromSeconds(startWall_)),
        reading_(rule, start_, startDays_, request.allDay) {
    timeOfDay_ = request.allDay ? request.dtStart - instantFromWall(request.zone, startWall_) : 0;
    // Only the hours, minutes and seconds the rule names are candidates: a period far from DTSTART
    // then costs a few looks, and a counted rule can be walked from DTSTART for centuries.
    for (int value = 0; value < 60; ++value) {
      if (value < 24 && reading_.namesHour(value)) hours_.push_back(value);
      if (reading_.namesMinute(value)) minutes_.push_back(value);
      if (reading_.namesSecond(value)) seconds_.push_back(value);
    }
  }

  Listing run() {
    listing_.accepted = true;
    for (const DayOfWeek& day : rule_.byDay) {
      if (day.ordinal != 0 && rule_.freq < kMonthly) return listing_;  // names no day
    }
    lastInstant_ = std::numeric_limits<std::int64_t>::min();
    lastDay_ = std::numeric_limits<std::int64_t>::min();
    const std::int64_t first = firstPeriod();
    if (first > 0) {
      std::int64_t periodStart = 0;
      if (periodSet(0, &set_, &periodStart)) noteStartNamed(set_);
      set_.clear();
    }
    if (request_.startAlwaysListed) {
      if (!emit(startWall_, request_.dtStart)) return listing_;
    } else {
      // Nothing before DTSTART is an instance; DTSTART itself is one where its period names it.
      lastInstant_ = request_.dtStart - 1;
      lastDay_ = startDays_ - 1;
    }
    // The instances of all periods are one set in time order: a period's own come after the ones of
    // the periods before it that lie earlier, also where SKIP moved some of them past its first day.
    for (std::int64_t index = first;; ++index) {
      if (index > std::numeric_limits<std::int64_t>::max() / rule_.interval) break;
      const std::int64_t period = index * rule_.interval;
      set_.clear();
      std::int64_t periodStart = 0;  // instant (elapsed) or wall seconds of the period's first moment
      if (!periodSet(period, &set_, &periodStart)) break;
      if (periodStart - reach() > request_.windowEnd) break;
      if (listing_.tooCostly) break;
      if (index == 0) noteStartNamed(set_);
      // No instance of this period or a later one comes before `periodStart - reach()`.
      if (!emitPendingBefore(periodStart - reach())) return listing_;
      addPending(set_);
    }
    emitPendingBefore(std::numeric_limits<std::int64_t>::max());
    return listing_;
  }

 private:
  // Whether DTSTART's own period names it.
  void noteStartNamed(const std::vector<std::int64_t>& set) {
    for (const std::int64_t position : set) {
      if (elapsed_          ? position == request_.dtStart
          : request_.allDay ? floorDiv(position, kReferenceDay) == startDays_
                            : position == startWall_) {
        listing_.startNamed = true;
      }
    }
  }

  // How far before its period's first moment a period's instance may lie, as an instant: a wall
  // time by the widest offset of any zone, and a date SKIP moves (RFC 7529) by one day more, to the
  // day before the first of its month.
  std::int64_t reach() const {
    if (elapsed_) return 0;
    const bool moves = rule_.skip != 0 && (rule_.freq == kMonthly || rule_.freq == kYearly);
    return kWidestOffset + (moves ? kReferenceDay : 0);
  }

  std::int64_t unit() const {
    return rule_.freq == kHourly ? 3600 : rule_.freq == kMinutely ? 60 : rule_.freq == kSecondly ? 1 : kReferenceDay;
  }

  bool spend(std::size_t effort) {
    effort_ += effort;
    if (effort_ > request_.effortBound) listing_.tooCostly = true;
    return !listing_.tooCostly;
  }

  // The first period that can hold an instance of the window. Without COUNT the periods before it
  // decide nothing.
  std::int64_t firstPeriod() const {
    if (rule_.count != 0) return 0;
    const std::int64_t lowest = request_.windowStart - request_.duration - (elapsed_ ? 3600 : kWidestOffset);
    if (lowest <= startWall_ - kWidestOffset || lowest <= request_.dtStart) return 0;
    std::int64_t periods = 0;  // frequency periods from DTSTART's to the one holding `lowest`
    const Civil at = civilFromSeconds(lowest);
    switch (rule_.freq) {
      case kYearly:
        periods = at.year - firstYear() - 1;  // week years may begin in the previous year
        break;
      case kMonthly:
        // A date SKIP moves forward lies in the month after its own.
        periods = (at.year - start_.year) * 12 + at.month - start_.month - (rule_.skip > 0 ? 1 : 0);
        break;
      case kWeekly:
        periods = floorDiv(weekStartOf(floorDiv(lowest, kReferenceDay)) - weekStartOf(startDays_), 7);
        break;
      case kDaily:
        periods = floorDiv(lowest, kReferenceDay) - startDays_;
        break;
      default:
        periods = floorDiv(lowest - (elapsed_ ? request_.dtStart : startWall_), unit()) - 1;
        break;
    }
    return std::max<std::int64_t>(0, floorDiv(periods, rule_.interval));
  }

  // The year of DTSTART's yearly period: with BYWEEKNO the year whose weeks hold its date (a date
  // of the last days of December may lie in week 1 of the next year, one of the first days of
  // January in the last week of the year before).
  std::int64_t firstYear() const {
    if (rule_.byWeekNo.empty()) return start_.year;
    if (startDays_ < reading_.weekOneStart(start_.year)) return start_.year - 1;
    if (startDays_ >= reading_.weekOneStart(start_.year + 1)) return start_.year + 1;
    return start_.year;
  }

  std::int64_t weekStartOf(std::int64_t days) const {
    return days - floorMod(weekdayOfDays(days) - rule_.weekStart, 7);
  }

  // The instances the rule names in one period (`period` frequency units after DTSTART's), in time
  // order, BYSETPOS applied: wall seconds, or instants for a rule in elapsed time.
  bool periodSet(std::int64_t period, std::vector<std::int64_t>* set, std::int64_t* periodStart) {
    if (rule_.freq <= kHourly) return fineSet(period, set, periodStart);
    std::int64_t firstDay = 0;
    std::int64_t lastDay = 0;  // exclusive
    std::int64_t weekYear = 0;
    switch (rule_.freq) {
      case kYearly: {
        weekYear = firstYear() + period;
        if (weekYear > 9000) return false;
        firstDay =
            rule_.byWeekNo.empty() ? daysFromCivil(static_cast<int>(weekYear), 1, 1) : reading_.weekOneStart(weekYear);
        lastDay = rule_.byWeekNo.empty() ? daysFromCivil(static_cast<int>(weekYear) + 1, 1, 1)
                                         : reading_.weekOneStart(weekYear + 1);
        break;
      }
      case kMonthly: {
        const std::int64_t months = static_cast<std::int64_t>(start_.year) * 12 + start_.month - 1 + period;
        if (months / 12 > 9000) return false;
        const int year = static_cast<int>(months / 12);
        const int month = static_cast<int>(months % 12) + 1;
        firstDay = daysFromCivil(year, month, 1);
        lastDay = firstDay + daysInMonth(year, month);
        break;
      }
      case kWeekly:
        if (period > 9000LL * 53) return false;
        firstDay = weekStartOf(startDays_) + 7 * period;
        lastDay = firstDay + 7;
        break;
      default:
        if (period > 9000LL * 366) return false;
        firstDay = startDays_ + period;
        lastDay = firstDay + 1;
        break;
    }
    *periodStart = firstDay * kReferenceDay;
    if (firstDay * kReferenceDay - reach() > request_.windowEnd) return true;
    std::vector<std::int64_t> named;
    for (std::int64_t days = firstDay; days < lastDay; ++days) {
      if (!spend(1)) return false;
      if (reading_.namesDate(days, weekYear)) named.push_back(days);
    }
    addSkippedDates(firstDay, lastDay, weekYear, &named);
    for (const std::int64_t days : named) {
      if (request_.allDay) {
        set->push_back(days * kReferenceDay);
        continue;
      }
      for (const int hour : hours_) {
        for (const int minute : minutes_) {
          for (const int second : seconds_) {
            if (!spend(1)) return false;
            set->push_back(days * kReferenceDay + hour * 3600 + minute * 60 + second);
          }
        }
      }
    }
    keepSetPositions(set);
    return true;
  }

  // RFC 7529's SKIP: a day the rule names that its month lacks (30 February, -31 of April) is left
  // out (OMIT), or moved to the day before it (BACKWARD: the month's last, or the last of the month
  // before) or after it (FORWARD: the first of the next month, or the month's own first), where
  // the rule's other parts are read on the moved date. The period keeps each date once.
  void addSkippedDates(std::int64_t firstDay, std::int64_t lastDay, std::int64_t weekYear,
                       std::vector<std::int64_t>* named) const {
    if (rule_.skip == 0 || (rule_.freq != kMonthly && rule_.freq != kYearly)) return;
    const Civil first = civilFromDays(firstDay);
    const Civil last = civilFromDays(lastDay - 1);
    for (std::int64_t months = first.year * 12LL + first.month - 1; months <= last.year * 12LL + last.month - 1;
         ++months) {
      const int year = static_cast<int>(months / 12);
      const int month = static_cast<int>(months % 12) + 1;
      const int length = daysInMonth(year, month);
      const std::int64_t monthFirst = daysFromCivil(year, month, 1);
      for (int day = length + 1; day <= 31; ++day) {
        const std::int64_t moved = rule_.skip > 0 ? monthFirst + length : monthFirst + length - 1;
        if (reading_.namesMonthDay(day) && keepsMoved(moved, month, firstDay, lastDay, weekYear)) {
          named->push_back(moved);
        }
      }
      for (int day = -31; day < -length; ++day) {
        const std::int64_t moved = rule_.skip > 0 ? monthFirst : monthFirst - 1;
        if (reading_.namesMonthDay(day) && keepsMoved(moved, month, firstDay, lastDay, weekYear)) {
          named->push_back(moved);
        }
      }
    }
    std::sort(named->begin(), named->end());
    named->erase(std::unique(named->begin(), named->end()), named->end());
  }

  // A moved date of a yearly rule with BYWEEKNO stays inside its year of weeks.
  bool keepsMoved(std::int64_t moved, int month, std::int64_t firstDay, std::int64_t lastDay,
                  std::int64_t weekYear) const {
    if (!rule_.byWeekNo.empty() && (moved < firstDay || moved >= lastDay)) return false;
    return reading_.namesDate(moved, weekYear, month);
  }

  // An hourly, minutely or secondly period: one unit of elapsed time from DTSTART + period units,
  // counted from the whole hour (minute) of the wall clock it starts in; for an all-day series the
  // unit of the floating wall clock from the start date's midnight, standing for its date.
  bool fineSet(std::int64_t period, std::vector<std::int64_t>* set, std::int64_t* periodStart) {
    if (period > std::numeric_limits<std::int64_t>::max() / 4 / unit()) return false;
    if (!spend(1)) return false;
    if (request_.allDay) {
      const std::int64_t position = startWall_ + period * unit();
      *periodStart = position;
      if (position - kWidestOffset > request_.windowEnd) return true;
      if (reading_.namesDate(floorDiv(position, kReferenceDay), 0)) set->push_back(floorDiv(position, kReferenceDay) * kReferenceDay);
      keepSetPositions(set);
      return true;
    }
    const std::int64_t step = request_.dtStart + period * unit();
    const std::int64_t stepWall = wallFromInstant(request_.zone, step);
    const std::int64_t into = rule_.freq == kHourly ? floorMod(stepWall, 3600) : floorMod(stepWall, 60);
    const std::int64_t from = rule_.freq == kSecondly ? step : step - into;
    *periodStart = from;
    if (from > request_.windowEnd) return true;
    static const std::vector<int> kOwn{0};
    const std::vector<int>& minutes = rule_.freq == kHourly ? minutes_ : kOwn;
    const std::vector<int>& seconds = rule_.freq >= kMinutely ? seconds_ : kOwn;
    for (const int minute : minutes) {
      for (const int second : seconds) {
        if (!spend(1)) return false;
        const std::int64_t instant = from + minute * 60 + second;
        if (namesInstant(instant)) set->push_back(instant);
      }
    }
    keepSetPositions(set);
    return true;
  }

  // Every part checked on the zone's wall clock at the instant.
  bool namesInstant(std::int64_t instant) const {
    const std::int64_t wall = wallFromInstant(request_.zone, instant);
    const Civil civil = civilFromSeconds(wall);
    return reading_.namesSecond(civil.second) && reading_.namesMinute(civil.minute) && reading_.namesHour(civil.hour) &&
           reading_.namesDate(floorDiv(wall, kReferenceDay), 0);
  }

  void keepSetPositions(std::vector<std::int64_t>* set) const {
    if (set->size() > 1) {
      std::sort(set->begin(), set->end());
      set->erase(std::unique(set->begin(), set->end()), set->end());
    }
    if (rule_.bySetPos.empty()) return;
    std::vector<std::int64_t> kept;
    const std::int64_t size = static_cast<std::int64_t>(set->size());
    for (std::int64_t i = 0; i < size; ++i) {
      if (namesPosition(rule_.bySetPos, i + 1, size)) kept.push_back((*set)[static_cast<std::size_t>(i)]);
    }
    set->swap(kept);
  }

  // A period's instances wait until no later period can hold an earlier one; an instance two periods
  // name is one.
  void addPending(const std::vector<std::int64_t>& set) {
    for (const std::int64_t position : set) {
      if (elapsed_) {
        pending_.emplace(position, wallFromInstant(request_.zone, position));
      } else if (request_.allDay) {
        pending_.emplace(instantFromWall(request_.zone, position) + timeOfDay_, position);
      } else {
        pending_.emplace(instantFromWall(request_.zone, position), position);
      }
    }
  }

  // Emits the waiting instances before the instant `bound`, in time order; false once the rule ends.
  bool emitPendingBefore(std::int64_t bound) {
    while (!pending_.empty() && pending_.begin()->first < bound) {
      const std::pair<std::int64_t, std::int64_t> instance = *pending_.begin();  // (instant, wall seconds)
      pending_.erase(pending_.begin());
      if (!emit(instance.second, instance.first)) {
        pending_.clear();
        return false;
      }
    }
    return true;
  }

  // One instance after the ones before it; false once the rule ends.
  bool emit(std::int64_t wall, std::int64_t instant) {
    const std::int64_t day = floorDiv(wall, kReferenceDay);
    if (request_.allDay ? day <= lastDay_ : instant <= lastInstant_) return true;  // before DTSTART, or again
    if (rule_.hasUntil) {
      const bool after = rule_.untilIsUtc    ? instant > rule_.until
                         : rule_.untilIsDate ? day > floorDiv(rule_.until, kReferenceDay)
                                             : wall > rule_.until;
      if (after) return false;
    }
    lastDay_ = day;
    lastInstant_ = instant;
    ++counted_;
    // An excluded date leaves out the instances that fall on it: a timed instance falls on the local
    // date of its instant (a time the clock skipped is read after the gap, on the date shown there),
    // an all-day one on its own date, also a date the zone's clock skipped.
    const std::int64_t onDay = request_.allDay ? day : floorDiv(wallFromInstant(request_.zone, instant), kReferenceDay);
    if (instant <= request_.windowEnd && instant + request_.duration >= request_.windowStart &&
        request_.excludedDays.count(onDay) == 0) {
      listing_.starts.push_back(instant);
    }
    return rule_.count == 0 || counted_ < rule_.count;
  }

  const Request& request_;
  const Rule& rule_;
  const bool elapsed_;
  const std::int64_t startWall_;
  const std::int64_t startDays_;
  const Civil start_;
  const RuleReading reading_;
  std::int64_t timeOfDay_ = 0;
  Listing listing_;
  std::int64_t lastInstant_ = 0;
  std::int64_t lastDay_ = 0;
  std::int64_t counted_ = 0;
  std::size_t effort_ = 0;
  std::vector<int> hours_, minutes_, seconds_;  // the values the rule names
  // Kept from period to period, so that a fine rule's many small periods allocate nothing.
  std::vector<std::int64_t> set_;
  std::set<std::pair<std::int64_t, std::int64_t>> pending_;  // (instant, wall seconds)
};

}  // namespace

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kLengths[month - 1];
}

int daysInYear(int year) { return isLeapYear(year) ? 366 : 365; }

// Whole 400-year cycles of 146097 days, counted in years that begin on 1 March so that a leap day
// is the last day of its year; 719468 days lie between 0000-03-01 and 1970-01-01.
std::int64_t daysFromCivil(int year, int month, int day) {
  const std::int64_t marchYear = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t cycle = floorDiv(marchYear, 400);
  const std::int64_t yearOfCycle = marchYear - cycle * 400;
  const std::int64_t monthFromMarch = (month + 9) % 12;
  const std::int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;
  const std::int64_t dayOfCycle = yearOfCycle * 365 + yearOfCycle / 4 - yearOfCycle / 100 + dayOfYear;
  return cycle * 146097 + dayOfCycle - 719468;
}

Civil civilFromSeconds(std::int64_t seconds) {
  const std::int64_t days = floorDiv(seconds, kReferenceDay);
  Civil civil = civilFromDays(days);
  const std::int64_t intoDay = seconds - days * kReferenceDay;
  civil.hour = static_cast<int>(intoDay / 3600);
  civil.minute = static_cast<int>(intoDay / 60 % 60);
  civil.second = static_cast<int>(intoDay % 60);
  return civil;
}

std::int64_t secondsFromCivil(const Civil& civil) {
  return daysFromCivil(civil.year, civil.month, civil.day) * kReferenceDay + civil.hour * 3600 + civil.minute * 60 +
         civil.second;
}

int weekdayOfDays(std::int64_t days) { return static_cast<int>(floorMod(days + 4, 7)); }  // 1970-01-01: Thursday

std::string wallText(std::int64_t wallSeconds, bool dateOnly) {
  const Civil c = civilFromSeconds(wallSeconds);
  char text[32];
  if (dateOnly) {
    std::snprintf(text, sizeof text, "%04d%02d%02d", c.year, c.month, c.day);
  } else {
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  }
  return text;
}

bool parseWallText(const std::string& text, std::int64_t* wallSeconds, bool* dateOnly) {
  std::string value = text;
  if (!value.empty() && value.back() == 'Z') value.pop_back();
  const bool date = value.size() == 8;
  if (!date && (value.size() != 15 || value[8] != 'T')) return false;
  const std::string digits = date ? value : value.substr(0, 8) + value.substr(9);
  if (!allDigits(digits)) return false;
  Civil c;
  c.year = std::atoi(digits.substr(0, 4).c_str());
  c.month = std::atoi(digits.substr(4, 2).c_str());
  c.day = std::atoi(digits.substr(6, 2).c_str());
  if (!date) {
    c.hour = std::atoi(digits.substr(8, 2).c_str());
    c.minute = std::atoi(digits.substr(10, 2).c_str());
    c.second = std::atoi(digits.substr(12, 2).c_str());
  }
  if (c.year < 1 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysInMonth(c.year, c.month) || c.hour > 23 ||
      c.minute > 59 || c.second > 60) {
    return false;
  }
  *wallSeconds = secondsFromCivil(c);
  if (dateOnly != nullptr) *dateOnly = date;
  return true;
}

int utcOffsetAt(const icaltimezone* zone, std::int64_t instant) {
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  if (zone == nullptr || zone == utc) return 0;
  const Civil c = civilFromSeconds(instant);
  struct icaltimetype t = icaltime_null_time();
  t.year = c.year;
  t.month = c.month;
  t.day = c.day;
  t.hour = c.hour;
  t.minute = c.minute;
  t.second = c.second;
  t.zone = utc;
  int daylight = 0;
  return icaltimezone_get_utc_offset_of_utc_time(const_cast<icaltimezone*>(zone), &t, &daylight);
}

std::vector<std::int64_t> offsetChanges(const icaltimezone* zone, std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> changes;
  for (std::int64_t at = from; at < to; at += 1800) {
    if (utcOffsetAt(zone, at) == utcOffsetAt(zone, at + 1800)) continue;
    std::int64_t same = at;
    std::int64_t differs = at + 1800;
    while (differs - same > 1) {
      const std::int64_t middle = same + (differs - same) / 2;
      (utcOffsetAt(zone, middle) == utcOffsetAt(zone, at) ? same : differs) = middle;
    }
    changes.push_back(differs);
  }
  return changes;
}

std::int64_t wallFromInstant(const icaltimezone* zone, std::int64_t instant) {
  return instant + utcOffsetAt(zone, instant);
}

std::int64_t instantFromWall(const icaltimezone* zone, std::int64_t wallSeconds) {
  // The offsets a day before and after, and at the wall time read as an instant, are every offset
  // that can apply near it (no zone changes twice within two days).
  const int before = utcOffsetAt(zone, wallSeconds - kReferenceDay);
  const int offsets[] = {before, utcOffsetAt(zone, wallSeconds), utcOffsetAt(zone, wallSeconds + kReferenceDay)};
  bool found = false;
  std::int64_t earliest = 0;
  for (const int offset : offsets) {
    const std::int64_t instant = wallSeconds - offset;
    if (utcOffsetAt(zone, instant) != offset) continue;
    if (!found || instant < earliest) earliest = instant;
    found = true;
  }
  return found ? earliest : wallSeconds - before;
}

Rule parseRule(const std::string& text) {
  Rule rule;
  std::map<std::string, std::string> parts;
  for (const std::string& part : split(text, ';')) {
    const std::string::size_type equals = part.find('=');
    if (equals == std::string::npos || equals == 0) return refused(rule, "no NAME=VALUE: " + part);
    const std::string name = upper(part.substr(0, equals));
    if (!parts.emplace(name, upper(part.substr(equals + 1))).second) return refused(rule, "twice: " + name);
  }
  static const char* const kFreqs[] = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  bool haveFreq = false;
  for (const auto& [name, value] : parts) {
    bool ok = true;
    if (name == "FREQ") {
      ok = false;
      for (int i = 0; i < 7; ++i) {
        if (value == kFreqs[i]) {
          rule.freq = static_cast<Freq>(i);
          ok = haveFreq = true;
        }
      }
    } else if (name == "INTERVAL" || name == "COUNT") {
      ok = allDigits(value) && std::strtoll(value.c_str(), nullptr, 10) > 0;
      if (ok) (name == "COUNT" ? rule.count : rule.interval) = std::strtoll(value.c_str(), nullptr, 10);
    } else if (name == "UNTIL") {
      ok = parseWallText(value, &rule.until, &rule.untilIsDate);
      rule.hasUntil = true;
      rule.untilIsUtc = ok && !rule.untilIsDate && value.back() == 'Z';
    } else if (name == "BYSECOND") {
      ok = readList(value, 0, 60, &rule.bySecond);
    } else if (name == "BYMINUTE") {
      ok = readList(value, 0, 59, &rule.byMinute);
    } else if (name == "BYHOUR") {
      ok = readList(value, 0, 23, &rule.byHour);
    } else if (name == "BYMONTHDAY") {
      ok = readList(value, -31, 31, &rule.byMonthDay);
    } else if (name == "BYYEARDAY") {
      ok = readList(value, -366, 366, &rule.byYearDay);
    } else if (name == "BYWEEKNO") {
      ok = readList(value, -53, 53, &rule.byWeekNo);
    } else if (name == "BYMONTH") {
      ok = readList(value, 1, 12, &rule.byMonth);
    } else if (name == "BYSETPOS") {
      ok = readList(value, -366, 366, &rule.bySetPos);
    } else if (name == "BYDAY") {
      ok = readDays(value, &rule.byDay);
    } else if (name == "RSCALE") {
      // RFC 7529: this reading knows the Gregorian calendar only.
      ok = value == "GREGORIAN";
      rule.hasRscale = ok;
    } else if (name == "SKIP") {
      ok = value == "OMIT" || value == "BACKWARD" || value == "FORWARD";
      rule.skip = value == "BACKWARD" ? -1 : value == "FORWARD" ? 1 : 0;
      rule.hasSkip = true;
    } else if (name == "WKST") {
      rule.weekStart = weekdayFromName(value);
      ok = rule.weekStart >= 0;
    } else {
      ok = false;
    }
    if (!ok) return refused(rule, "bad " + name + "=" + value);
  }
  if (!haveFreq) return refused(rule, "no FREQ");
  // RFC 7529: "The SKIP rule part MUST NOT be present unless the RSCALE rule part is present."
  if (rule.hasSkip && !rule.hasRscale) return refused(rule, "SKIP without RSCALE");
  if (rule.count != 0 && rule.hasUntil) return refused(rule, "COUNT and UNTIL");
  // RFC 5545's table: parts that do not apply to the frequency.
  if (!rule.byWeekNo.empty() && rule.freq != kYearly) return refused(rule, "BYWEEKNO outside a yearly rule");
  if (!rule.byYearDay.empty() && rule.freq >= kDaily && rule.freq <= kMonthly) {
    return refused(rule, "BYYEARDAY in a daily, weekly or monthly rule");
  }
  if (!rule.byMonthDay.empty() && rule.freq == kWeekly) return refused(rule, "BYMONTHDAY in a weekly rule");
  rule.valid = true;
  return rule;
}

Listing expand(const Request& request) {
  const Rule rule = parseRule(request.rrule);
  if (!rule.valid) return Listing{};
  Expansion expansion(request, rule);
  return expansion.run();
}

}  // namespace rfcref
