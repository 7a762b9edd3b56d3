// Counted rules whose window lies far from DTSTART (days of secondly steps, centuries of hourly
// steps or weeks, a secondly rule from the year 1): each window lists what RFC 5545 gives, counting
// the instances before it from DTSTART, at a bounded cost; a later window goes on from where an
// earlier one's count got.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/Recurrence.h"
#include "calendar/RfcRecurrenceReference.h"
#include "calendar/RfcRecurrenceTestSupport.h"

namespace {

// The goal is a quarter of a second for an expansion from the year 1; this bound catches a walk
// through each step (seconds to minutes) with room for the sanitizers.
constexpr double kExpansionCpuSeconds = 2.0;
// The reference walks every step from DTSTART: a million steps and more.
constexpr std::size_t kReferenceEffort = 60000000;

struct FarCase {
  const char* name;
  const char* rrule;
  const char* zone;
  bool allDay;
  const char* start;  // wall clock of the zone (a date for all-day series)
  const char* windowStart;
  const char* windowEnd;
  // Empty: the reference reading walks the rule from DTSTART and gives the list.
  std::vector<std::string> expected;
};

std::string caseName(const ::testing::TestParamInfo<FarCase>& info) { return info.param.name; }

const icaltimezone* zoneOf(const FarCase& c) {
  return std::string(c.zone) == "UTC" ? nullptr : calendar::builtinZone(c.zone);
}

std::int64_t startOf(const FarCase& c, const icaltimezone* zone) {
  return rfctest::instantOf(c.allDay ? std::string(c.start).substr(0, 8) + "T000000" : c.start, zone);
}

std::vector<std::int64_t> productStarts(const FarCase& c, const icaltimezone* zone, double* spent,
                                        calendar::RecurrenceMemo* memo = nullptr,
                                        calendar::RecurrenceResult* walked = nullptr) {
  std::vector<std::int64_t> starts;
  const caltest::TimedExpansion timed = caltest::expandWithinBound(
      c.rrule, startOf(c, zone), {zone, c.allDay},
      {rfctest::instantOf(c.windowStart, zone), rfctest::instantOf(c.windowEnd, zone)}, std::chrono::seconds(60),
      [&starts](std::int64_t start) { starts.push_back(start); }, memo);
  const calendar::RecurrenceResult& result = timed.result;
  if (walked != nullptr) *walked = result;
  *spent = timed.cpuSeconds;
  EXPECT_TRUE(result.ruleAccepted);
  EXPECT_FALSE(result.capped);
  return starts;
}

class FarCountedRule : public ::testing::TestWithParam<FarCase> {
 protected:
  void SetUp() override { caltest::useStagedZoneData(); }
};

TEST_P(FarCountedRule, ListsWhatRfc5545Gives) {
  const FarCase& c = GetParam();
  const icaltimezone* zone = zoneOf(c);
  std::vector<std::string> expected = c.expected;
  if (expected.empty()) {
    rfcref::Request request;
    request.rrule = c.rrule;
    request.dtStart = startOf(c, zone);
    request.zone = zone;
    request.allDay = c.allDay;
    request.windowStart = rfctest::instantOf(c.windowStart, zone);
    request.windowEnd = rfctest::instantOf(c.windowEnd, zone);
    request.effortBound = kReferenceEffort;
    const rfcref::Listing reference = rfcref::expand(request);
    ASSERT_TRUE(reference.accepted);
    ASSERT_FALSE(reference.tooCostly);
    ASSERT_FALSE(reference.starts.empty());
    expected = rfctest::wallTexts(reference.starts, zone, c.allDay);
  }
  double spent = 0;
  const std::vector<std::int64_t> starts = productStarts(c, zone, &spent);
  EXPECT_EQ(rfctest::wallTexts(starts, zone, c.allDay), expected);
  EXPECT_LT(spent, kExpansionCpuSeconds);
}

// The reference reading walks these from DTSTART (a few million steps at most).
INSTANTIATE_TEST_SUITE_P(
    Walkable, FarCountedRule,
    ::testing::Values(
        FarCase{"SecondlyFromAMonthAgo", "FREQ=SECONDLY;COUNT=2000000;BYSECOND=0,30", "UTC", false,
                "20261116T000000", "20261216T000000", "20261216T235959", {}},
        FarCase{"SecondlyFromAMonthAgoBerlin", "FREQ=SECONDLY;COUNT=2000000;BYSECOND=0,30", "Europe/Berlin", false,
                "20261116T000000", "20261216T000000", "20261216T235959", {}},
        FarCase{"SecondlyOverASummerTimeChange", "FREQ=SECONDLY;COUNT=5000000;BYSECOND=0,30", "America/New_York",
                false, "20260218T000000", "20260315T000000", "20260315T120000", {}},
        FarCase{"MinutelySince1986", "FREQ=MINUTELY;INTERVAL=15;COUNT=300000;BYMINUTE=0,20,40;BYHOUR=8,9", "UTC",
                false, "19860101T000000", "20261216T000000", "20261217T000000", {}},
        FarCase{"MinutelySevenApartBerlin", "FREQ=MINUTELY;INTERVAL=7;COUNT=900000;BYSECOND=0,30;BYDAY=MO,TU,WE,TH,FR",
                "Europe/Berlin", false, "20240101T090000", "20261216T000000", "20261217T000000", {}},
        FarCase{"HourlySince1900", "FREQ=HOURLY;COUNT=1000000;BYHOUR=9", "UTC", false, "19000101T090000",
                "20261216T000000", "20261216T235959", {}},
        FarCase{"HourlySince1900Berlin", "FREQ=HOURLY;COUNT=1000000;BYHOUR=9", "Europe/Berlin", false,
                "19000101T090000", "20261216T000000", "20261216T235959", {}},
        FarCase{"HourlyExpandedSince1800NewYork", "FREQ=HOURLY;INTERVAL=5;COUNT=900000;BYMINUTE=10,50;BYDAY=TU",
                "America/New_York", false, "18000107T000000", "20261215T000000", "20261216T000000", {}},
        FarCase{"DailySinceTheYear1", "FREQ=DAILY;COUNT=1000000;BYMONTHDAY=1,15;BYHOUR=9,17", "UTC", false,
                "00010101T090000", "20261201T000000", "20261231T235959", {}},
        FarCase{"DailySince1000Berlin", "FREQ=DAILY;INTERVAL=3;COUNT=200000;BYDAY=MO,FR", "Europe/Berlin", false,
                "10000103T090000", "20261201T000000", "20261231T235959", {}},
        FarCase{"WeeklySinceTheYear1", "FREQ=WEEKLY;COUNT=200000", "UTC", false, "00010101T090000",
                "20261221T000000", "20261227T235959", {}},
        FarCase{"WeeklySinceTheYear1Berlin", "FREQ=WEEKLY;COUNT=300000;BYDAY=MO,TH", "Europe/Berlin", false,
                "00010101T090000", "20261221T000000", "20261227T235959", {}},
        FarCase{"WeeklyInTwoMonthsSinceTheYear1", "FREQ=WEEKLY;COUNT=300000;BYMONTH=1,7;BYDAY=TU,SA", "UTC", false,
                "00010101T090000", "20260701T000000", "20260731T235959", {}},
        FarCase{"MonthlyFromTheYear1To8400", "FREQ=MONTHLY;COUNT=300000;BYMONTHDAY=-1;BYSETPOS=1", "UTC", false,
                "00010131T120000", "84001201T000000", "84010131T235959", {}},
        // SKIP moves the days a month lacks (RFC 7529): a moved date that meets another is one
        // instance, and one moved into the month before or after stays its own period's.
        FarCase{"MonthlySkipForwardSince1000", "RSCALE=GREGORIAN;FREQ=MONTHLY;COUNT=100000;BYMONTHDAY=30,31;SKIP=FORWARD",
                "UTC", false, "10000131T090000", "20260201T000000", "20260430T235959", {}},
        FarCase{"MonthlySkipBackwardSince1000Berlin",
                "RSCALE=GREGORIAN;FREQ=MONTHLY;COUNT=100000;BYMONTHDAY=1,-31;SKIP=BACKWARD", "Europe/Berlin", false,
                "10000101T090000", "20260101T000000", "20260331T235959", {}},
        FarCase{"YearlyLeapDaySkipForwardSince1200",
                "RSCALE=GREGORIAN;FREQ=YEARLY;COUNT=5000;BYMONTH=2;BYMONTHDAY=29;SKIP=FORWARD", "UTC", false,
                "12000229T090000", "20250101T000000", "20281231T235959", {}},
        FarCase{"AllDayDailySince1700", "FREQ=DAILY;COUNT=100000;BYDAY=SU", "Europe/Berlin", true, "17000101",
                "20261201T000000", "20261231T235959", {}},
        FarCase{"AllDayHourlySince1700", "FREQ=HOURLY;INTERVAL=7;COUNT=100000;BYMONTHDAY=1,2", "America/New_York",
                true, "17000101", "20261101T000000", "20261231T235959", {}},
        FarCase{"AllDayWeeklySinceTheYear1", "FREQ=WEEKLY;COUNT=200000", "UTC", true, "00010101",
                "20261221T000000", "20261227T235959", {}}),
    caseName);

// Beyond the reference's reach (about 10^9 steps): the lists are derived by hand. 0001-01-01 was a
// Monday (proleptic Gregorian).
INSTANTIATE_TEST_SUITE_P(
    Derived, FarCountedRule,
    ::testing::Values(
        // One instance a minute (second 0) from 0001-01-01T00:00Z: 1,065,549,600 minutes lie before
        // 2026-12-16, fewer than COUNT, so the day's minutes from 12:00 to 12:05 are all listed.
        FarCase{"SecondlyFromTheYear1", "FREQ=SECONDLY;COUNT=2000000000;BYSECOND=0", "UTC", false,
                "00010101T000000", "20261216T120000", "20261216T120500",
                {"20261216T120000", "20261216T120100", "20261216T120200", "20261216T120300", "20261216T120400",
                 "20261216T120500"}},
        // The 2,000,000,000th instance is minute 1,999,999,999 after the start: 3803-08-26T21:19Z.
        FarCase{"SecondlyFromTheYear1RunsOut", "FREQ=SECONDLY;COUNT=2000000000;BYSECOND=0", "UTC", false,
                "00010101T000000", "38030826T211700", "38030826T213000",
                {"38030826T211700", "38030826T211800", "38030826T211900"}},
        // Berlin's offsets are whole hours (its mean time before 1893 is not, but shifts every minute
        // alike), so second 0 of each wall-clock minute comes once a minute of elapsed time; at most
        // 1,500 a day (a day of 25 hours) over 739,964 days stay below COUNT.
        FarCase{"SecondlyFromTheYear1Berlin", "FREQ=SECONDLY;COUNT=2000000000;BYSECOND=0", "Europe/Berlin", false,
                "00010101T090000", "20261216T120000", "20261216T120300",
                {"20261216T120000", "20261216T120100", "20261216T120200", "20261216T120300"}},
        // Two instances a day (09:00, 09:30) from 0001-01-01: the 2,000,000th is on day 999,999,
        // 2738-11-28, at 09:30; the day after lists none.
        FarCase{"MinutelyFromTheYear1", "FREQ=MINUTELY;COUNT=2000000;BYHOUR=9;BYMINUTE=0,30", "UTC", false,
                "00010101T090000", "20261216T000000", "20261216T235959", {"20261216T090000", "20261216T093000"}},
        FarCase{"MinutelyFromTheYear1RunsOut", "FREQ=MINUTELY;COUNT=2000000;BYHOUR=9;BYMINUTE=0,30", "UTC", false,
                "00010101T090000", "27381128T000000", "27381129T235959", {"27381128T090000", "27381128T093000"}},
        // One instance a day from 1900-01-01T09:00Z: the 1,000,000th is on day 999,999, 4637-11-27.
        FarCase{"HourlySince1900RunsOut", "FREQ=HOURLY;COUNT=1000000;BYHOUR=9", "UTC", false, "19000101T090000",
                "46371126T000000", "46371128T235959", {"46371126T090000", "46371127T090000"}},
        // Week k (from 0) of a Monday start: the 200,000th instance is on day 1,399,993, 3834-01-20.
        FarCase{"WeeklySinceTheYear1RunsOut", "FREQ=WEEKLY;COUNT=200000", "UTC", false, "00010101T090000",
                "38340113T000000", "38340203T000000", {"38340113T090000", "38340120T090000"}},
        FarCase{"AllDayWeeklySinceTheYear1RunsOut", "FREQ=WEEKLY;COUNT=200000", "America/New_York", true, "00010101",
                "38340113T000000", "38340203T000000", {"38340113", "38340120"}},
        // Counts that run out inside a window far from DTSTART, after whole 400-year cycles of
        // periods were counted: a count one period off ends the series an instance early or late.
        // The last day of each month from January of the year 1: the 24,300th is month 24,299,
        // December 2025.
        FarCase{"MonthlyFromTheYear1RunsOut", "FREQ=MONTHLY;COUNT=24300;BYMONTHDAY=-1", "UTC", false,
                "00010131T120000", "20251101T000000", "20260228T235959", {"20251130T120000", "20251231T120000"}},
        // The last Sunday of March from that of the year 1, 0001-03-25: the 2,026th is that of 2026,
        // 29 March, after 30 March 2025.
        FarCase{"YearlyFromTheYear1RunsOut", "FREQ=YEARLY;COUNT=2026;BYMONTH=3;BYDAY=-1SU", "UTC", false,
                "00010325T090000", "20250101T000000", "20271231T235959", {"20250330T090000", "20260329T090000"}},
        // Friday the 13th, none to three a year (a walk of the years 1 to 2026 with Python's datetime:
        // the 3,484th is 13 February 2026, after 13 June 2025; 13 March 2026 would be the next).
        FarCase{"MonthlyFridayThe13thFromTheYear1RunsOut", "FREQ=MONTHLY;COUNT=3484;BYDAY=FR;BYMONTHDAY=13", "UTC",
                false, "00010101T090000", "20250101T000000", "20261231T235959",
                {"20250613T090000", "20260213T090000"}},
        // Tuesdays and Saturdays of January and July, none to two a week (a walk of the days with
        // Python's datetime: the 35,881st from 0001-01-01 is 2026-07-14).
        FarCase{"WeeklyInTwoMonthsFromTheYear1RunsOut", "FREQ=WEEKLY;COUNT=35881;BYMONTH=1,7;BYDAY=TU,SA", "UTC", false,
                "00010101T090000", "20260701T000000", "20260731T235959",
                {"20260704T090000", "20260707T090000", "20260711T090000", "20260714T090000"}},
        // 29 February from the year 4: the years 4 to 2024 hold 491 leap years.
        FarCase{"YearlyLeapDayFromTheYear4RunsOut", "FREQ=YEARLY;COUNT=491;BYMONTH=2;BYMONTHDAY=29", "Europe/Berlin",
                false, "00040229T090000", "20190101T000000", "20271231T235959",
                {"20200229T090000", "20240229T090000"}},
        // The first of each month from 0001-01-01: the 30,000th is month 29,999, 2500-12-01.
        FarCase{"AllDayHourlyFromTheYear1RunsOut", "FREQ=HOURLY;COUNT=30000;BYMONTHDAY=1", "UTC", true, "00010101",
                "25001101T000000", "25010301T000000", {"25001101", "25001201"}}),
    caseName);

// A later window goes on from where the count of an earlier one got, and lists the same as a walk
// from DTSTART.
TEST(FarCountedRule, LaterWindowGoesOnFromTheRememberedCount) {
  caltest::useStagedZoneData();
  const FarCase first{"", "FREQ=SECONDLY;COUNT=2000000000;BYSECOND=0;BYMINUTE=0", "Europe/Berlin", false,
                      "00010101T090000", "20261216T000000", "20261216T235959", {}};
  FarCase later = first;
  later.windowStart = "20261217T000000";
  later.windowEnd = "20261217T235959";
  const icaltimezone* zone = zoneOf(first);
  calendar::RecurrenceMemo memo;
  double spent = 0;
  const std::vector<std::int64_t> listedFirst = productStarts(first, zone, &spent, &memo);
  EXPECT_EQ(listedFirst.size(), 24u);
  EXPECT_TRUE(memo.holdsPoint());
  calendar::RecurrenceResult walked;
  const std::vector<std::int64_t> listedLater = productStarts(later, zone, &spent, &memo, &walked);
  // The day between is walked; none of the 739,000 days before it is counted again.
  EXPECT_EQ(walked.countedOver, 0u);
  EXPECT_EQ(listedLater, productStarts(later, zone, &spent));
  ASSERT_EQ(listedLater.size(), 24u);
  EXPECT_EQ(rfctest::wallTexts(listedLater, zone, false).front(), "20261217T000000");
}

}  // namespace
