// Wall-clock times and instants are converted on the proleptic Gregorian calendar in every year: in
// the years up to 1752 that are leap years of the Julian calendar but not of the Gregorian one (100,
// 1500, 1700) as much as today. The reference is ICU's Gregorian calendar made proleptic, read day
// by day (icuref::Days), and, for the instants spelt out, Python's proleptic datetime; a zone's
// offset is the one the zone files give (in those years the offset they open with in 1970).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalConvert.h"
#include "calendar/IcalSupport.h"
#include "calendar/IcuDayReference.h"
#include "support/TestSupport.h"

namespace {

using caltest::kDay;

struct DayRange {
  const char* name;
  int firstYear, firstMonth, firstDate;
  int lastYear, lastMonth, lastDate;
};

// The years around a Gregorian common year that the Julian calendar takes for a leap year.
const DayRange kRanges[] = {
    {"1699 to 1701", 1699, 1, 1, 1701, 12, 31},
    {"the year 100", 99, 12, 1, 101, 1, 31},
    {"the year 1500", 1499, 12, 1, 1501, 1, 31},
};

class ProlepticTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    caltest::useStagedZoneData();
    zones_ = {nullptr, calendar::builtinZone("Europe/Berlin"), calendar::builtinZone("America/New_York")};
  }

  // Every day of the ranges, with its fields, up to the first that fails a check.
  template <typename Check>
  void forEachDay(Check check) {
    for (const DayRange& range : kRanges) {
      const std::int64_t first = gregorian_.dayOf(range.firstYear, range.firstMonth, range.firstDate);
      const std::int64_t last = gregorian_.dayOf(range.lastYear, range.lastMonth, range.lastDate);
      ASSERT_LT(first, last) << range.name;
      for (std::int64_t day = first; day <= last && !HasFailure(); ++day) check(day, gregorian_.of(day));
    }
  }

  static struct icaltimetype wallTime(const icuref::DayFields& f, int hour, int minute, int second) {
    struct icaltimetype value = icaltime_null_time();
    value.year = f.extendedYear;
    value.month = f.month + 1;
    value.day = f.date;
    value.hour = hour;
    value.minute = minute;
    value.second = second;
    return value;
  }

  icuref::Days gregorian_{"gregorian"};
  // UTC, a zone east and a zone west of it (read once the staged zone data is in use).
  std::vector<const icaltimezone*> zones_;
};

TEST_F(ProlepticTimes, AWallClockTimeIsTheInstantOfItsDayInEveryYear) {
  for (const icaltimezone* zone : zones_) {
    const char* name = zone != nullptr ? icaltimezone_get_tzid(const_cast<icaltimezone*>(zone)) : "UTC";
    forEachDay([&](std::int64_t day, const icuref::DayFields& f) {
      const int offset = calendar::utcOffsetAt(zone, day * kDay);
      const std::int64_t expected = day * kDay + 9 * 3600 + 30 * 60 + 15 - offset;
      EXPECT_EQ(calendar::wallClockSeconds(wallTime(f, 9, 30, 15), zone), expected)
          << name << " " << icuref::utcText(expected);
      struct icaltimetype date = wallTime(f, 0, 0, 0);
      date.is_date = 1;
      EXPECT_EQ(calendar::wallClockSeconds(date, zone), day * kDay - offset)
          << name << " " << icuref::utcText(expected);
    });
  }
}

