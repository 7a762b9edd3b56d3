#pragma once
// The periods of a weekly, monthly or yearly rule of another calendar scale than the Gregorian
// (RSCALE, RFC 7529), read from the scale's months (ScaleMonths). A monthly period is a month of
// the scale, leap months included; a yearly one a year of the scale; a weekly one a week, which is
// the same in every scale. BYMONTH, BYMONTHDAY, BYYEARDAY and a numbered BYDAY read the scale's
// fields of each date: BYMONTH names months as RFC 7529 numbers them (5L for the Hebrew Adar I, 13
// for the short thirteenth month of the Coptic and Ethiopic scales), and a numbered BYDAY counts
// the weekday in the scale's month (monthly rules, yearly ones with BYMONTH) or year.
//
// SKIP (RFC 7529) decides what becomes of what a year or a month lacks. A leap month a yearly
// rule names (in BYMONTH, or as the month of DTSTART) that the year does not have: OMIT leaves the
// year out, FORWARD takes the month after it instead and BACKWARD the month of the same number (the
// Hebrew 5L becomes Adar, 6, or Shevat, 5). A day of the month past the month's end, or counted from
// its end before its first, is then moved as in a Gregorian rule (see PeriodRule).

#include <libical/ical.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "calendar/recurrence/GregorianPeriods.h"
#include "calendar/recurrence/ScaleMonthCache.h"

namespace calendar {

class ScalePeriodRule : public PeriodSource {
 public:
  ScalePeriodRule(const struct icalrecurrencetype& rule, const dates::WallFields& start, bool allDay);

  std::int64_t firstDay(std::int64_t k) const override;
  std::int64_t periodAtOrBefore(std::int64_t day) const override;
  std::int64_t lastPeriod() const override { return lastPeriod_; }
  bool mayHoldDates(std::int64_t k) const override;
  void datesOf(std::int64_t k, std::vector<std::int64_t>& found) const override;
  // A date moved past its month's end may fall in the next period (a month, or a year whose last
  // month is shorter than a day the rule names).
  bool movesAcrossPeriods() const override { return kind_ != PeriodKind::kWeek && skip_ != ICAL_SKIP_OMIT; }
  // The scale's months follow no cycle short enough to check whole: the rule's own periods of the
  // first 400 years are looked at, in which every kind of month and year of these scales comes
  // many times over.
  bool namesNoInstance() const override;
  // The number of instances in the scale's periods follows no cycle: they are counted one by one.
  std::int64_t countingCycle() const override { return 0; }
  // A monthly period's instances follow from its month's number, length and first weekday (unless
  // SKIP moves dates across periods), a weekly one's from which of its days BYMONTH names.
  std::uint64_t countKey(std::int64_t k) const override;

 private:
  // The month holding the day `day`: the count of a weekly rule's periods asks for the months of
  // consecutive weeks, mostly the one it asked for last.
  const ScaleMonth& monthHolding(std::int64_t day) const;
  // The month of the monthly period `k`, and the scale's year of the yearly period `k`.
  ScaleMonth monthOf(std::int64_t k) const;
  std::int64_t yearOf(std::int64_t k) const;
  // Whether BYMONTH (or the month a yearly rule keeps from DTSTART) names a month.
  bool monthNamed(int month, bool leap) const;
  // The months a yearly rule takes from the year `year`, SKIP's stand-ins for the leap months it
  // names that the year lacks included.
  std::vector<ScaleMonth> monthsTaken(int year) const;
  // The dates of `month` the rule names, and those SKIP moves there for days it lacks.
  void scanMonth(const ScaleMonth& month, std::vector<std::int64_t>& found) const;
  void addMovedDays(const ScaleMonth& month, std::vector<std::int64_t>& found) const;
  // The parts that do not name the day of the month: BYYEARDAY and BYDAY, for `date` of `month`.
  bool otherPartsKept(const ScaleMonth& month, std::int64_t date) const;
  void scanWeek(std::int64_t first, std::vector<std::int64_t>& found) const;

  struct icalrecurrencetype rule_;
  std::shared_ptr<ScaleMonths> months_;
  int startWeekday_ = 0;
  bool namesNoDay_ = false;  // a numbered BYDAY in a weekly rule
  int defaultDay_ = 0;       // 0: any
  // A yearly rule naming no month keeps DTSTART's (with its leap mark) when it names no days or
  // only days of the month.
  bool keepsStartMonth_ = false;
  int startMonth_ = 0;
  bool startLeap_ = false;
  std::int64_t startOrdinal_ = 0;    // months: the month holding DTSTART
  std::int64_t startYear_ = 0;       // years: the scale's year holding DTSTART
  std::int64_t lastPeriod_ = 0;
  mutable ScaleMonth lastMonth_;  // the month monthHolding read last (none before the first)
};

}  // namespace calendar
