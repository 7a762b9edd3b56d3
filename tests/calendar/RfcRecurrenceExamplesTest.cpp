// The recurrence rule examples of RFC 5545 (section 3.8.5.3), and shapes whose listing once went
// against its text, each with the dates the RFC's text gives: listed by the plain reference reading
// and by the product's expansion. The RFC's examples run in New York time; here on the floating
// clock read as UTC, which lists the same wall times (their UNTIL values fall between the same
// instances).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/RfcRecurrenceReference.h"
#include "calendar/RfcRecurrenceTestSupport.h"

namespace {

using Texts = std::vector<std::string>;

// Days of one month ("199709") at a time of day.
Texts on(const char* month, std::initializer_list<int> days, const char* time = "T090000") {
  Texts texts;
  for (const int day : days) {
    texts.push_back(std::string(month) + (day < 10 ? "0" : "") + std::to_string(day) + time);
  }
  return texts;
}

// Days `first` to `last` of one month, every `step`th.
Texts days(const char* month, int first, int last, int step = 1, const char* time = "T090000") {
  Texts texts;
  for (int day = first; day <= last; day += step) {
    texts.push_back(std::string(month) + (day < 10 ? "0" : "") + std::to_string(day) + time);
  }
  return texts;
}

Texts join(std::initializer_list<Texts> parts) {
  Texts all;
  for (const Texts& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Times of the day of a date ("19970902"): each hour with each minute.
Texts times(const char* date, std::initializer_list<int> hours, std::initializer_list<int> minutes) {
  Texts texts;
  for (const int hour : hours) {
    for (const int minute : minutes) {
      char text[32];
      std::snprintf(text, sizeof text, "%sT%02d%02d00", date, hour, minute);
      texts.push_back(text);
    }
  }
  return texts;
}

struct Example {
  const char* name;
  const char* dtStart;  // a wall time of the zone (a date for an all-day series)
  const char* rrule;
  const char* lastAsked;  // the window runs from DTSTART to this wall time
  Texts expected;         // wall times of the zone (dates for an all-day series)
  const char* exDate = "";
  bool allDay = false;
  // False for a rule libical cannot hold as written (INTERVAL beyond 16 bits): the product refuses it
  // and lists nothing; the reference still lists what RFC 5545 gives.
  bool accepted = true;
};

void PrintTo(const Example& example, std::ostream* out) { *out << example.name << ": " << example.rrule; }

const icaltimezone* utcZone() { return icaltimezone_get_utc_timezone(); }

std::vector<std::string> referenceListing(const Example& e, bool* accepted) {
  const icaltimezone* zone = utcZone();
  rfcref::Request request;
  request.rrule = e.rrule;
  request.dtStart = rfctest::instantOf(e.dtStart, zone);
  request.zone = zone;
  request.allDay = e.allDay;
  request.windowStart = request.dtStart;
  request.windowEnd = rfctest::instantOf(e.lastAsked, zone);
  if (*e.exDate != '\0') request.excludedDays.insert(rfctest::instantOf(e.exDate, zone) / 86400);
  const rfcref::Listing listing = rfcref::expand(request);
  EXPECT_FALSE(listing.tooCostly);
  *accepted = listing.accepted;
  return rfctest::wallTexts(listing.starts, zone, e.allDay);
}

std::vector<std::string> productListing(const Example& e, bool* accepted) {
  caltest::useStagedZoneData();
  const icaltimezone* zone = utcZone();
  std::set<std::string> excluded;
  if (*e.exDate != '\0') excluded.insert(e.exDate);
  const std::int64_t start = rfctest::instantOf(e.dtStart, zone);
  const rfctest::ProductListing listing = rfctest::productListing(e.rrule, start, 0, zone, e.allDay, start,
                                                                  rfctest::instantOf(e.lastAsked, zone), excluded);
  EXPECT_FALSE(listing.capped);
  *accepted = listing.accepted;
  return rfctest::wallTexts(listing.starts, zone, e.allDay);
}

// RFC 5545 section 3.8.5.3, every RRULE example, the dates as its text lists them (where it elides
// some with "...", the window ends at the last it names and the elided ones are written out).
const Example kRfcExamples[] = {
    {"DailyFor10", "19970902T090000", "FREQ=DAILY;COUNT=10", "19980101T000000", days("199709", 2, 11)},
    {"DailyUntilDecember24", "19970902T090000", "FREQ=DAILY;UNTIL=19971224T000000Z", "19980301T000000",
     join({days("199709", 2, 30), days("199710", 1, 31), days("199711", 1, 30), days("199712", 1, 23)})},
    {"EveryOtherDay", "19970902T090000", "FREQ=DAILY;INTERVAL=2", "19971203T090000",
     join({days("199709", 2, 30, 2), days("199710", 2, 30, 2), days("199711", 1, 29, 2), on("199712", {1, 3})})},
    {"Every10DaysFor5", "19970902T090000", "FREQ=DAILY;INTERVAL=10;COUNT=5", "19980101T000000",
     join({on("199709", {2, 12, 22}), on("199710", {2, 12})})},
    {"EveryDayInJanuaryYearly", "19980101T090000",
     "FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA", "20010101T000000",
     join({days("199801", 1, 31), days("199901", 1, 31), days("200001", 1, 31)})},
    {"EveryDayInJanuaryDaily", "19980101T090000", "FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1", "20010101T000000",
     join({days("199801", 1, 31), days("199901", 1, 31), days("200001", 1, 31)})},
    {"WeeklyFor10", "19970902T090000", "FREQ=WEEKLY;COUNT=10", "19980101T000000",
     join({on("199709", {2, 9, 16, 23, 30}), on("199710", {7, 14, 21, 28}), on("199711", {4})})},
    {"WeeklyUntilDecember24", "19970902T090000", "FREQ=WEEKLY;UNTIL=19971224T000000Z", "19980301T000000",
     join({on("199709", {2, 9, 16, 23, 30}), on("199710", {7, 14, 21, 28}), on("199711", {4, 11, 18, 25}),
           on("199712", {2, 9, 16, 23})})},
    {"EveryOtherWeek", "19970902T090000", "FREQ=WEEKLY;INTERVAL=2;WKST=SU", "19980217T090000",
     join({on("199709", {2, 16, 30}), on("199710", {14, 28}), on("199711", {11, 25}), on("199712", {9, 23}),
           on("199801", {6, 20}), on("199802", {3, 17})})},
    {"TuesdayThursdayUntil", "19970902T090000", "FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH",
     "19980101T000000", join({on("199709", {2, 4, 9, 11, 16, 18, 23, 25, 30}), on("199710", {2})})},
    {"TuesdayThursdayCount", "19970902T090000", "FREQ=WEEKLY;COUNT=10;WKST=SU;BYDAY=TU,TH", "19980101T000000",
     join({on("199709", {2, 4, 9, 11, 16, 18, 23, 25, 30}), on("199710", {2})})},
    {"EveryOtherWeekMondayWednesdayFriday", "19970901T090000",
     "FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR", "19980301T000000",
     join({on("199709", {1, 3, 5, 15, 17, 19, 29}), on("199710", {1, 3, 13, 15, 17, 27, 29, 31}),
           on("199711", {10, 12, 14, 24, 26, 28}), on("199712", {8, 10, 12, 22})})},
    {"EveryOtherWeekTuesdayThursdayFor8", "19970902T090000", "FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH",
     "19980101T000000", join({on("199709", {2, 4, 16, 18, 30}), on("199710", {2, 14, 16})})},
    {"FirstFridayFor10", "19970905T090000", "FREQ=MONTHLY;COUNT=10;BYDAY=1FR", "19990101T000000",
     join({on("199709", {5}), on("199710", {3}), on("199711", {7}), on("199712", {5}), on("199801", {2}),
           on("199802", {6}), on("199803", {6}), on("199804", {3}), on("199805", {1}), on("199806", {5})})},
    {"FirstFridayUntil", "19970905T090000", "FREQ=MONTHLY;UNTIL=19971224T000000Z;BYDAY=1FR", "19990101T000000",
     join({on("199709", {5}), on("199710", {3}), on("199711", {7}), on("199712", {5})})},
    {"EveryOtherMonthFirstAndLastSunday", "19970907T090000", "FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU",
     "19990101T000000",
     join({on("199709", {7, 28}), on("199711", {2, 30}), on("199801", {4, 25}), on("199803", {1, 29}),
           on("199805", {3, 31})})},
    {"SecondToLastMondayFor6", "19970922T090000", "FREQ=MONTHLY;COUNT=6;BYDAY=-2MO", "19990101T000000",
     join({on("199709", {22}), on("199710", {20}), on("199711", {17}), on("199712", {22}), on("199801", {19}),
           on("199802", {16})})},
    {"ThirdToLastDay", "19970928T090000", "FREQ=MONTHLY;BYMONTHDAY=-3", "19980226T090000",
     join({on("199709", {28}), on("199710", {29}), on("199711", {28}), on("199712", {29}), on("199801", {29}),
           on("199802", {26})})},
    {"SecondAndFifteenthFor10", "19970902T090000", "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15", "19990101T000000",
     join({on("199709", {2, 15}), on("199710", {2, 15}), on("199711", {2, 15}), on("199712", {2, 15}),
           on("199801", {2, 15})})},
    {"FirstAndLastDayFor10", "19970930T090000", "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1", "19990101T000000",
     join({on("199709", {30}), on("199710", {1, 31}), on("199711", {1, 30}), on("199712", {1, 31}),
           on("199801", {1, 31}), on("199802", {1})})},
    {"Every18MonthsTenthToFifteenth", "19970910T090000",
     "FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15", "20030101T000000",
     join({days("199709", 10, 15), days("199903", 10, 13)})},
    {"EveryTuesdayEveryOtherMonth", "19970902T090000", "FREQ=MONTHLY;INTERVAL=2;BYDAY=TU", "19980331T090000",
     join({on("199709", {2, 9, 16, 23, 30}), on("199711", {4, 11, 18, 25}), on("199801", {6, 13, 20, 27}),
           on("199803", {3, 10, 17, 24, 31})})},
    {"JuneAndJulyFor10", "19970610T090000", "FREQ=YEARLY;COUNT=10;BYMONTH=6,7", "20050101T000000",
     join({on("199706", {10}), on("199707", {10}), on("199806", {10}), on("199807", {10}), on("199906", {10}),
           on("199907", {10}), on("200006", {10}), on("200007", {10}), on("200106", {10}), on("200107", {10})})},
    {"EveryOtherYearJanuaryToMarch", "19970310T090000", "FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3",
     "20070101T000000",
     join({on("199703", {10}), on("199901", {10}), on("199902", {10}), on("199903", {10}), on("200101", {10}),
           on("200102", {10}), on("200103", {10}), on("200301", {10}), on("200302", {10}), on("200303", {10})})},
    {"EveryThirdYearDays1And100And200", "19970101T090000", "FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200",
     "20100101T000000",
     join({on("199701", {1}), on("199704", {10}), on("199707", {19}), on("200001", {1}), on("200004", {9}),
           on("200007", {18}), on("200301", {1}), on("200304", {10}), on("200307", {19}), on("200601", {1})})},
    {"TwentiethMonday", "19970519T090000", "FREQ=YEARLY;BYDAY=20MO", "19990517T090000",
     join({on("199705", {19}), on("199805", {18}), on("199905", {17})})},
    {"MondayOfWeek20", "19970512T090000", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "19990517T090000",
     join({on("199705", {12}), on("199805", {11}), on("199905", {17})})},
    {"EveryThursdayInMarch", "19970313T090000", "FREQ=YEARLY;BYMONTH=3;BYDAY=TH", "19990331T090000",
     join({on("199703", {13, 20, 27}), on("199803", {5, 12, 19, 26}), on("199903", {4, 11, 18, 25})})},
    {"EveryThursdayInSummer", "19970605T090000", "FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8", "19990831T090000",
     join({on("199706", {5, 12, 19, 26}), on("199707", {3, 10, 17, 24, 31}), on("199708", {7, 14, 21, 28}),
           on("199806", {4, 11, 18, 25}), on("199807", {2, 9, 16, 23, 30}), on("199808", {6, 13, 20, 27}),
           on("199906", {3, 10, 17, 24}), on("199907", {1, 8, 15, 22, 29}), on("199908", {5, 12, 19, 26})})},
    {"FridayThe13th", "19970902T090000", "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13", "20001231T000000",
     join({on("199802", {13}), on("199803", {13}), on("199811", {13}), on("199908", {13}), on("200010", {13})}),
     "19970902"},
    {"FirstSaturdayAfterFirstSunday", "19970913T090000", "FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13",
     "19980613T090000",
     join({on("199709", {13}), on("199710", {11}), on("199711", {8}), on("199712", {13}), on("199801", {10}),
           on("199802", {7}), on("199803", {7}), on("199804", {11}), on("199805", {9}), on("199806", {13})})},
    {"ElectionDay", "19961105T090000", "FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8",
     "20041231T000000", join({on("199611", {5}), on("200011", {7}), on("200411", {2})})},
    {"ThirdTuesdayWednesdayOrThursday", "19970904T090000", "FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3",
     "19990101T000000", join({on("199709", {4}), on("199710", {7}), on("199711", {6})})},
    {"SecondToLastWeekday", "19970929T090000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2", "19980330T090000",
     join({on("199709", {29}), on("199710", {30}), on("199711", {27}), on("199712", {30}), on("199801", {29}),
           on("199802", {26}), on("199803", {30})})},
    {"Every3HoursUntil", "19970902T090000", "FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T170000Z", "19970904T000000",
     times("19970902", {9, 12, 15}, {0})},
    {"Every15MinutesFor6", "19970902T090000", "FREQ=MINUTELY;INTERVAL=15;COUNT=6", "19970904T000000",
     join({times("19970902", {9}, {0, 15, 30, 45}), times("19970902", {10}, {0, 15})})},
    {"EveryHourAndAHalfFor4", "19970902T090000", "FREQ=MINUTELY;INTERVAL=90;COUNT=4", "19970904T000000",
     join({times("19970902", {9}, {0}), times("19970902", {10}, {30}), times("19970902", {12}, {0}),
           times("19970902", {13}, {30})})},
    {"Every20MinutesDaily", "19970902T090000", "FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16;BYMINUTE=0,20,40",
     "19970903T235959",
     join({times("19970902", {9, 10, 11, 12, 13, 14, 15, 16}, {0, 20, 40}),
           times("19970903", {9, 10, 11, 12, 13, 14, 15, 16}, {0, 20, 40})})},
    {"Every20MinutesMinutely", "19970902T090000", "FREQ=MINUTELY;INTERVAL=20;BYHOUR=9,10,11,12,13,14,15,16",
     "19970903T235959",
     join({times("19970902", {9, 10, 11, 12, 13, 14, 15, 16}, {0, 20, 40}),
           times("19970903", {9, 10, 11, 12, 13, 14, 15, 16}, {0, 20, 40})})},
    {"WeekStartMonday", "19970805T090000", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO", "19980101T000000",
     on("199708", {5, 10, 19, 24})},
    {"WeekStartSunday", "19970805T090000", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU", "19980101T000000",
     on("199708", {5, 17, 19, 31})},
    {"February30Ignored", "20070115T090000", "FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5", "20080101T000000",
     join({on("200701", {15, 30}), on("200702", {15}), on("200703", {15, 30})})},
};

// Every 32767th second from 2026-01-05T09:00Z that lies within three days of it.
Texts every32767Seconds() {
  Texts texts;
  for (std::int64_t k = 0; k * 32767 <= 3 * 86400; ++k) {
    texts.push_back(rfcref::wallText(rfcref::secondsFromCivil({2026, 1, 5, 9, 0, 0}) + k * 32767));
  }
  return texts;
}

// Second 21 of minutes 11, 24, 26 and 50 of every hour of January 2026.
Texts januarySeconds() {
  Texts texts;
  for (int day = 1; day <= 31; ++day) {
    for (int hour = 0; hour < 24; ++hour) {
      for (const int minute : {11, 24, 26, 50}) {
        texts.push_back(rfcref::wallText(rfcref::secondsFromCivil({2026, 1, day, hour, minute, 21})));
      }
    }
  }
  return texts;
}

// Shapes whose listing went against RFC 5545's text, each in a small window.
const Example kShapes[] = {
    // BYSETPOS picks among the instances of the period, times included.
    {"MonthlySetPositionKeepsOneTime", "20260105T090000", "FREQ=MONTHLY;BYDAY=MO;BYHOUR=9,17;BYSETPOS=1",
     "20260430T235959", join({on("202601", {5}), on("202602", {2}), on("202603", {2}), on("202604", {6})})},
    {"YearlySetPositionKeepsLastTime", "20260126T170000", "FREQ=YEARLY;BYMONTH=1;BYDAY=MO;BYHOUR=9,17;BYSETPOS=-1",
     "20281231T235959",
     join({on("202601", {26}, "T170000"), on("202701", {25}, "T170000"), on("202801", {31}, "T170000")})},
    // A weekly rule's period is its week.
    {"WeeklySetPositionFirst", "20260105T090000", "FREQ=WEEKLY;BYDAY=MO,TH;BYSETPOS=1", "20260125T235959",
     on("202601", {5, 12, 19})},
    {"WeeklySetPositionLast", "20260105T090000", "FREQ=WEEKLY;BYDAY=MO,TH;BYSETPOS=-1", "20260125T235959",
     on("202601", {8, 15, 22})},
    {"WeeklySetPositionWithTimes", "20260105T090000", "FREQ=WEEKLY;BYDAY=MO,TH;BYHOUR=9,17;BYSETPOS=2,-1",
     "20260118T235959", on("202601", {5, 8, 12, 15}, "T170000")},
    // Week 1 holds its days of the year before.
    {"WeekOneMondays", "20180101T090000", "FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO", "20260601T000000",
     join({on("201801", {1}), on("201812", {31}), on("201912", {30}), on("202101", {4}), on("202201", {3}),
           on("202301", {2}), on("202401", {1}), on("202412", {30}), on("202512", {29})})},
    {"LastWeekSundays", "20210103T090000", "FREQ=YEARLY;BYWEEKNO=-1;BYDAY=SU", "20250101T000000",
     join({on("202101", {3}), on("202201", {2}), on("202301", {1}), on("202312", {31}), on("202412", {29})})},
    {"WeekOneFromTheYearBefore", "20181231T090000", "FREQ=YEARLY;INTERVAL=2;BYWEEKNO=1;BYDAY=MO,SU", "20230201T000000",
     join({on("201812", {31}), on("201901", {6}), on("202101", {4, 10}), on("202301", {2, 8})})},
    // Weeks counted from WKST in the middle of the week, every other week.
    {"EveryOtherWeekFromWednesday", "20261215T090000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TU;WKST=WE", "20261231T235959",
     join({on("202612", {15, 28, 29})})},
    {"EveryThirdWeekFromSaturday", "20260302T090000", "FREQ=WEEKLY;INTERVAL=3;BYDAY=MO,FR;WKST=SA", "20260331T235959",
     join({on("202603", {2, 6, 23, 27})})},
    // INTERVAL as written, up to the largest libical holds; beyond it the rule is refused, never read as
    // another.
    {"Every32767Seconds", "20260105T090000", "FREQ=SECONDLY;INTERVAL=32767", "20260108T090000", every32767Seconds()},
    {"Every86400SecondsRefused", "20260105T090000", "FREQ=SECONDLY;INTERVAL=86400", "20260108T090000",
     on("202601", {5, 6, 7, 8}), "", false, false},
    {"Every65537DaysRefused", "20260105T090000", "FREQ=DAILY;INTERVAL=65537", "20260108T090000", on("202601", {5}), "",
     false, false},
    {"Every43200MinutesRefused", "20260105T090000", "FREQ=MINUTELY;INTERVAL=43200", "20260301T090000",
     join({on("202601", {5}), on("202602", {4})}), "", false, false},
    // An all-day series has no times: BYHOUR is ignored and each date listed once.
    {"AllDayWeeklyIgnoresHours",
     "20260302",
     "FREQ=WEEKLY;COUNT=3;BYHOUR=7,12",
     "20260430T000000",
     {"20260302", "20260309", "20260316"},
     "",
     true},
    {"AllDayDailyIgnoresMinutes",
     "20260302",
     "FREQ=DAILY;COUNT=4;BYMINUTE=0,30",
     "20260430T000000",
     {"20260302", "20260303", "20260304", "20260305"},
     "",
     true},
    // Seconds that fail BYSECOND list nothing and stop nothing.
    {"SecondsOfJanuary", "20260101T001121", "FREQ=SECONDLY;BYSECOND=21;BYMINUTE=11,24,26,50", "20260131T235959",
     januarySeconds()},
};

// Where RFC 5545 leaves room, the readings this system keeps.
const Example kReadings[] = {
    // DTSTART is an instance where the rule names it; RFC 5545 calls the set of another undefined, and
    // such a DTSTART is neither listed nor counted.
    {"StartOutsideTheWeekdays", "20260105T090000", "FREQ=WEEKLY;COUNT=3;BYDAY=TU,TH", "20260301T000000",
     on("202601", {6, 8, 13})},
    {"StartOutsideTheMonthDays", "20260105T090000", "FREQ=MONTHLY;COUNT=3;BYMONTHDAY=10", "20260601T000000",
     join({on("202601", {10}), on("202602", {10}), on("202603", {10})})},
    {"StartOnTheWeekdays", "20260106T090000", "FREQ=WEEKLY;COUNT=3;BYDAY=TU,TH", "20260301T000000",
     on("202601", {6, 8, 13})},
    // A yearly rule with days of the month and no month keeps DTSTART's month.
    {"YearlyMonthDaysKeepTheStartsMonth", "20260315T090000", "FREQ=YEARLY;BYMONTHDAY=1,15", "20281231T000000",
     join({on("202603", {15}), on("202703", {1, 15}), on("202803", {1, 15})})},
    {"YearlyWeekdayOfMonthDaysKeepsTheStartsMonth", "20260213T090000", "FREQ=YEARLY;BYMONTHDAY=13;BYDAY=FR",
     "20331231T000000", join({on("202602", {13}), on("203202", {13})})},
    {"YearlyMonthDaysWithSetPosition", "20260315T090000", "FREQ=YEARLY;BYMONTHDAY=1,15;BYSETPOS=-1", "20281231T000000",
     join({on("202603", {15}), on("202703", {15}), on("202803", {15})})},
    // RFC 5545 numbers days only in monthly and yearly rules: a finer one names no day, nor lists DTSTART.
    {"WeeklyNumberedDayNamesNothing", "20260105T090000", "FREQ=WEEKLY;BYDAY=1MO", "20260301T000000", {}},
    // BYSETPOS of a daily rule picks within its day.
    {"DailySetPositionWithinTheDay", "20260105T180000", "FREQ=DAILY;COUNT=3;BYHOUR=9,12,18;BYSETPOS=-1",
     "20260301T000000", on("202601", {5, 6, 7}, "T180000")},
};

// SKIP (RFC 7529) with the Gregorian scale: what becomes of a day of the month a month lacks.
const Example kSkips[] = {
    // RFC 7529's leap-day example (FORWARD), and the same rule with the other SKIP values.
    {"LeapDayOmitted", "20160229T090000", "RSCALE=GREGORIAN;FREQ=YEARLY;COUNT=3", "20280301T000000",
     {"20160229T090000", "20200229T090000", "20240229T090000"}},
    {"LeapDayBackward", "20160229T090000", "RSCALE=GREGORIAN;FREQ=YEARLY;SKIP=BACKWARD;COUNT=5", "20280301T000000",
     {"20160229T090000", "20170228T090000", "20180228T090000", "20190228T090000", "20200229T090000"}},
    {"LeapDayForward", "20160229T090000", "RSCALE=GREGORIAN;FREQ=YEARLY;SKIP=FORWARD;COUNT=5", "20280301T000000",
     {"20160229T090000", "20170301T090000", "20180301T090000", "20190301T090000", "20200229T090000"}},
    {"LeapDayOfFebruaryForward", "20240229T090000",
     "RSCALE=GREGORIAN;FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;SKIP=FORWARD", "20280301T000000",
     {"20240229T090000", "20250301T090000", "20260301T090000", "20270301T090000", "20280229T090000"}},
    // The last day of every month, named by BYMONTHDAY or by DTSTART's day.
    {"MonthDay31Backward", "20260131T090000", "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=31;SKIP=BACKWARD",
     "20260701T000000", {"20260131T090000", "20260228T090000", "20260331T090000", "20260430T090000",
                         "20260531T090000", "20260630T090000"}},
    {"StartsDay31Backward", "20260131T090000", "RSCALE=GREGORIAN;FREQ=MONTHLY;SKIP=BACKWARD", "20260701T000000",
     {"20260131T090000", "20260228T090000", "20260331T090000", "20260430T090000", "20260531T090000",
      "20260630T090000"}},
    {"StartsDay31Forward", "20260131T090000", "RSCALE=GREGORIAN;FREQ=MONTHLY;SKIP=FORWARD;COUNT=6", "20270101T000000",
     {"20260131T090000", "20260301T090000", "20260331T090000", "20260501T090000", "20260531T090000",
      "20260701T090000"}},
    {"StartsDay31Omitted", "20260131T090000", "RSCALE=GREGORIAN;FREQ=MONTHLY;SKIP=OMIT;COUNT=3", "20270101T000000",
     {"20260131T090000", "20260331T090000", "20260531T090000"}},
    // A date moved onto one the period names is one instance, and is counted once.
    {"MovedOntoANamedDay", "20260101T090000", "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=28,29,30,31;SKIP=BACKWARD;COUNT=6",
     "20270101T000000",
     {"20260128T090000", "20260129T090000", "20260130T090000", "20260131T090000", "20260228T090000",
      "20260328T090000"}},
    // A date moved into the next month meets that month's own first: one instance.
    {"MovedOntoTheNextMonthsDay", "20260101T090000", "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=1,31;SKIP=FORWARD;COUNT=8",
     "20270101T000000",
     {"20260101T090000", "20260131T090000", "20260201T090000", "20260301T090000", "20260331T090000",
      "20260401T090000", "20260501T090000", "20260531T090000"}},
    // SKIP comes before BYSETPOS: February's 30th and 31st both become its 28th, one date of a set of one.
    {"SetPositionFirstAfterSkip", "20260101T090000",
     "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=30,31;BYSETPOS=1;SKIP=BACKWARD;COUNT=4", "20270101T000000",
     {"20260130T090000", "20260228T090000", "20260330T090000", "20260430T090000"}},
    {"SetPositionSecondAfterSkip", "20260101T090000",
     "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=30,31;BYSETPOS=2;SKIP=BACKWARD;COUNT=4", "20270101T000000",
     {"20260131T090000", "20260331T090000", "20260531T090000", "20260731T090000"}},
    // A day counted from the end before the month's first: the last of the month before, or the first.
    {"NegativeMonthDayBackward", "20260101T090000", "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=-31;SKIP=BACKWARD;COUNT=5",
     "20270101T000000",
     {"20260101T090000", "20260131T090000", "20260301T090000", "20260331T090000", "20260501T090000"}},
    {"NegativeMonthDayForward", "20260101T090000", "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=-31;SKIP=FORWARD;COUNT=4",
     "20270101T000000", {"20260101T090000", "20260201T090000", "20260301T090000", "20260401T090000"}},
    // The other parts read the moved date: 28 February 2026 is a Saturday.
    {"MovedDateKeepsTheWeekdays", "20260101T090000",
     "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=31;BYDAY=MO,TU,WE,TH,FR;SKIP=BACKWARD;COUNT=3", "20270101T000000",
     {"20260331T090000", "20260430T090000", "20260630T090000"}},
    // Each time of the moved date.
    {"MovedDateAtEachHour", "20260131T090000", "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=31;BYHOUR=9,17;SKIP=FORWARD;COUNT=4",
     "20270101T000000", {"20260131T090000", "20260131T170000", "20260301T090000", "20260301T170000"}},
    // 30 February names a date with SKIP: the rule lists, where without it it names nothing.
    {"ThirtiethOfFebruaryForward", "20260101T090000",
     "RSCALE=GREGORIAN;FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30;SKIP=FORWARD", "20290101T000000",
     {"20260301T090000", "20270301T090000", "20280301T090000"}},
    {"ThirtiethOfFebruaryOmitted", "20260101T090000", "RSCALE=GREGORIAN;FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30",
     "20290101T000000", {}},
    // BYYEARDAY counts the days of a year: day 366 of a common year names no date, whatever SKIP says.
    {"YearDay366NotMoved", "20240101T090000", "RSCALE=GREGORIAN;FREQ=YEARLY;BYYEARDAY=366;SKIP=FORWARD",
     "20290101T000000", {"20241231T090000", "20281231T090000"}},
    // Daily rules only keep days that exist: SKIP changes nothing.
    {"DailyMonthDayNotMoved", "20260101T090000", "RSCALE=GREGORIAN;FREQ=DAILY;BYMONTHDAY=31;SKIP=BACKWARD",
     "20260601T000000", {"20260131T090000", "20260331T090000", "20260531T090000"}},
    {"AllDayLastDays", "20260131", "RSCALE=GREGORIAN;FREQ=MONTHLY;SKIP=BACKWARD;COUNT=3", "20270101T000000",
     {"20260131", "20260228", "20260331"}, "", true},
    {"MovedDateExcluded", "20260131T090000", "RSCALE=GREGORIAN;FREQ=MONTHLY;SKIP=BACKWARD;COUNT=3", "20270101T000000",
     {"20260131T090000", "20260331T090000"}, "20260228"},
};

class RfcExamples : public ::testing::TestWithParam<Example> {};

TEST_P(RfcExamples, ReferenceListsTheRfcsDates) {
  const Example& e = GetParam();
  bool accepted = false;
  EXPECT_EQ(referenceListing(e, &accepted), e.expected) << e.rrule;
  EXPECT_TRUE(accepted);
}

TEST_P(RfcExamples, ExpansionListsTheRfcsDates) {
  const Example& e = GetParam();
  bool accepted = false;
  EXPECT_EQ(productListing(e, &accepted), e.accepted ? e.expected : Texts{}) << e.rrule;
  EXPECT_EQ(accepted, e.accepted);
}

std::string exampleName(const ::testing::TestParamInfo<Example>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Rfc5545, RfcExamples, ::testing::ValuesIn(kRfcExamples), exampleName);
INSTANTIATE_TEST_SUITE_P(Shapes, RfcExamples, ::testing::ValuesIn(kShapes), exampleName);
INSTANTIATE_TEST_SUITE_P(Readings, RfcExamples, ::testing::ValuesIn(kReadings), exampleName);
INSTANTIATE_TEST_SUITE_P(Rfc7529Skip, RfcExamples, ::testing::ValuesIn(kSkips), exampleName);

// Each window of a day, a week and a month across the SKIP rows lists what the whole listing holds
// there: a date moved into the next month is found from a window that begins in that month.
TEST(RfcSkipWindows, EveryWindowListsItsPartOfTheWhole) {
  caltest::useStagedZoneData();
  const icaltimezone* zone = utcZone();
  for (const Example& e : kSkips) {
    if (e.allDay || *e.exDate != '\0') continue;
    const std::int64_t start = rfctest::instantOf(e.dtStart, zone);
    const std::int64_t last = rfctest::instantOf(e.lastAsked, zone);
    for (const std::int64_t width : {86400LL, 7 * 86400LL, 31 * 86400LL}) {
      for (std::int64_t from = start - 86400; from <= last; from += width) {
        const std::int64_t to = std::min(from + width, last);
        std::vector<std::int64_t> whole;
        for (const std::string& text : e.expected) {
          const std::int64_t instant = rfctest::instantOf(text, zone);
          if (instant >= from && instant <= to) whole.push_back(instant);
        }
        const rfctest::ProductListing listing = rfctest::productListing(e.rrule, start, 0, zone, false, from, to);
        EXPECT_EQ(listing.starts, whole) << e.name << " from " << from << " to " << to;
      }
    }
  }
}

// libical's own walk honours SKIP too: where its reading is RFC 7529's (no BYSETPOS, no BYYEARDAY,
// no date moved onto the next period's), it lists what the expansion lists, in a zone with summer
// time.
TEST(RfcSkipWindows, ListsWhatLibicalsWalkLists) {
  caltest::useStagedZoneData();
  const icaltimezone* zone = calendar::builtinZone("Europe/Berlin");
  ASSERT_NE(zone, nullptr);
  const struct {
    const char* rrule;
    const char* dtStart;
  } kRules[] = {
      {"RSCALE=GREGORIAN;FREQ=YEARLY;SKIP=BACKWARD", "20160229T093000"},
      {"RSCALE=GREGORIAN;FREQ=YEARLY;SKIP=FORWARD", "20160229T093000"},
      {"RSCALE=GREGORIAN;FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;SKIP=FORWARD", "20240229T020000"},
      {"RSCALE=GREGORIAN;FREQ=YEARLY;BYMONTH=2,4,9;BYMONTHDAY=31;SKIP=FORWARD", "20260101T120000"},
      {"RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=31;SKIP=BACKWARD", "20260131T020000"},
      {"RSCALE=GREGORIAN;FREQ=MONTHLY;SKIP=BACKWARD", "20260131T090000"},
      {"RSCALE=GREGORIAN;FREQ=MONTHLY;SKIP=FORWARD;COUNT=30", "20260131T090000"},
      {"RSCALE=GREGORIAN;FREQ=MONTHLY;INTERVAL=3;SKIP=FORWARD", "20260530T090000"},
      {"RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=29,30,31;SKIP=BACKWARD", "20260101T180000"},
      {"RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=31;BYDAY=MO,TU,WE,TH,FR;SKIP=BACKWARD", "20260101T080000"},
      {"RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=31;BYHOUR=9,17;SKIP=FORWARD;COUNT=20", "20260131T090000"},
  };
  for (const auto& rule : kRules) {
    const std::int64_t start = rfctest::instantOf(rule.dtStart, zone);
    const std::int64_t end = start + 4 * 366 * 86400LL;
    std::vector<std::int64_t> walked;
    const struct icalrecurrencetype parsed = icalrecurrencetype_from_string(rule.rrule);
    struct icaltimetype floating = calendar::secondsToIcalTime(start, zone, false);
    floating.zone = nullptr;
    icalrecur_iterator* iterator = icalrecur_iterator_new(parsed, floating);
    ASSERT_NE(iterator, nullptr) << rule.rrule;
    for (struct icaltimetype next = icalrecur_iterator_next(iterator); !icaltime_is_null_time(next);
         next = icalrecur_iterator_next(iterator)) {
      const std::int64_t instant = calendar::wallClockSeconds(next, zone);
      if (instant > end) break;
      walked.push_back(instant);
    }
    icalrecur_iterator_free(iterator);
    if (parsed.rscale != nullptr) icalmemory_free_buffer(parsed.rscale);
    const rfctest::ProductListing listing = rfctest::productListing(rule.rrule, start, 0, zone, false, start, end);
    EXPECT_EQ(listing.starts, walked) << rule.rrule << "\n"
                                      << rfctest::listingText(listing.starts, walked, zone, false);
  }
}

// The reference's own calendar arithmetic against a day-by-day count from 1 January 1900, and its
// week numbers against the weeks ISO 8601 gives some years.
TEST(RfcReferenceCalendar, DaysAndWeekdaysMatchADayByDayCount) {
  std::int64_t days = rfcref::daysFromCivil(1900, 1, 1);
  EXPECT_EQ(days, -25567);
  EXPECT_EQ(rfcref::weekdayOfDays(days), 1);  // a Monday
  for (int year = 1900; year <= 2400; ++year) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= rfcref::daysInMonth(year, month); ++day, ++days) {
        ASSERT_EQ(rfcref::daysFromCivil(year, month, day), days) << year << "-" << month << "-" << day;
        const rfcref::Civil civil = rfcref::civilFromSeconds(days * 86400 + 3723);
        ASSERT_EQ(civil.year * 10000 + civil.month * 100 + civil.day, year * 10000 + month * 100 + day);
        ASSERT_EQ(civil.hour * 10000 + civil.minute * 100 + civil.second, 10203);
      }
    }
  }
  EXPECT_EQ(rfcref::weekdayOfDays(rfcref::daysFromCivil(2026, 12, 16)), 3);  // a Wednesday
}

