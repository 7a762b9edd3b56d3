#pragma once
// The occurrences of a recurrence rule inside a time window.
//
// Where the recurrence engine's pieces live (this folder, the library plimo_recurrence):
//   ExpandRecurrence       the entry points below, and the loop over the spans of excluded dates
//   WalkChoice             which walk takes a rule (walkOf), and the rule as that walk reads it
//   DailyAndFinerRules     the step walk: FineRule, StepSet, nextCandidate, FineExpansion
//   DayByDayCount          the step walk's count before the window (StepCounter), and the 400-year
//                          tables of the days a rule's date parts pass, kept for the process (DayCycle)
//   WeeklyAndCoarserRules  the period walk: PeriodExpansion
//   GregorianPeriods       what the period walk asks of a rule (PeriodSource); the Gregorian periods
//   PeriodsOfOtherScales   the periods of a rule of another scale (ScalePeriodRule)
//   ScaleMonthCache        a scale's months from ICU, kept for the process (ScaleMonths)
//   CalendarScales         the known scales, their refused shapes, a date's fields in a scale
//   RuleCheck              the one judge of a rule's text (checkRecurrenceRule)
//   MemoAndBound           where a walk stands (WalkPoint), its use of the memo, the step bound, the
//                          count of the instances it passes over before the window
//   OfferOccurrence        what a walk does with an occurrence: list it, pass it, stop
//   ExcludedDates          a series' EXDATE dates and their spans of instants
//   TimeLine               what both walks share of the time line: the instants libical reads, the
//                          reach of a wall-clock time, where a window starts on a wall clock (the
//                          walks list from there and count what lies before), the instants of
//                          wall-clock times (WallInstants), UNTIL's last instant, where an offset
//                          changes
//   WallClock              wall clock and instants of a zone (calendar/IcalSupport.h hands them on)
//   DateArithmetic         proleptic Gregorian arithmetic on wall-clock seconds (dates::)
//   PartLists              reading a parsed rule's value lists
// calendar/Recurrence.h, RecurrenceRuleCheck.h and RecurrenceScale.h forward to this folder.
//
// A rule runs on the wall clock of its event's zone: a weekly 09:00 meeting in Berlin stays at
// 09:00 Berlin time across Berlin's change to summer time, wherever it is seen from, and a weekly
// Monday 07:00 meeting in Shanghai stays on Mondays although it starts on Sunday in UTC. Hourly and
// finer rules step through elapsed time instead (an hourly reminder is every hour, also the hour a
// clock shows twice) and read the zone's wall clock only for their BY parts. All-day series run on
// dates, so that an UNTIL date includes its own day. Each occurrence is then turned into seconds
// since 1970 (UTC). A wall time the zone's clock skips is read with the offset in force before the
// gap (02:30 on the day Berlin's clock goes from 02:00 to 03:00 is 03:30), one it shows twice is its
// first instant; the occurrences are instants, each listed once and in time order (a skipped time
// that names the instant of a time the rule names after the jump is one occurrence), and COUNT
// counts them as listed, also before a window far from DTSTART. Nothing before DTSTART's instant is
// an occurrence (at the second showing of a repeated hour, the first showing of the rule's times is
// not). An excluded date leaves out the timed occurrences that start on it and the all-day
// occurrence of that date, also of a date the zone's clock skipped, on which no timed one starts.

#include <libical/ical.h>

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "calendar/recurrence/ExcludedDates.h"