TEST_F(ProlepticTimes, AnInstantHasTheFieldsOfItsDayInEveryYear) {
  for (const icaltimezone* zone : zones_) {
    const char* name = zone != nullptr ? icaltimezone_get_tzid(const_cast<icaltimezone*>(zone)) : "UTC";
    forEachDay([&](std::int64_t day, const icuref::DayFields&) {
      // Half an hour into the UTC day and half an hour before its end: a zone's offset carries
      // these into the day before or after.
      for (const std::int64_t instant : {day * kDay + 1800, day * kDay + kDay - 1800}) {
        const std::int64_t wall = instant + calendar::utcOffsetAt(zone, instant);
        const std::int64_t wallDay = wall >= 0 ? wall / kDay : -((-wall + kDay - 1) / kDay);
        const icuref::DayFields f = gregorian_.of(wallDay);
        const std::int64_t second = wall - wallDay * kDay;
        const struct icaltimetype time = calendar::secondsToIcalTime(instant, zone, false);
        const std::string where = std::string(name) + " " + icuref::utcText(instant);
        EXPECT_EQ(time.year, f.extendedYear) << where;
        EXPECT_EQ(time.month, f.month + 1) << where;
        EXPECT_EQ(time.day, f.date) << where;
        EXPECT_EQ(time.hour * 3600 + time.minute * 60 + time.second, second) << where;
        EXPECT_EQ(time.is_date, 0) << where;
        const struct icaltimetype date = calendar::secondsToIcalTime(instant, zone, true);
        EXPECT_EQ(date.year * 10000 + date.month * 100 + date.day,
                  f.extendedYear * 10000 + (f.month + 1) * 100 + f.date)
            << where;
        EXPECT_EQ(date.is_date, 1) << where;
        char digits[48];
        std::snprintf(digits, sizeof digits, "%04d%02d%02d", f.extendedYear, f.month + 1, f.date);
        EXPECT_EQ(calendar::localDateDigits(instant, zone), digits) << where;
      }
    });
  }
}

TEST_F(ProlepticTimes, AnInstantKeepsItsZoneAndComesBackWhole) {
  const icaltimezone* berlin = calendar::builtinZone("Europe/Berlin");
  const icaltimezone* utc = icaltimezone_get_utc_timezone();
  // 1700-02-28T23:30:00Z, 2024-07-01T10:00:00Z (Python's datetime gives both).
  for (const std::int64_t instant : {std::int64_t{-8515240200}, std::int64_t{1719828000}}) {
    const struct icaltimetype inBerlin = calendar::secondsToIcalTime(instant, berlin, false);
    EXPECT_EQ(inBerlin.zone, berlin);
    EXPECT_EQ(calendar::wallClockSeconds(inBerlin, berlin), instant);
    const struct icaltimetype inUtc = calendar::secondsToIcalTime(instant, nullptr, false);
    EXPECT_EQ(inUtc.zone, utc);
    EXPECT_EQ(calendar::wallClockSeconds(inUtc, nullptr), instant);
  }
}

TEST_F(ProlepticTimes, OnlyTheProlepticLeapYearsHaveAFebruary29) {
  // By hand: a year divisible by 4 is a leap year unless it is divisible by 100 and not by 400.
  struct Case {
    int year;
    bool leap;
  };
  const Case kCases[] = {{4, true},    {100, false},  {200, false}, {400, true},   {1500, false},
                         {1600, true}, {1700, false}, {1752, true}, {1800, false}, {1900, false},
                         {2000, true}, {2024, true},  {2100, false}};
  struct icaltimetype date = icaltime_null_time();
  date.is_date = 1;
  date.month = 2;
  date.day = 29;
  for (const Case& c : kCases) {
    date.year = c.year;
    EXPECT_EQ(calendar::isRealTime(date), c.leap) << c.year;
  }
  // And every year up to 2400 as ICU's proleptic calendar has it.
  for (int year = 1; year <= 2400; ++year) {
    date.year = year;
    const bool leap = gregorian_.dayOf(year, 3, 1) - gregorian_.dayOf(year, 2, 1) == 29;
    ASSERT_EQ(calendar::isRealTime(date), leap) << year;
  }
}