// The reference reads a rule as written: a value out of its range, or a part RFC 5545's table does not
// apply to the frequency, makes no rule.
TEST(RfcReferenceCalendar, RulesAreReadAsWritten) {
  for (const char* bad : {"BYDAY=MO", "FREQ=WEEKLY;BYSETPOS=0", "FREQ=YEARLY;BYMONTH=13", "FREQ=WEEKLY;BYDAY=0MO",
                          "FREQ=DAILY;UNTIL=20261301T000000Z", "FREQ=DAILY;UNTIL=00000101T000000Z",
                          "FREQ=DAILY;COUNT=2;UNTIL=20261201T000000Z", "FREQ=DAILY;INTERVAL=0", "FREQ=FORTNIGHTLY",
                          "FREQ=MONTHLY;BYWEEKNO=3", "FREQ=DAILY;BYYEARDAY=100", "FREQ=WEEKLY;BYMONTHDAY=3",
                          "FREQ=DAILY;BYHOUR=24", "FREQ=DAILY;FREQ=WEEKLY", "FREQ=DAILY;"}) {
    EXPECT_FALSE(rfcref::parseRule(bad).valid) << bad;
  }
  const rfcref::Rule rule = rfcref::parseRule("freq=monthly;interval=86400;byday=-2mo,+1su;wkst=sa;until=20270101");
  ASSERT_TRUE(rule.valid) << rule.fault;
  EXPECT_EQ(rule.interval, 86400);
  ASSERT_EQ(rule.byDay.size(), 2u);
  EXPECT_EQ(rule.byDay[0].ordinal, -2);
  EXPECT_EQ(rule.byDay[1].weekday, 0);
  EXPECT_EQ(rule.weekStart, 6);
  EXPECT_TRUE(rule.untilIsDate);
}

TEST(RfcReferenceCalendar, ZoneTimesReadTheRfcsWay) {
  caltest::useStagedZoneData();
  const icaltimezone* berlin = calendar::builtinZone("Europe/Berlin");
  ASSERT_NE(berlin, nullptr);
  // 2026-03-29 02:30 does not exist in Berlin: read with the offset before the gap (+01:00).
  EXPECT_EQ(rfctest::instantOf("20260329T023000", berlin), rfctest::instantOf("20260329T013000", nullptr));
  // 2026-10-25 02:30 comes twice: the first.
  EXPECT_EQ(rfctest::instantOf("20261025T023000", berlin), rfctest::instantOf("20261025T003000", nullptr));
  EXPECT_EQ(rfctest::instantOf("20260615T120000", berlin), rfctest::instantOf("20260615T100000", nullptr));
}

}  // namespace
