#pragma once
// A plain, slow reading of RFC 5545 recurrence rules, written apart from the product's expansion so
// that the two can be held against each other: it parses the rule text itself, does its own
// calendar arithmetic and decides each candidate instant by checking every part of the rule the
// way the RFC's text states it. It only reads zone offsets from libical's zone data.
//
// Readings it shares with the product where the RFC leaves room or forbids a shape:
// - DTSTART is an instance (and counts for COUNT) where the rule names it; RFC 5545 calls the set of a
//   DTSTART the rule does not name undefined, and such a DTSTART is left out as stored series have
//   always been listed (Request::startAlwaysListed reads it as the first instance instead);
// - a numbered BYDAY in a rule finer than MONTHLY (weekly included) names no day: nothing is listed;
// - BYSETPOS in daily and finer rules picks within what one step (day, hour, minute, second) holds;
// - FREQ=YEARLY with BYMONTHDAY but no BYMONTH (nor BYWEEKNO, BYYEARDAY) keeps DTSTART's month;
// - all-day (DATE) rules ignore BYHOUR, BYMINUTE and BYSECOND and list each date once, COUNT
//   counting dates;
// - timed hourly and finer rules step through elapsed time from DTSTART and read the zone's wall
//   clock only for their BY parts; daily and coarser ones run on the zone's wall clock, a wall time
//   that the clock skips read with the offset in force before the gap, one it shows twice at its
//   first instant;
// - BYWEEKNO outside yearly rules, BYYEARDAY in daily, weekly and monthly rules and BYMONTHDAY in
//   weekly ones are not applicable: such a rule is refused;
// - SKIP (RFC 7529) moves only days of the month a month lacks; a day of the year past the year's
//   end names no date (BYYEARDAY counts days of a year, it names no month's day).

#include <libical/ical.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace rfcref {

// ---- Civil calendar arithmetic (proleptic Gregorian, days counted from 1970-01-01) ----

bool isLeapYear(int year);
int daysInMonth(int year, int month);
int daysInYear(int year);
std::int64_t daysFromCivil(int year, int month, int day);

struct Civil {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Fields of seconds counted as if the clock were UTC (a wall clock's own seconds).
Civil civilFromSeconds(std::int64_t seconds);
std::int64_t secondsFromCivil(const Civil& civil);
// 0 Sunday .. 6 Saturday.
int weekdayOfDays(std::int64_t days);

// "20260315T090000" (or "20260315" for a date) from a wall clock's seconds.
std::string wallText(std::int64_t wallSeconds, bool dateOnly = false);
// The wall clock's seconds of "YYYYMMDD" or "YYYYMMDDTHHMMSS" (a trailing Z is ignored); false when
// the text is no such value.
bool parseWallText(const std::string& text, std::int64_t* wallSeconds, bool* dateOnly = nullptr);

// ---- Zones: a null zone is UTC ----

int utcOffsetAt(const icaltimezone* zone, std::int64_t instant);
// The instants in [from, to) at which the zone's offset changes, found by looking at it every half
// hour and halving the span of each change.
std::vector<std::int64_t> offsetChanges(const icaltimezone* zone, std::int64_t from, std::int64_t to);
std::int64_t wallFromInstant(const icaltimezone* zone, std::int64_t instant);
// The instant a wall time names: where the clock shows it twice the first, where the clock skips it
// the offset in force before the gap.
std::int64_t instantFromWall(const icaltimezone* zone, std::int64_t wallSeconds);

// ---- Rules ----

enum Freq { kSecondly = 0, kMinutely, kHourly, kDaily, kWeekly, kMonthly, kYearly };

struct DayOfWeek {
  int ordinal = 0;  // 0: every such day of the period
  int weekday = 0;  // 0 Sunday
};

struct Rule {
  bool valid = false;
  std::string fault;  // why the text is no rule, or why the rule is refused
  Freq freq = kDaily;
  std::int64_t interval = 1;
  std::int64_t count = 0;  // 0: none
  bool hasUntil = false;
  bool untilIsDate = false;
  bool untilIsUtc = false;
  std::int64_t until = 0;  // an instant when UTC, else the wall clock's seconds (a date at midnight)
  std::vector<int> bySecond, byMinute, byHour, byMonthDay, byYearDay, byWeekNo, byMonth, bySetPos;
  std::vector<DayOfWeek> byDay;
  int weekStart = 1;  // WKST, 0 Sunday; Monday by default
  bool hasRscale = false;  // RSCALE=GREGORIAN (RFC 7529), the only scale read here
  bool hasSkip = false;
  int skip = 0;  // SKIP (RFC 7529): 0 OMIT, -1 BACKWARD, 1 FORWARD
};

// Reads a rule's text ("FREQ=WEEKLY;BYDAY=MO,TH", no "RRULE:" prefix), checking each value's range.
Rule parseRule(const std::string& text);

struct Request {
  std::string rrule;
  std::int64_t dtStart = 0;  // the first instance (UTC seconds); for an all-day series the date's start
  std::int64_t duration = 0;
  const icaltimezone* zone = nullptr;  // the event's zone; null is UTC
  bool allDay = false;
  std::int64_t windowStart = 0;         // an instance still lasting at it counts
  std::int64_t windowEnd = 0;           // an instance starting exactly at it counts
  std::set<std::int64_t> excludedDays;  // local dates (days from 1970-01-01) left out
  // DTSTART listed as the first instance also where the rule does not name it.
  bool startAlwaysListed = false;
  // Candidates, dates and periods the reading may look at before it gives up (then `tooCostly`).
  std::size_t effortBound = 20000000;
};

struct Listing {
  bool accepted = false;
  bool tooCostly = false;
  bool startNamed = false;           // the rule names DTSTART
  std::vector<std::int64_t> starts;  // UTC seconds, in time order
};

Listing expand(const Request& request);

}  // namespace rfcref