namespace calendar {

struct RecurrenceWindow {
  std::int64_t start = 0;  // an occurrence still lasting at `start` counts
  std::int64_t end = 0;    // an occurrence starting exactly at `end` counts
};

// The clock a rule is expanded on.
struct RecurrenceClock {
  const icaltimezone* zone = nullptr;  // the event's zone; null means UTC
  bool allDay = false;                 // the rule steps through dates of that zone
};

struct RecurrenceLimits {
  std::size_t maxSteps = 0;        // steps (or periods) walked in a row without finding an occurrence
  std::size_t maxOccurrences = 0;  // occurrences handed to the caller
};

struct RecurrenceResult {
  bool ruleAccepted = false;
  bool capped = false;      // the walk stopped at the step limit
  bool overflowed = false;  // more occurrences of the window were left than the limit took
  std::size_t steps = 0;
  std::size_t taken = 0;
  // The days (daily and finer rules) or periods (weekly and coarser ones) that the count of the
  // instances before the window went over, one by one or many at once, with the days or periods
  // read to make a table of their cycle: what going on from a remembered point spares.
  std::size_t countedOver = 0;
  // Occurrences turned into instants and held against the window, listed or not: what the walks
  // looked at one by one (the ones before the window are counted, not looked at).
  std::size_t offered = 0;
};

// What an earlier expansion of the same rule from the same start learnt, kept by the caller between
// expansions so that a series walked from its first occurrence is not walked again at every change.
// A default-constructed memo knows nothing. It belongs to one rule, start and clock; the caller
// drops it when any of them changes.
struct RecurrenceMemo {
  // The walk ends at `endAt`: nothing after it is ever listed (the count ran out, or the step bound
  // stopped the walk there, then `capped`).
  bool ended = false;
  bool capped = false;
  std::int64_t endAt = 0;
  // Points counted walks reached, to go on from there for a later window: a step (or period), the
  // occurrences counted before it, the start of the last of them and the steps walked since an
  // occurrence was last found. Every occurrence of the steps before a point starts before what the
  // window of the walk that reached it needs; a later walk goes on from the furthest point before
  // what its own window needs, and counts from the first occurrence only when its window needs
  // more than every point leaves. A few points are kept, so that windows that come and go (a
  // reminder's, the next day's, a listing's) each find one; the one least recently used gives way.
  struct Point {
    std::int64_t step = 0;  // 0: no point
    std::uint64_t counted = 0;
    std::int64_t last = 0;
    std::size_t idle = 0;
    std::uint64_t used = 0;  // `uses` when a walk last reached the point or went on from it
  };
  static constexpr std::size_t kPoints = 4;
  std::array<Point, kPoints> points{};
  std::uint64_t uses = 0;
  // A weekly or coarser rule was found to be taken and to name some instance that can come (it
  // need not be checked again).
  bool namesDates = false;
  // The rule is refused: it lists nothing, and need not be read again.
  bool refused = false;

