// What a series' memo saves: a counted walk expanded again for a later window goes on from where the
// count of an earlier window got, and visits only the days or periods between that point and the
// window, whichever walk takes the rule (steps or periods, Gregorian or another scale, with excluded
// dates and in each piece between them). With the memo every window lists what an expansion without
// it lists, and, where it can walk the rule, what the brute-force reference gives: a later window,
// the same one again, and one before the remembered point.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/Recurrence.h"
#include "calendar/RfcRecurrenceReference.h"
#include "calendar/RfcRecurrenceTestSupport.h"
#include "runtime/StrUtil.h"

namespace {

struct Window {
  const char* start;  // wall clock of the case's zone
  const char* end;
};

struct MemoCase {
  const char* name;
  const char* rrule;
  const char* zone;  // "UTC" or a zone's name
  bool allDay;
  const char* start;  // DTSTART on the zone's wall clock (a date for all-day series)
  Window first;       // expanded first, with an empty memo
  Window later;
  Window earlier;     // before what the first expansion remembered
  const char* excluded;  // local dates left out ("20270301,20270302"), "" for none
  // The most days or periods the later window's expansion may visit (count over or walk) after the
  // first: those between the two windows, the window's own and the few the walk reaches before it
  // (each case says how many). A walk counted from DTSTART again visits hundreds of times more.
  std::size_t laterVisits;
  bool reference;  // the brute-force reference walks it from DTSTART in a moment
};

std::ostream& operator<<(std::ostream& out, const MemoCase& c) { return out << c.name; }

const icaltimezone* zoneOf(const MemoCase& c) {
  return std::string(c.zone) == "UTC" ? nullptr : calendar::builtinZone(c.zone);
}

std::int64_t startOf(const MemoCase& c, const icaltimezone* zone) {
  return rfctest::instantOf(c.allDay ? std::string(c.start) + "T000000" : c.start, zone);
}

calendar::RecurrenceWindow windowOf(const Window& w, const icaltimezone* zone) {
  return {rfctest::instantOf(w.start, zone), rfctest::instantOf(w.end, zone)};
}

std::set<std::string> excludedOf(const MemoCase& c) {
  std::set<std::string> dates;
  for (const std::string& date : StrUtil::split(c.excluded, ",")) {
    if (!date.empty()) dates.insert(date);
  }
  return dates;
}

struct Expanded {
  std::vector<std::int64_t> starts;
  calendar::RecurrenceResult result;
  std::size_t visits() const { return result.countedOver + result.steps; }
};

Expanded expand(const MemoCase& c, const Window& w, calendar::RecurrenceMemo* memo) {
  const icaltimezone* zone = zoneOf(c);
  Expanded expanded;
  expanded.result = calendar::expandRecurrence(
      c.rrule, startOf(c, zone), 0, {zone, c.allDay}, zone, windowOf(w, zone), excludedOf(c),
      {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
      [&](std::int64_t start) { expanded.starts.push_back(start); }, memo);
  EXPECT_TRUE(expanded.result.ruleAccepted);
  EXPECT_FALSE(expanded.result.capped);
  return expanded;
}

std::vector<std::int64_t> referenceOf(const MemoCase& c, const Window& w) {
  const icaltimezone* zone = zoneOf(c);
  rfcref::Request request;
  request.rrule = c.rrule;
  request.dtStart = startOf(c, zone);
  request.zone = zone;
  request.allDay = c.allDay;
  const calendar::RecurrenceWindow window = windowOf(w, zone);
  request.windowStart = window.start;
  request.windowEnd = window.end;
  for (const std::string& date : excludedOf(c)) {
    const auto field = [&date](std::size_t at, std::size_t digits) { return std::stoi(date.substr(at, digits)); };
    request.excludedDays.insert(rfcref::daysFromCivil(field(0, 4), field(4, 2), field(6, 2)));
  }
  request.effortBound = 60000000;
  const rfcref::Listing listing = rfcref::expand(request);
  EXPECT_TRUE(listing.accepted);
  EXPECT_FALSE(listing.tooCostly);
  return listing.starts;
}

class CountedWalkMemo : public ::testing::TestWithParam<MemoCase> {
 protected:
  void SetUp() override { caltest::useStagedZoneData(); }
};

// The later window goes on from the first one's point: it visits only what lies between, where an
// expansion without the memo counts from DTSTART; and it lists the same. The first window expanded
// again then goes on from its own point.
TEST_P(CountedWalkMemo, ALaterWindowVisitsOnlyWhatLiesBetween) {
  const MemoCase& c = GetParam();
  calendar::RecurrenceMemo memo;
  expand(c, c.first, &memo);
  const Expanded later = expand(c, c.later, &memo);
  const Expanded fresh = expand(c, c.later, nullptr);
  const icaltimezone* zone = zoneOf(c);
  EXPECT_EQ(later.starts, fresh.starts) << rfctest::listingText(later.starts, fresh.starts, zone, c.allDay);
  EXPECT_FALSE(fresh.starts.empty());
  EXPECT_LE(later.visits(), c.laterVisits)
      << later.result.countedOver << " counted over, " << later.result.steps << " walked";
  // The first window again still finds its own point, the later one's notwithstanding: a reminder's
  // window and the next day's come by turns.
  const Expanded again = expand(c, c.first, &memo);
  EXPECT_LE(again.visits(), c.laterVisits)
      << again.result.countedOver << " counted over, " << again.result.steps << " walked";
  // Without the memo the count starts at DTSTART: the case is one a memo that resumes nothing fails.
  EXPECT_GT(fresh.visits(), 20 * c.laterVisits) << fresh.result.countedOver << " counted over";
}

// Whatever the memo holds, each window lists what an expansion without it lists (and the reference
// gives): the first window, a later one, the first again, one before the remembered point, and the
// later one after that.
TEST_P(CountedWalkMemo, EveryWindowListsWhatAWalkWithoutTheMemoLists) {
  const MemoCase& c = GetParam();
  const icaltimezone* zone = zoneOf(c);
  calendar::RecurrenceMemo memo;
  for (const Window* w : {&c.first, &c.later, &c.first, &c.earlier, &c.later}) {
    SCOPED_TRACE(std::string(w->start) + " - " + w->end);
    const std::vector<std::int64_t> remembered = expand(c, *w, &memo).starts;
    const std::vector<std::int64_t> fresh = expand(c, *w, nullptr).starts;
    EXPECT_EQ(remembered, fresh) << rfctest::listingText(remembered, fresh, zone, c.allDay);
    EXPECT_FALSE(fresh.empty());
  }
  if (!c.reference) return;
  for (const Window* w : {&c.first, &c.later, &c.earlier}) {
    SCOPED_TRACE(std::string(w->start) + " - " + w->end);
    const std::vector<std::int64_t> expected = referenceOf(c, *w);
    const std::vector<std::int64_t> listed = expand(c, *w, &memo).starts;
    EXPECT_EQ(listed, expected) << rfctest::listingText(listed, expected, zone, c.allDay);
  }
}

// Without a memo of the series, the pieces of a window between runs of excluded dates still go on
// from each other: the count from DTSTART is made once, not once a piece.
TEST(CountedWalkPieces, EachPieceGoesOnFromThePieceBefore) {
  caltest::useStagedZoneData();
  for (const char* rrule : {"FREQ=DAILY;COUNT=1000000;BYMONTHDAY=1,15;BYHOUR=9,17",
                            "RSCALE=HEBREW;FREQ=MONTHLY;COUNT=1000000;BYDAY=1SA,-1FR"}) {
    SCOPED_TRACE(rrule);
    MemoCase c{"", rrule, "UTC", false, "00010101T090000", {"20260101T000000", "20261231T235959"}, {}, {}, "",
               0,  false};
    const Expanded whole = expand(c, c.first, nullptr);
    // Eight pieces: a run of excluded dates in each of seven months.
    c.excluded = "20260205,20260206,20260310,20260412,20260520,20260521,20260615,20260801";
    const Expanded pieces = expand(c, c.first, nullptr);
    std::vector<std::int64_t> expected;
    const icaltimezone* zone = zoneOf(c);
    for (const std::int64_t start : whole.starts) {
      if (excludedOf(c).count(calendar::localDateDigits(start, zone)) == 0) expected.push_back(start);
    }
    EXPECT_EQ(pieces.starts, expected);
    // The count before the window once (over 700,000 days or 25,000 months), and what lies between
    // the pieces: the window's year.
    EXPECT_GT(whole.result.countedOver, 20000u);
    EXPECT_LE(pieces.result.countedOver, whole.result.countedOver + 366) << whole.result.countedOver;
  }
}

// The manager keeps each series' memo and excluded dates between listings. Once the series' rule,
// start, clock or excluded dates change, it lists what a walk without them lists, and what the rule
// gives: two a month from 1900-01-01, the 3,047th on 2026-12-01.
TEST(SeriesMemo, AChangedSeriesIsListedAsItIsNow) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Europe/Berlin");
  const icaltimezone* zone = manager->localTimeZone();
  EventRecord event;
  event.Uid = "counted@test";
  event.Summary = "counted";
  event.CalendarId = 1;
  event.RRule = "FREQ=DAILY;COUNT=3047;BYMONTHDAY=1,15";
  event.DTStart = rfctest::instantOf("19000101T090000", zone);
  event.DTEnd = event.DTStart + 3600;
  ASSERT_EQ(manager->CreateVEvent(event), 0);
  // November and December, then the next two months: a window after where a walk ran out.
  const std::vector<calendar::RecurrenceWindow> windows{
      {rfctest::instantOf("20261101T000000", zone), rfctest::instantOf("20261231T235959", zone)},
      {rfctest::instantOf("20270101T000000", zone), rfctest::instantOf("20270228T235959", zone)}};
  const auto listed = [&] {
    std::vector<std::int64_t> starts;
    for (const calendar::RecurrenceWindow& window : windows) {
      for (const EventRecord& occurrence : manager->GetEventList(0, window.start, window.end)) {
        starts.push_back(occurrence.DTStart);
      }
    }
    return starts;
  };
  const auto walkedAfresh = [&] {
    std::vector<EventRecord> stored;
    manager->store().GetEventByID(event.Id, stored);
    std::vector<std::int64_t> starts;
    if (stored.size() != 1) return starts;
    const EventRecord& now = stored.front();
    for (const calendar::RecurrenceWindow& window : windows) {
      calendar::expandRecurrence(now.RRule, now.DTStart, now.DTEnd - now.DTStart, {zone, now.AllDay != 0}, zone,
                                 window, calendar::excludedDates(now.ExDate),
                                 {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
                                 [&](std::int64_t start) { starts.push_back(start); });
    }
    return starts;
  };
  const auto times = [&](bool allDay) { return rfctest::wallTexts(listed(), zone, allDay); };
  using Times = std::vector<std::string>;
  EXPECT_EQ(times(false), (Times{"20261101T090000", "20261115T090000", "20261201T090000"}));
  EXPECT_EQ(listed(), walkedAfresh());

  // The walk no longer runs out on 2026-12-01.
  event.RRule = "FREQ=DAILY;COUNT=3050;BYMONTHDAY=1,15";
  ASSERT_EQ(manager->ModifyVEvent(event, false), 0);
  EXPECT_EQ(times(false), (Times{"20261101T090000", "20261115T090000", "20261201T090000", "20261215T090000",
                                 "20270101T090000", "20270115T090000"}));
  EXPECT_EQ(listed(), walkedAfresh());

  // Nine days later, 1900-01-01 is no instance: the 3,050th is 2027-02-01. A step of the walk from
  // 1900-01-01 is nine days earlier than the same step from 1900-01-10.
  event.DTStart = rfctest::instantOf("19000110T090000", zone);
  event.DTEnd = event.DTStart + 3600;
  ASSERT_EQ(manager->ModifyVEvent(event, false), 0);
  EXPECT_EQ(times(false), (Times{"20261101T090000", "20261115T090000", "20261201T090000", "20261215T090000",
                                 "20270101T090000", "20270115T090000", "20270201T090000"}));
  EXPECT_EQ(listed(), walkedAfresh());

  event.ExDate = "20261115,20270101";
  ASSERT_EQ(manager->ModifyVEvent(event, false), 0);
  EXPECT_EQ(times(false), (Times{"20261101T090000", "20261201T090000", "20261215T090000", "20270115T090000",
                                 "20270201T090000"}));
  EXPECT_EQ(listed(), walkedAfresh());

  // All-day from the start's date: the same dates.
  event.AllDay = 1;
  event.DTStart = rfctest::instantOf("19000110T000000", zone);
  event.DTEnd = event.DTStart + 86400;
  ASSERT_EQ(manager->ModifyVEvent(event, false), 0);
  EXPECT_EQ(times(true), (Times{"20261101", "20261201", "20261215", "20270115", "20270201"}));
  EXPECT_EQ(listed(), walkedAfresh());
}

// The reminder computation reads a series without the text of its excluded dates and takes them
// from the series' memo: once read, the text is not read again until the dates change, and the
// reminder goes with the first occurrence the dates leave. An hourly series at half past each hour
// UTC, seen at 2026-06-15T12:00Z (20:00 in Shanghai, whose dates the series' dates are).
TEST(SeriesExcludedDates, TheReminderComputationReadsTheStoredDatesOnce) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Asia/Shanghai");
  EventRecord series;
  series.Uid = "hourly@test";
  series.Summary = "hourly";
  series.CalendarId = 1;
  series.RRule = "FREQ=HOURLY;COUNT=100000";
  series.DTStart = rfctest::instantOf("20260613T003000", nullptr);
  series.DTEnd = series.DTStart + 600;
  series.ExDate = "20260615";
  series.HasAlarm = 1;
  series.Alarm.Trigger = "TRIGGER:-PT15M";
  series.Alarm.ActionType = "ACTION:DISPLAY";
  ASSERT_EQ(manager->CreateVEvent(series), 0);
  int computations = 0;
  const auto compute = [&] {
    std::vector<AlertRecord> future;
    std::vector<AlertRecord> due;
    EXPECT_EQ(manager->MakeAlerts(future, due), 0);
    ++computations;
  };
  const auto remindedStart = [&] {
    std::vector<AlertRecord> rows;
    EXPECT_EQ(manager->store().GetAlerts(rows, series.Alarm.Id), 0);
    return rows.size() == 1 ? rfctest::wallTexts({rows[0].StartTime}, nullptr, false).front() : std::string();
  };
  compute();
  // 2026-06-15 in Shanghai ends at 16:00Z.
  EXPECT_EQ(remindedStart(), "20260615T163000");
  const std::uint64_t readOnce = manager->store().exDateTextsRead();
  EXPECT_GE(readOnce, 1u);
  for (int n = 0; n < 4; ++n) compute();
  EXPECT_EQ(manager->store().exDateTextsRead(), readOnce) << computations << " computations";

  // Other dates of the same length: the next occurrence is the coming hour's.
  series.ExDate = "20260614";
  ASSERT_EQ(manager->ModifyVEvent(series, false), 0);
  compute();
  EXPECT_EQ(remindedStart(), "20260615T123000");
  const std::uint64_t readAgain = manager->store().exDateTextsRead();
  EXPECT_GT(readAgain, readOnce);
  for (int n = 0; n < 4; ++n) compute();
  EXPECT_EQ(manager->store().exDateTextsRead(), readAgain);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CountedWalkMemo,
    ::testing::Values(
        // Steps of a Gregorian rule, counted from the 400-year table: 90 days between the windows
        // are counted, the 3 days before the window and its 31 walked (a step a day).
        MemoCase{"StepsGregorian", "FREQ=DAILY;COUNT=1000000;BYMONTHDAY=1,15;BYHOUR=9,17", "UTC", false,
                 "18000101T090000", {"20261201T000000", "20261231T235959"}, {"20270301T000000", "20270331T235959"},
                 {"20260601T000000", "20260630T235959"}, "", 140, true},
        // Elapsed hours read on Berlin's clock across its change of offset: the 30 days between
        // counted, the window's 31 walked (three steps a day: the kept hour and the skips to the next
        // day's).
        MemoCase{"StepsThroughElapsedTimeBerlin", "FREQ=HOURLY;COUNT=1000000;BYHOUR=9", "Europe/Berlin", false,
                 "20180101T090000", {"20260901T000000", "20260930T235959"}, {"20261001T000000", "20261031T235959"},
                 {"20260301T000000", "20260331T235959"}, "", 130, true},
        // All-day Sundays: 98 days counted, the window's 31 walked.
        MemoCase{"StepsAllDay", "FREQ=DAILY;COUNT=100000;BYDAY=SU", "Europe/Berlin", true, "19000101",
                 {"20261201T000000", "20261231T235959"}, {"20270401T000000", "20270430T235959"},
                 {"20260101T000000", "20260131T235959"}, "", 160, true},
        // A day of the Hebrew scale taken as a daily rule limited by the scale's fields, from the year
        // 1: the 1,096 days of three years between the windows counted a month at a time, the window's
        // year walked a month at a time.
        MemoCase{"StepsOfAnotherScale", "RSCALE=HEBREW;FREQ=YEARLY;COUNT=100000;BYMONTH=5L;BYMONTHDAY=30", "UTC", false,
                 "00010101T090000", {"20260601T000000", "20270531T235959"}, {"20290601T000000", "20300531T235959"},
                 {"20240101T000000", "20241231T235959"}, "", 1200, false},
        // Gregorian months counted by a cycle of 4,800 from 1600: the 6 months between are walked.
        MemoCase{"PeriodsGregorian", "FREQ=MONTHLY;COUNT=300000;BYMONTHDAY=-1;BYHOUR=9,18", "UTC", false,
                 "16000131T090000", {"20261201T000000", "20261231T235959"}, {"20270601T000000", "20270630T235959"},
                 {"20260101T000000", "20260331T235959"}, "", 12, true},
        // Weeks from 1900 in Berlin, walked one by one (fewer than a cycle of them): the 17 between.
        MemoCase{"PeriodsGregorianWeeksBerlin", "FREQ=WEEKLY;COUNT=300000;BYDAY=MO,TH", "Europe/Berlin", false,
                 "19000101T090000", {"20261201T000000", "20261231T235959"}, {"20270401T000000", "20270430T235959"},
                 {"20260101T000000", "20260131T235959"}, "", 25, true},
        // Hebrew months counted by their kinds from the year 1: the 12 or 13 months between are
        // counted, the window's walked.
        MemoCase{"PeriodsOfAnotherScale", "RSCALE=HEBREW;FREQ=MONTHLY;COUNT=1000000;BYDAY=1SA,-1FR", "UTC", false,
                 "00010101T090000", {"20261201T000000", "20261231T235959"}, {"20271201T000000", "20271231T235959"},
                 {"20260101T000000", "20260131T235959"}, "", 20, false},
        // Hebrew years walked one by one (SKIP moves their days across periods): the 4 between.
        MemoCase{"PeriodsOfAnotherScaleWalked",
                 "RSCALE=HEBREW;FREQ=YEARLY;COUNT=10000;BYMONTH=5L;BYMONTHDAY=14;SKIP=FORWARD", "UTC", false,
                 "00010101T090000", {"20260101T000000", "20261231T235959"}, {"20300101T000000", "20301231T235959"},
                 {"20240101T000000", "20241231T235959"}, "", 10, false},
        // Excluded dates split the later window into three pieces, each going on from the point
        // the one before reached: 90 days counted, the window's 31 counted or walked (a piece counts
        // the days before it from the piece before's point).
        MemoCase{"StepsWithExcludedDates", "FREQ=DAILY;COUNT=1000000;BYMONTHDAY=1,15;BYHOUR=9,17", "UTC", false,
                 "18000101T090000", {"20261201T000000", "20261231T235959"}, {"20270301T000000", "20270331T235959"},
                 {"20260601T000000", "20260630T235959"}, "20261215,20270305,20270306,20270315", 180, true},
        MemoCase{"PeriodsOfAnotherScaleWithExcludedDates", "RSCALE=HEBREW;FREQ=MONTHLY;COUNT=1000000;BYDAY=1SA,-1FR",
                 "UTC", false, "00010101T090000", {"20261201T000000", "20261231T235959"},
                 {"20271101T000000", "20280131T235959"}, {"20260101T000000", "20260131T235959"},
                 "20271106,20271204,20271205,20280101", 30, false}),
    [](const ::testing::TestParamInfo<MemoCase>& info) { return std::string(info.param.name); });

}  // namespace
