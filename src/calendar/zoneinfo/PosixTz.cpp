/*
 * Parses a POSIX TZ string with a small cursor reader into names, offsets east of UTC and two rule
 * dates. It then resolves those dates for a given year into UTC transition instants, or rewrites a
 * month-week-day date as an iCalendar yearly RRULE. Parsing fills a PosixTz that the other
 * functions only read.
 */
#include "calendar/zoneinfo/PosixTz.h"

#include <algorithm>
#include <cctype>

#include "calendar/zoneinfo/CivilTime.h"

namespace zoneinfo {

namespace {

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}
  bool done() const { return at_ == text_.size(); }
  // Returns '\0' at the end, so the letter and digit tests stop there without a bounds check.
  char peek() const { return done() ? '\0' : text_[at_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }

  // "EST" or "<+0330>".
  bool name(std::string& out) {
    const std::size_t start = at_;
    if (take('<')) {
      const std::size_t close = text_.find('>', at_);
      if (close == std::string::npos) return false;
      out = text_.substr(at_, close - at_);
      at_ = close + 1;
      // A quoted name may hold signs and digits, but "<>" is rejected.
      return !out.empty();
    }
    while (std::isalpha(static_cast<unsigned char>(peek())) != 0) ++at_;
    out = text_.substr(start, at_ - start);
    return out.size() >= 3;
  }

  bool number(int& value, int most) {
    if (std::isdigit(static_cast<unsigned char>(peek())) == 0) return false;
    value = 0;
    while (std::isdigit(static_cast<unsigned char>(peek())) != 0) {
      value = value * 10 + (text_[at_++] - '0');
      // Fails as soon as the value passes `most`, which also keeps long runs of digits from
      // overflowing int.
      if (value > most) return false;
    }
    return true;
  }

  // [+-]hh[:mm[:ss]] as seconds.
  bool clock(int& seconds, int mostHours) {
    // The comma expression consumes an optional '+' and yields 1.
    const int sign = take('-') ? -1 : (take('+'), 1);
    int hours = 0, minutes = 0, secs = 0;
    if (!number(hours, mostHours)) return false;
    if (take(':') && (!number(minutes, 59) || (take(':') && !number(secs, 59)))) return false;
    // Example: "-1:30" gives -5400.
    seconds = sign * (hours * 3600 + minutes * 60 + secs);
    return true;
  }

  bool date(PosixDate& out) {
    if (take('M')) {
      out.kind = PosixDate::Kind::kMonthWeekDay;
      if (!number(out.month, 12) || out.month < 1 || !take('.') || !number(out.week, 5) || out.week < 1 ||
          !take('.') || !number(out.weekday, 6)) {
        return false;
      }
    } else if (take('J')) {
      out.kind = PosixDate::Kind::kJulianNoLeap;
      if (!number(out.day, 365) || out.day < 1) return false;
    } else {
      out.kind = PosixDate::Kind::kZeroBasedDay;
      if (!number(out.day, 365)) return false;
    }
    // Without "/time" a rule date takes effect at 02:00 local time; a given time may reach 167
    // hours.
    out.time = 7200;
    return !take('/') || clock(out.time, 167);
  }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

std::int64_t dayOfDate(const PosixDate& date, int year) {
  switch (date.kind) {
    case PosixDate::Kind::kJulianNoLeap: {
      const bool leap = daysInMonth(year, 2) == 29;
      // Jn never counts 29 February: in a leap year, days from 60 on move one later, so J60 is 1
      // March either way.
      return daysFromCivil(year, 1, 1) + date.day - 1 + (leap && date.day >= 60 ? 1 : 0);
    }
    case PosixDate::Kind::kZeroBasedDay:
      return daysFromCivil(year, 1, 1) + date.day;
    case PosixDate::Kind::kMonthWeekDay:
      break;
  }
  const std::int64_t first = daysFromCivil(year, date.month, 1);
  std::int64_t day = first + (date.weekday - weekdayOfDays(first) + 7) % 7 + 7 * (date.week - 1);
  while (day >= first + daysInMonth(year, date.month)) day -= 7;
  return day;
}

const char* const kWeekdays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

}  // namespace

bool parsePosixTz(const std::string& text, PosixTz& tz) {
  Reader reader(text);
  tz = PosixTz();
  int westOffset = 0;
  if (!reader.name(tz.stdName) || !reader.clock(westOffset, 24)) return false;
  // POSIX offsets count west, so "CET-1" gives stdOffset 3600.
  tz.stdOffset = -westOffset;
  if (reader.done()) return true;
  if (!reader.name(tz.dstName)) return false;
  tz.hasDst = true;
  // Without an explicit DST offset, daylight time is one hour ahead of standard time.
  tz.dstOffset = tz.stdOffset + 3600;
  if (reader.peek() != ',') {
    if (!reader.clock(westOffset, 24)) return false;
    tz.dstOffset = -westOffset;
  }
  return reader.take(',') && reader.date(tz.dstStart) && reader.take(',') && reader.date(tz.dstEnd) &&
         reader.done();
}

std::int64_t wallClockOfDate(const PosixDate& date, int year) {
  return dayOfDate(date, year) * kSecondsPerDay + date.time;
}

std::vector<RuleTransition> ruleTransitionsOfYear(const PosixTz& tz, int year) {
  std::vector<RuleTransition> transitions;
  if (!tz.hasDst) return transitions;
  RuleTransition start;
  // The start date is read in standard time and the end date in daylight time, so each subtracts
  // that offset. For CET-1CEST,M3.5.0 in 2024, DST starts at 31 March 02:00 local, which is 01:00
  // UTC.
  start.at = wallClockOfDate(tz.dstStart, year) - tz.stdOffset;
  start.fromOffset = tz.stdOffset;
  start.toOffset = tz.dstOffset;
  start.toDst = true;
  start.toName = tz.dstName;
  start.startsDst = true;
  RuleTransition end;
  end.at = wallClockOfDate(tz.dstEnd, year) - tz.dstOffset;
  end.fromOffset = tz.dstOffset;
  end.toOffset = tz.stdOffset;
  end.toName = tz.stdName;
  transitions = {start, end};
  // Sorting puts the end first where daylight time spans the new year.
  std::sort(transitions.begin(), transitions.end(),
            [](const RuleTransition& a, const RuleTransition& b) { return a.at < b.at; });
  return transitions;
}

std::string yearlyRule(const PosixDate& date) {
  if (date.kind != PosixDate::Kind::kMonthWeekDay) return std::string();
  const std::string head = "FREQ=YEARLY;BYMONTH=" + std::to_string(date.month);
  // Floor division by a day: -3600 gives -1, 7200 gives 0 and 90000 gives 1.
  const int shift = static_cast<int>((date.time >= 0 ? date.time : date.time - kSecondsPerDay + 1) / kSecondsPerDay);
  if (shift == 0) {
    const int ordinal = date.week == 5 ? -1 : date.week;
    return head + ";BYDAY=" + std::to_string(ordinal) + kWeekdays[date.weekday];
  }
  // The n-th weekday moved by whole days: that weekday among the seven month days it can fall on.
  const int shortest = date.month == 2 ? 28 : daysInMonth(2001, date.month);
  // Week n covers days 7(n-1)+1 to 7n, and the last week covers -7 to -1 from the month's end;
  // both are moved by shift.
  const int first = date.week == 5 ? -7 + shift : 7 * (date.week - 1) + 1 + shift;
  const int last = first + 6;
  // The moved range must fit even the shortest month of that kind: the last week with shift 1
  // gives -6..0 and is refused.
  const bool inMonth = date.week == 5 ? (first >= -shortest && last <= -1) : (first >= 1 && last <= shortest);
  if (!inMonth) return std::string();
  std::string days;
  for (int day = first; day <= last; ++day) days += (days.empty() ? "" : ",") + std::to_string(day);
  // The weekday moves with the days, so Sunday with shift -1 becomes SA.
  return head + ";BYDAY=" + kWeekdays[((date.weekday + shift) % 7 + 7) % 7] + ";BYMONTHDAY=" + days;
}

}  // namespace zoneinfo