  bool holdsPoint() const;
};

// Adds to `kept` what `learnt` knows: a copy of `kept` an expansion brought up to date while
// another one may have brought `kept` itself up to date (the same rule, start and clock).
void keepLearnt(RecurrenceMemo& kept, const RecurrenceMemo& learnt);

// The eight-digit local dates of an ExDate text ("20260302,20260309").
std::set<std::string> excludedDates(const std::string& exDate);

// Whether the expansion of the rule reaches a window without walking the occurrences before it; a
// rule that is counted from its first occurrence (a weekly or coarser rule with COUNT, a daily or
// finer one with COUNT and a limiting part, BYSETPOS, ...) is not.
bool startsNearWindow(const std::string& rrule, bool allDay);

// Calls `take` with the start (UTC seconds) of each occurrence of the rule `rrule` (the RRULE
// value) of an event starting at `dtStart` and lasting `duration` seconds that overlaps the
// window, in time order, leaving out occurrences whose date in `dateZone` (UTC when null) is in
// `excluded`.
//
// Hourly, minutely and secondly rules step through the instants DTSTART + k x INTERVAL x (3600, 60
// or 1 s), whatever the zone's offset does in between: an hourly series is every hour of elapsed
// time, also across a change to summer time. Daily rules step through the days of the zone's wall
// clock, and all-day series of these frequencies through its wall clock from their date's
// midnight, reading no time parts, each date listed once (COUNT counts the dates). BYHOUR,
// BYMINUTE and BYSECOND expand a step on the wall clock of its day, hour or minute where RFC 5545
// expands them (an elapsed-time step reads its hour or minute with its own offset: where the
// offset moves by part of an hour or minute, the hours of two steps overlap, and a time of the
// overlap that both name is one occurrence, counted once); BYSETPOS then keeps the named positions of what one step expands to; BYMONTH,
// BYMONTHDAY, BYYEARDAY, BYDAY (and the finer parts where RFC 5545 limits) keep the steps whose
// wall time in the zone they name. The first step of the window is computed, not walked to; a step
// failing a part skips to the next month, day, hour, minute or second that can pass it; a step's
// starts are found by their index in the product of its time lists, never all made. A counted walk
// counts the occurrences before the window day by day without visiting each step: whether a date
// passes the date parts is read from one 400-year cycle of dates, and within a span of one zone
// offset the steps of a day that pass BYHOUR, BYMINUTE and BYSECOND are counted from a table of the
// day's seconds by their residue modulo the step (a step of a day or more one by one). A numbered
// BYDAY in such a rule names no day (RFC 5545 numbers days only in monthly and yearly rules): the
// rule lists nothing. In a rule of another calendar scale (RSCALE), BYMONTH, BYMONTHDAY and
// BYYEARDAY keep the steps whose date has those fields in the scale (ICU's calendars), a leap month
// ("5L") included; the count before the window then reads the days a month of the scale at a time
// (a month's fields from one reading of the scale's calendar).
//
// Weekly, monthly and yearly rules run period by period on the zone's wall clock: the k x
// INTERVAL-th week (starting on WKST), month or year after the one holding DTSTART. A period
// expands to its dates (RFC 5545's table; BYWEEKNO counts weeks from WKST, week 1 the first with at
// least four days of its year, and the years of such a rule are years of weeks, whose first or
// last days may lie in the neighbouring calendar year; a numbered BYDAY counts in the month with
// BYMONTH or in a monthly rule, in the year otherwise, and only its weekday with BYWEEKNO; a yearly
// BYMONTHDAY without BYMONTH, BYWEEKNO and BYYEARDAY is the day of DTSTART's month), each date at
// every time of BYHOUR x BYMINUTE x BYSECOND (or DTSTART's; an all-day rule reads no time parts and
// lists each date once). BYSETPOS keeps the named positions of that set of instances, in weekly
// rules too. Only the periods that reach the window are looked at, and a period's instances are
// produced in time order from the window's start on, each found by arithmetic (the n-th is date
// n / times, time n % times), so that neither a period's set nor BYSETPOS needs the whole set; a
// rule with COUNT counts the instances of the periods before the window without producing them,
// from one count of each period of a 400-year cycle of its periods (periods a cycle apart hold as
// many instances; a weekly rule that names only weekdays holds as many in every week). A rule that
// can never name an instance (30 February, a 6th Monday, 29 February every four years from a year
// that is not a leap year) is found so by one look at each place its periods take in a 400-year
// Gregorian cycle, and lists nothing. A weekly rule with a numbered BYDAY names no day.
// SKIP (RFC 7529) moves a day of the month that a month lacks (30 February,
// DTSTART's 31st in April, -31 in February) to the day before or after it, or leaves it out (see
// PeriodRule); a moved date that meets another is one instance, and one moved into the month
// before or after is listed there in its place in time, also before that month's last instance or
// after its first. Daily and finer rules only keep days that exist, so SKIP changes none of them.
// DTSTART is an occurrence only where the rule names it. A weekly rule of another calendar scale
// naming no month is the Gregorian rule (weeks are the same in every scale); the other weekly,
// monthly and yearly rules of another scale walk the scale's own months and years
// (ScalePeriodRule), and with COUNT count the instances before the window period by period, as the
// scale's periods follow no short cycle. Such a rule is taken to name no instance when its own
// periods of its first 400 years hold none.
//
// Which rules are refused is decided by checkRecurrenceRule alone: a refused rule lists nothing.
//
// The step bound (RecurrenceLimits::maxSteps) stops a walk that has found no occurrence, counted or
// listed, for that many steps or periods; it never cuts a listing short, however far the window lies
// from DTSTART, since the occurrences before the window are counted rather than walked.
//
// `memo`, when given, is read and brought up to date (see RecurrenceMemo).
RecurrenceResult expandRecurrence(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                                  RecurrenceClock clock, const icaltimezone* dateZone, RecurrenceWindow window,
                                  const std::set<std::string>& excluded, RecurrenceLimits limits,
                                  const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo = nullptr);

// The same with the excluded dates read already (for `dateZone`): a series reads them once. A run of
// excluded dates is passed over as a whole, without walking its occurrences one by one; a counted
// walk of each piece of the window between such runs goes on from where the piece before got.
RecurrenceResult expandRecurrenceExcluding(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                                           RecurrenceClock clock, const icaltimezone* dateZone,
                                           RecurrenceWindow window, const ExcludedDates& excluded,
                                           RecurrenceLimits limits, const std::function<void(std::int64_t)>& take,
                                           RecurrenceMemo* memo = nullptr);

}  // namespace calendar