// Fields a received text may hold past their range carry over as on a clock, read as ICU's
// lenient calendar reads them.
TEST_F(ProlepticTimes, FieldsPastTheirRangeCarryOverAsOnAClock) {
  struct Case {
    int year, month, day, hour;
  };
  const Case kCases[] = {{1700, 2, 29, 9},  {1700, 2, 30, 9}, {1699, 13, 1, 9},  {1700, 0, 1, 9},
                         {1700, 2, 28, 24}, {100, 2, 29, 0},  {2024, 14, 31, 23}};
  for (const Case& c : kCases) {
    struct icaltimetype value = icaltime_null_time();
    value.year = c.year;
    value.month = c.month;
    value.day = c.day;
    value.hour = c.hour;
    const std::int64_t expected = gregorian_.dayOf(c.year, c.month, c.day) * kDay + c.hour * 3600;
    EXPECT_EQ(calendar::wallClockSeconds(value, nullptr), expected)
        << c.year << "-" << c.month << "-" << c.day << " " << c.hour << "h: " << icuref::utcText(expected);
  }
}

// An event received in 1700, and one on 1 March 1700 written out again.
const char kReceived[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:utc@early\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:utc\r\n"
    "DTSTART:17000301T090000Z\r\nDTEND:17000301T100000Z\r\n"
    "RRULE:FREQ=DAILY;UNTIL=17000305T090000Z\r\nEXDATE:17000228T233000Z\r\nEXDATE:17000302T090000Z\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:berlin@early\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:berlin\r\n"
    "DTSTART;TZID=Europe/Berlin:17000301T000000\r\nDTEND;TZID=Europe/Berlin:17001231T233000\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:day@early\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:day\r\n"
    "DTSTART;VALUE=DATE:17000301\r\nDTEND;VALUE=DATE:17000302\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:unreal@early\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:unreal\r\n"
    "DTSTART:17000229T090000Z\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

TEST_F(ProlepticTimes, AReceivedEventOf1700IsStoredAtItsInstants) {
  const icaltimezone* berlin = calendar::builtinZone("Europe/Berlin");
  std::vector<EventRecord> events;
  calendar::ParseIcalString(kReceived, events, berlin);
  // 29 February 1700 does not exist: that event is left out.
  ASSERT_EQ(events.size(), 3u);
  const std::int64_t march1 = gregorian_.dayOf(1700, 3, 1) * kDay;
  const std::int64_t dec31 = gregorian_.dayOf(1700, 12, 31) * kDay;
  const int berlinOffset = calendar::utcOffsetAt(berlin, march1);
  // datetime(1700, 3, 1, 9, tzinfo=timezone.utc).timestamp() == -8515206000.
  EXPECT_EQ(march1 + 9 * 3600, -8515206000);
  EXPECT_EQ(events[0].DTStart, march1 + 9 * 3600) << icuref::utcText(events[0].DTStart);
  EXPECT_EQ(events[0].DTEnd, march1 + 10 * 3600) << icuref::utcText(events[0].DTEnd);
  // The excluded dates are Berlin's: half past eleven in UTC is half past midnight there.
  EXPECT_EQ(events[0].ExDate, "17000301,17000302");
  EXPECT_EQ(events[1].DTStart, march1 - berlinOffset) << icuref::utcText(events[1].DTStart);
  EXPECT_EQ(events[1].DTEnd, dec31 + 23 * 3600 + 1800 - berlinOffset) << icuref::utcText(events[1].DTEnd);
  EXPECT_EQ(events[2].DTStart, march1 - berlinOffset) << icuref::utcText(events[2].DTStart);
  EXPECT_EQ(events[2].DTEnd, march1 + kDay - berlinOffset) << icuref::utcText(events[2].DTEnd);
}

TEST_F(ProlepticTimes, AnEventOf1700IsWrittenWithItsDates) {
  const icaltimezone* berlin = calendar::builtinZone("Europe/Berlin");
  const std::int64_t march1 = gregorian_.dayOf(1700, 3, 1) * kDay;
  EventRecord timed;
  timed.DTStart = march1 + 9 * 3600;
  timed.DTEnd = march1 + 10 * 3600;
  const std::string timedText = calendar::componentText(calendar::EventToVEvent(timed, berlin).get());
  EXPECT_NE(timedText.find("DTSTART:17000301T090000Z"), std::string::npos) << timedText;
  EXPECT_NE(timedText.find("DTEND:17000301T100000Z"), std::string::npos) << timedText;
  // An all-day event from Berlin's midnight, which is the evening of 28 February in UTC.
  EventRecord allDay;
  allDay.AllDay = true;
  allDay.DTStart = march1 - calendar::utcOffsetAt(berlin, march1);
  allDay.DTEnd = allDay.DTStart + kDay;
  const std::string dayText = calendar::componentText(calendar::EventToVEvent(allDay, berlin).get());
  EXPECT_NE(dayText.find("DTSTART;VALUE=DATE:17000301"), std::string::npos) << dayText;
  EXPECT_NE(dayText.find("DTEND;VALUE=DATE:17000302"), std::string::npos) << dayText;
}

// The zone files give each zone's offsets from 1970 on; an earlier time takes the offset the file
// opens with (its first observance, which starts at 1970-01-01), whatever the year.
TEST_F(ProlepticTimes, AZoneKeepsItsOpeningOffsetBefore1970) {
  const std::string folder = testsupport::stageDir() + "/config/zoneinfo/";
  for (const char* name : {"Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe",
                           "America/St_Johns", "Asia/Kathmandu", "Pacific/Chatham"}) {
    const std::string text = testsupport::readFile(folder + name + ".ics");
    const std::size_t to = text.find("TZOFFSETTO:");
    ASSERT_NE(to, std::string::npos) << name;
    const std::string offsetText = text.substr(to + 11, text.find_first_of("\r\n", to) - to - 11);
    const int sign = offsetText[0] == '-' ? -1 : 1;
    const int hours = std::stoi(offsetText.substr(1, 2));
    const int minutes = std::stoi(offsetText.substr(3, 2));
    const int seconds = offsetText.size() > 5 ? std::stoi(offsetText.substr(5, 2)) : 0;
    const int opening = sign * (hours * 3600 + minutes * 60 + seconds);
    const icaltimezone* zone = calendar::builtinZone(name);
    ASSERT_NE(zone, nullptr) << name;
    forEachDay([&](std::int64_t day, const icuref::DayFields&) {
      EXPECT_EQ(calendar::utcOffsetAt(zone, day * kDay + 43200), opening) << name << " " << icuref::utcText(day * kDay);
    });
  }
}

// A received zone whose summer time follows yearly rules from 1601 (as some producers write every
// zone): libical expands the rules itself, and its changes in 1699 to 1701 and 1751 to 1753 fall on
// the last Sundays of March and October at 01:00 UTC, as ICU's fields of those days say.
const char kRuledZone[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Test//EN\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\n"
    "BEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\n"
    "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";

TEST_F(ProlepticTimes, AReceivedZonesYearlyRulesChangeOnTheirSundaysInEveryYear) {
  const calendar::ComponentPtr text(icalparser_parse_string(kRuledZone));
  ASSERT_NE(text, nullptr);
  const calendar::ZoneScope zones(text.get(), nullptr);
  const icaltimezone* zone = zones.zoneOf("W. Europe Standard Time");
  ASSERT_NE(zone, nullptr);
  constexpr int kSunday = 1;  // ICU's numbering
  constexpr int kMarch = 2;   // from 0
  constexpr int kOctober = 9;
  for (const int firstYear : {1699, 1751}) {
    const std::int64_t first = gregorian_.dayOf(firstYear, 1, 1);
    const std::int64_t last = gregorian_.dayOf(firstYear + 2, 12, 31);
    int offset = 3600;
    for (std::int64_t day = first; day <= last && !HasFailure(); ++day) {
      const icuref::DayFields f = gregorian_.of(day);
      const bool lastSunday = f.weekday == kSunday && gregorian_.of(day + 7).month != f.month;
      const bool changes = lastSunday && (f.month == kMarch || f.month == kOctober);
      // Each hour of the day; a change takes effect at 01:00 UTC.
      for (int hour = 0; hour < 24; ++hour) {
        if (changes && hour == 1) offset = f.month == kMarch ? 7200 : 3600;
        const std::int64_t instant = day * kDay + hour * 3600;
        EXPECT_EQ(calendar::utcOffsetAt(zone, instant), offset) << icuref::utcText(instant);
      }
    }
  }
}

}  // namespace
