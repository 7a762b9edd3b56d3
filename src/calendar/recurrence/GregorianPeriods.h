#pragma once
// A weekly, monthly or yearly rule read for expansion period by period (RFC 5545, 3.3.10): period k
// is the k x INTERVAL-th week (from WKST), month or year after the one holding DTSTART. The years of
// a rule with BYWEEKNO are years of weeks: from the first day of week 1 (the first week from WKST
// with at least four days of the year, which may begin in December) to the day before the next
// year's; each of their days keeps its own month, day of the month and day of the year. BYMONTH,
// BYWEEKNO, BYYEARDAY, BYMONTHDAY and BYDAY expand or limit the period's dates as the rule's
// frequency says; without parts naming days a period keeps the start's day (and a yearly one its
// start's month). Each date comes at every time of BYHOUR x BYMINUTE x BYSECOND (or the start's),
// an all-day rule's dates once. A period's instances are numbered date by date, then time by time
// within a date, so that the n-th one is found by arithmetic: neither a period's instances nor
// BYSETPOS need the whole set.
//
// SKIP (RFC 7529) decides what becomes of a date the rule names that its month lacks: a day of the
// month past its end (31 April, 30 February, DTSTART's 31st in a shorter month) or a day counted
// from the end before its first (-31 in February). OMIT (the default) leaves it out; BACKWARD moves
// it to the day before (the month's last day, or the previous month's last), FORWARD to the day
// after (the next month's first, or the month's own first). The moved date belongs to the period
// that named it and is still held against the rule's other parts (its weekday, its day of the
// year), the named month standing for its month; BYSETPOS then picks from the period's dates as
// moved, each date once. BYYEARDAY and BYWEEKNO count days and weeks that every year has or lacks
// as a whole: a day of the year past its end names no date, whatever SKIP says.

#include <libical/ical.h>

#include <cstdint>
#include <vector>

#include "calendar/recurrence/DateArithmetic.h"

namespace calendar {

enum class PeriodKind { kWeek, kMonth, kYear };

// What the walk through periods asks of a weekly, monthly or yearly rule: where its periods lie,
// which dates each holds, and the times and BYSETPOS positions every period shares.
class PeriodSource {
 public:
  // `rule` as the judge accepted it (its INTERVAL as written); `start` the wall-clock fields of
  // DTSTART. An all-day rule ignores BYHOUR, BYMINUTE and BYSECOND.
  PeriodSource(const struct icalrecurrencetype& rule, const dates::WallFields& start, bool allDay);
  virtual ~PeriodSource() = default;
  PeriodSource(const PeriodSource&) = delete;
  PeriodSource& operator=(const PeriodSource&) = delete;

  // Periods from one to the next that the rule names.
  std::int64_t interval() const { return interval_; }

  // The first day (days since 1970-01-01) of period `k`.
  virtual std::int64_t firstDay(std::int64_t k) const = 0;
  // The last period that starts on or before `day` (negative before the first).
  virtual std::int64_t periodAtOrBefore(std::int64_t day) const = 0;
  // The last period that starts before the year 10000.
  virtual std::int64_t lastPeriod() const = 0;
  // Whether period `k` may hold a date at all (a monthly period of a month BYMONTH leaves out holds
  // none), found without looking at its days.
  virtual bool mayHoldDates(std::int64_t k) const = 0;
  // The dates of period `k`, ascending.
  virtual void datesOf(std::int64_t k, std::vector<std::int64_t>& found) const = 0;
  // Whether a date SKIP moves can fall in the period next to its own: the neighbouring periods may
  // then name the same date.
  virtual bool movesAcrossPeriods() const = 0;
  // Whether no period can ever hold an instance.
  virtual bool namesNoInstance() const = 0;
  // Periods after which the number of instances of each period repeats, so that the instances of
  // many periods are counted from those of one such run; 0 when there is no such run.
  virtual std::int64_t countingCycle() const = 0;
  // Without such a run: a key of period `k` such that periods of one key hold as many instances
  // (0: none is known, and the periods are walked).
  virtual std::uint64_t countKey(std::int64_t /*k*/) const { return 0; }

  // Instances of one date, and the time of day (seconds) of the `index`-th one.
  std::int64_t timesPerDate() const { return timesPerDate_; }
  std::int64_t timeAt(std::int64_t index) const;
  // The indexes BYSETPOS keeps of a period of `size` instances, ascending; false without BYSETPOS.
  bool keptIndexes(std::int64_t size, std::vector<std::int64_t>& kept) const;
  // Whether a period of the dates `dates` holds an instance (BYSETPOS may keep none).
  bool holdsInstance(const std::vector<std::int64_t>& dates) const;

