#pragma once
// The POSIX TZ strings that close TZif files ("CET-1CEST,M3.5.0,M10.5.0/3"): parsed, turned into
// the year's transitions, and, where iCalendar can say the same, into yearly RRULEs.

#include <cstdint>
#include <string>
#include <vector>

namespace zoneinfo {

struct PosixDate {
  enum class Kind { kMonthWeekDay, kJulianNoLeap, kZeroBasedDay };
  Kind kind = Kind::kMonthWeekDay;
  int month = 1;    // Mm.w.d
  int week = 1;     // 1-4, 5 for the last
  int weekday = 0;  // 0 Sunday
  int day = 0;      // Jn (1-365) or n (0-365)
  int time = 7200;  // seconds of local time; may be negative or past a day
};

struct PosixTz {
  std::string stdName;
  int stdOffset = 0;  // seconds east of UTC
  bool hasDst = false;
  std::string dstName;
  int dstOffset = 0;
  PosixDate dstStart;  // in standard time
  PosixDate dstEnd;    // in daylight time
};

// False when the text is not a TZ string of this form (a DST name without dates included).
bool parsePosixTz(const std::string& text, PosixTz& tz);

struct RuleTransition {
  std::int64_t at = 0;  // seconds since 1970
  int fromOffset = 0;
  int toOffset = 0;
  bool toDst = false;
  std::string toName;
  bool startsDst = false;  // made by dstStart
};

// The two transitions of the rule in `year`, in time order; none without DST.
std::vector<RuleTransition> ruleTransitionsOfYear(const PosixTz& tz, int year);

// The RRULE value ("FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU") whose occurrences, at the wall-clock time
// `date` resolves to, are the local dates of `date` in every year; empty when iCalendar cannot say
// it (a Julian day, or a time shifted across a month's end).
std::string yearlyRule(const PosixDate& date);

// The local date-time of `date` in `year` as seconds of wall-clock time since 1970.
std::int64_t wallClockOfDate(const PosixDate& date, int year);

}  // namespace zoneinfo