 protected:
  // Week `k` of a weekly rule, and the last week that starts on or before `day`.
  std::int64_t weekFirstDay(std::int64_t k) const { return firstWeekDay_ + 7 * interval_ * k; }
  std::int64_t weekAtOrBefore(std::int64_t day) const;

  std::int64_t interval_ = 1;
  PeriodKind kind_ = PeriodKind::kYear;
  icalrecurrencetype_skip skip_ = ICAL_SKIP_OMIT;  // BACKWARD or FORWARD only in monthly and yearly rules

 private:
  std::int64_t firstWeekDay_ = 0;  // the first day (from WKST) of the week holding DTSTART
  std::vector<int> hours_, minutes_, seconds_;
  std::int64_t timesPerDate_ = 1;
  std::vector<int> setPositions_;
};

// Whether a numbered or plain BYDAY of `rule` names the day of weekday `weekday` (0 Sunday) that is
// the `index`-th (0-based) of a span of `length` days (a month or a year); `counted` false when
// numbers count nothing (with BYWEEKNO).
bool weekdayNamed(const struct icalrecurrencetype& rule, int weekday, int index, int length, bool counted);

// Which days a month of `length` days lacks that the rule names (BYMONTHDAY, or `defaultDay`, the
// day a rule without day parts keeps from DTSTART, 0 for none): one past its end, one counted from
// its end before its first.
struct MissingDays {
  bool past = false;
  bool before = false;
};
MissingDays missingDays(const struct icalrecurrencetype& rule, int defaultDay, int length);

// Sorts dates and keeps each once: dates SKIP moved may come out of order or meet a date named as
// it is, and each is one instance.
void sortDistinct(std::vector<std::int64_t>& dates);

// The periods of a Gregorian rule.
class PeriodRule : public PeriodSource {
 public:
  PeriodRule(const struct icalrecurrencetype& rule, const dates::WallFields& start, bool allDay);

  std::int64_t firstDay(std::int64_t k) const override;
  std::int64_t periodAtOrBefore(std::int64_t day) const override;
  std::int64_t lastPeriod() const override;
  bool mayHoldDates(std::int64_t k) const override;
  void datesOf(std::int64_t k, std::vector<std::int64_t>& found) const override;
  // A monthly rule moving dates.
  bool movesAcrossPeriods() const override { return kind_ == PeriodKind::kMonth && skip_ != ICAL_SKIP_OMIT; }
  // Checked over one whole Gregorian cycle (400 years: 4,800 months, 20,871 weeks), in which every
  // period's position recurs, whatever INTERVAL.
  bool namesNoInstance() const override;
  std::int64_t countingCycle() const override;

 private:
  bool dayKept(int year, int month, int day, int yearDay, int weekday, int week, int weeks) const;
  bool monthKept(int month) const;
  // The parts that do not name the day of the month: BYYEARDAY, BYWEEKNO, BYDAY.
  bool otherPartsKept(int year, int month, int day, int yearDay, int weekday, int week, int weeks) const;
  // Adds the dates SKIP moves there for days of `month` the rule names that it lacks; a rule with
  // BYWEEKNO keeps only those inside its year of weeks [`weekOne`, `weekEnd`).
  void addMovedDays(int year, int month, std::int64_t weekOne, std::int64_t weekEnd,
                    std::vector<std::int64_t>& found) const;
  void scanDays(int year, int firstMonth, int lastMonth, std::vector<std::int64_t>& found) const;
  // The dates of the year of weeks `year` (a rule with BYWEEKNO).
  void scanWeekYear(int year, std::vector<std::int64_t>& found) const;
  // The year of weeks a day belongs to.
  int weekYearOf(std::int64_t day) const;
  // The period of the cycle 2000-2399 that takes the place of period `step`: its first day, or for
  // a yearly rule its year.
  std::int64_t cyclePeriod(std::int64_t step) const;

  struct icalrecurrencetype rule_;
  dates::WallFields start_;
  int weekStart_ = 1;
  bool weekYears_ = false;  // a yearly rule with BYWEEKNO
  int firstYear_ = 0;       // of the first period of a yearly rule
  bool namesNoDay_ = false;  // a numbered BYDAY in a weekly rule
  bool dayParts_ = false;
  int defaultMonth_ = 0;  // 0: any
  int defaultDay_ = 0;    // 0: any
  std::int64_t firstMonth_ = 0;  // months: year x 12 + month - 1 of DTSTART
};

}  // namespace calendar
