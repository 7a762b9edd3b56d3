// Ordinary recurring events, as calendars.db holds them, list the same occurrences as they always
// have: the expected counts and digests were taken from the listing of the build before weekly,
// monthly and yearly rules were computed period by period. (Only the shapes whose reading was
// mended list otherwise: BYSETPOS with several times a date or in weekly rules, BYWEEKNO weeks
// reaching into the neighbouring year, weekly INTERVAL with WKST or Sunday, time parts of all-day
// rules; none of them is here.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"

namespace {

// One stored recurring series. Its name becomes the event's Summary, which both groups the listing
// and keys kExpected, so names must be unique: two rows with one name would be counted together.
// An empty exDate adds no exception dates.
struct StoredSeries {
  const char* name;
  const char* rrule;
  const char* start;  // wall clock of Europe/Berlin (a date for all-day series)
  // When set, start is a bare date and the event lasts 86400 seconds; otherwise it is a local time
  // and the event lasts 3600 seconds.
  bool allDay;
  const char* exDate;
};

// Rows are created in this order, and the "listed now" block printed on failure follows the same
// order.
const StoredSeries kStoredSeries[] = {
    {"Daily", "FREQ=DAILY", "20240310T093000", false, ""},
    {"EveryThirdDayCounted", "FREQ=DAILY;INTERVAL=3;COUNT=400", "20240310T093000", false, ""},
    {"DailyThreeTimes", "FREQ=DAILY;BYHOUR=8,12,18", "20251001T080000", false, ""},
    {"SixHourly", "FREQ=HOURLY;INTERVAL=6", "20251001T010000", false, ""},
    {"Weekly", "FREQ=WEEKLY", "20240311T100000", false, "20260406,20260413"},
    {"WeeklyThreeDays", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "20240311T100000", false, ""},
    {"FortnightlyUntil", "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;UNTIL=20311101T000000Z", "20240312T140000", false, ""},
    {"SaturdaysCounted", "FREQ=WEEKLY;BYDAY=SA;COUNT=300", "20240316T080000", false, ""},
    {"MondaysTwice", "FREQ=WEEKLY;BYDAY=MO;BYHOUR=9,14", "20250106T090000", false, ""},
    {"EveryThirdWeek", "FREQ=WEEKLY;INTERVAL=3", "20240313T170000", false, ""},
    {"Monthly", "FREQ=MONTHLY", "20240131T120000", false, ""},
    {"MonthlyFifteenth", "FREQ=MONTHLY;BYMONTHDAY=15", "20240115T120000", false, ""},
    {"MonthlyLastDay", "FREQ=MONTHLY;BYMONTHDAY=-1", "20240131T180000", false, ""},
    {"SecondTuesday", "FREQ=MONTHLY;BYDAY=2TU", "20240109T190000", false, ""},
    {"LastFriday", "FREQ=MONTHLY;BYDAY=-1FR", "20240126T160000", false, ""},
    {"QuarterlyTwice", "FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=1,15", "20240101T090000", false, ""},
    {"LastWorkday", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "20240131T170000", false, ""},
    {"ThirtyFirst", "FREQ=MONTHLY;BYMONTHDAY=31", "20240131T070000", false, ""},
    {"MonthlyCounted", "FREQ=MONTHLY;BYDAY=1MO,3MO;COUNT=60", "20240101T083000", false, ""},
    {"Yearly", "FREQ=YEARLY", "20240229T100000", false, ""},
    {"LastSundayOfMarch", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "20240331T020000", false, ""},
    {"FourthThursdayOfNovember", "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", "20241128T150000", false, ""},
    {"YearlyFifteenth", "FREQ=YEARLY;BYMONTHDAY=15", "20240415T110000", false, ""},
    {"TwentyNinthOfFebruary", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", "20240229T090000", false, ""},
    {"YearDays", "FREQ=YEARLY;BYYEARDAY=100,200", "20240409T090000", false, ""},
    {"TwentiethMonday", "FREQ=YEARLY;BYDAY=20MO", "20240513T090000", false, ""},
    {"MondayOfWeekTwenty", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "20240513T090000", false, ""},
    {"SummerMonths", "FREQ=YEARLY;BYMONTH=6,7,8;BYDAY=SU", "20240602T100000", false, ""},
    {"Birthday", "FREQ=YEARLY", "20240807", true, ""},
    {"AllDayWeekly", "FREQ=WEEKLY;BYDAY=MO,FR", "20240311", true, "20260403"},
    {"AllDayMonthly", "FREQ=MONTHLY;BYMONTHDAY=1", "20240101", true, ""},
    {"AllDayCounted", "FREQ=DAILY;COUNT=900", "20240101", true, ""},
    {"AllDayEveryOtherWeek", "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU", "20240312", true, ""},
    {"AllDayLastDayOfFebruary", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1", "20240229", true, ""},
};

// A series' result for one window: how many occurrences were listed, and a hash of their starts in
// listing order. A default Listed (count 0, digest equal to the FNV-1a 64-bit offset basis
// 0xcbf29ce484222325) is what a series with no occurrence in a window compares as. That is why
// kExpected's zero counts carry that digest.
struct Listed {
  std::size_t count = 0;
  std::uint64_t digest = 14695981039346656037ull;  // FNV-1a of the starts
};

// The windows listed, on the wall clock of Europe/Berlin: a spring across the change to summer
// time, an autumn across the change back, and a whole leap year.
const char* const kWindows[][2] = {{"20260301T000000", "20260601T000000"},
                                   {"20311001T000000", "20311115T000000"},
                                   {"20280101T000000", "20290101T000000"}};
// Three windows. Every kExpected row must hold exactly this many entries, or its series fails.
constexpr std::size_t kWindowCount = sizeof kWindows / sizeof kWindows[0];

// For each series, one {count, digest} per window of kWindows, in the same order. The digest is
// order-sensitive, so an occurrence listed at another time or in another order changes it even
// when the count stays the same.
const std::map<std::string, std::vector<Listed>> kExpected = {
    {"Daily", {{92, 0x2f4307e1abac422dull}, {45, 0x8aff4b3ae79e5859ull}, {366, 0xed0706b75a85a23bull}}},
    {"EveryThirdDayCounted", {{30, 0x0ae731f3ea550a67ull}, {0, 0xcbf29ce484222325ull}, {0, 0xcbf29ce484222325ull}}},
    {"DailyThreeTimes", {{276, 0xc03b56fb0739e0d1ull}, {135, 0xf5611e1324c98cd6ull}, {1098, 0x937ff63af539d8dcull}}},
    {"SixHourly", {{368, 0xda747b19f5667fffull}, {181, 0x72933e7fe2c03f5dull}, {1465, 0xb55b58b7ac20633full}}},
    {"Weekly", {{11, 0x5cd0fcf72c08bf4aull}, {6, 0x83036b2e5ffb96e7ull}, {52, 0x8fe029b5755b82ccull}}},
    {"WeeklyThreeDays", {{39, 0xb209d76e31887ce9ull}, {20, 0x278c710613b4e2fcull}, {156, 0x0ba32e0766a745a9ull}}},
    {"FortnightlyUntil", {{12, 0x494f7a6dc96834cbull}, {5, 0xa90cadc5e1f370c9ull}, {52, 0xd8f5ba190902d257ull}}},
    {"SaturdaysCounted", {{13, 0x1eaca3befda309c4ull}, {0, 0xcbf29ce484222325ull}, {53, 0x5a071d097e4d6137ull}}},
    {"MondaysTwice", {{26, 0xa234cd1509b96646ull}, {12, 0x28c7a1d768b79ccaull}, {104, 0x115fed0048179e2cull}}},
    {"EveryThirdWeek", {{4, 0x01c065946d8734acull}, {2, 0xef638721600f3f00ull}, {17, 0xcc545e62078aa799ull}}},
    {"Monthly", {{2, 0xe7375cc421097464ull}, {1, 0x9a373c85b82f647full}, {7, 0x62c1ef5f8ba8c79bull}}},
    {"MonthlyFifteenth", {{3, 0x99dec34ecec8d7caull}, {1, 0xf7524adf973a925bull}, {12, 0x185137e94fe45eb6ull}}},
    {"MonthlyLastDay", {{3, 0xa8379197d4d5968bull}, {1, 0xa0eb39c30806f8c3ull}, {12, 0xa907fbcdd3187fd2ull}}},
    {"SecondTuesday", {{3, 0x77547098b3e496c8ull}, {2, 0x20dff5ab04478a3eull}, {12, 0xebf9c7f943942645ull}}},
    {"LastFriday", {{3, 0x72b2780c0b34b956ull}, {1, 0x1acd697efd853967ull}, {12, 0xd42e781a517ceb3aull}}},
    {"QuarterlyTwice", {{2, 0x2e5b2afe4c425c4dull}, {2, 0xd900ac3b92cd62d6ull}, {8, 0x1057403f5f31d553ull}}},
    {"LastWorkday", {{3, 0xa22ca091dd80a480ull}, {1, 0x272c75c40f6a7e2dull}, {12, 0x1129481e8cbcb088ull}}},
    {"ThirtyFirst", {{2, 0xcae8a75a5fb61188ull}, {1, 0x263280888212c1f3ull}, {7, 0xdea5190257f0cc82ull}}},
    {"MonthlyCounted", {{6, 0xab29f969d6a0edbdull}, {0, 0xcbf29ce484222325ull}, {0, 0xcbf29ce484222325ull}}},
    {"Yearly", {{0, 0xcbf29ce484222325ull}, {0, 0xcbf29ce484222325ull}, {1, 0x6043f738cd95a3a5ull}}},
    {"LastSundayOfMarch", {{1, 0x0c9a18df5c9202a5ull}, {0, 0xcbf29ce484222325ull}, {1, 0xdb8c92af6cf4b485ull}}},
    {"FourthThursdayOfNovember", {{0, 0xcbf29ce484222325ull}, {0, 0xcbf29ce484222325ull}, {1, 0xaeeb0736b1e35141ull}}},
    {"YearlyFifteenth", {{1, 0x2c37055f2faeea88ull}, {0, 0xcbf29ce484222325ull}, {1, 0x493d0f6a418cf649ull}}},
    {"TwentyNinthOfFebruary", {{0, 0xcbf29ce484222325ull}, {0, 0xcbf29ce484222325ull}, {1, 0x656cf65b9715f953ull}}},
    {"YearDays", {{1, 0xbaf869b4b206eeb3ull}, {0, 0xcbf29ce484222325ull}, {2, 0x07ecb01d5937e5f3ull}}},
    {"TwentiethMonday", {{1, 0x5c68db5874a55935ull}, {0, 0xcbf29ce484222325ull}, {1, 0xf165a96ac6b8eadcull}}},
    {"MondayOfWeekTwenty", {{1, 0x349c0bd528e350c4ull}, {0, 0xcbf29ce484222325ull}, {1, 0xf165a96ac6b8eadcull}}},
    {"SummerMonths", {{0, 0xcbf29ce484222325ull}, {0, 0xcbf29ce484222325ull}, {13, 0xc48ae77f2eb00e44ull}}},
    {"Birthday", {{0, 0xcbf29ce484222325ull}, {0, 0xcbf29ce484222325ull}, {1, 0x1726db4094b7bed7ull}}},
    {"AllDayWeekly", {{26, 0x7fd6a7d333c23375ull}, {13, 0xf65ff2676af62fbfull}, {106, 0x34e509347228c354ull}}},
    {"AllDayMonthly", {{4, 0x3b2e6a44e3236c35ull}, {2, 0xd5d564f124a83ea8ull}, {13, 0xcb10d4630a7b354dull}}},
    {"AllDayCounted", {{94, 0x1739fc482c72c159ull}, {0, 0xcbf29ce484222325ull}, {0, 0xcbf29ce484222325ull}}},
    {"AllDayEveryOtherWeek", {{6, 0x255e95109f437a9dull}, {4, 0xbbe71068b8a18e0dull}, {26, 0x40ff68be3e1c9ebdull}}},
    {"AllDayLastDayOfFebruary", {{1, 0x900352eb90938b93ull}, {0, 0xcbf29ce484222325ull}, {1, 0x0be21cecc53390f9ull}}},
};

// Parses a floating "YYYYMMDDTHHMMSS" and reads it on the wall clock of `zone`. Despite the name,
// any zone passed in is used.
std::int64_t berlinAt(const std::string& local, const icaltimezone* zone) {
  return calendar::wallClockSeconds(icaltime_from_string(local.c_str()), zone);
}

// Lists the window [from, to] once and groups the occurrences by Summary. A series with nothing in
// the window gets no entry at all, rather than a zero entry.
std::map<std::string, Listed> listedBySeries(CCalendarMgr& manager, std::int64_t from, std::int64_t to) {
  std::map<std::string, Listed> listed;
  for (const EventRecord& occurrence : manager.GetEventList(0, from, to)) {
    // operator[] creates the entry with a count of 0 and the offset basis the first time a series
    // appears.
    Listed& series = listed[occurrence.Summary];
    ++series.count;
    // Folds the 8 bytes of DTStart into the FNV-1a hash, lowest byte first. Each byte is XORed in,
    // then the hash is multiplied by the 64-bit FNV prime 1099511628211.
    for (int shift = 0; shift < 64; shift += 8) {
      series.digest = (series.digest ^ ((static_cast<std::uint64_t>(occurrence.DTStart) >> shift) & 0xff)) *
                      1099511628211ull;
    }
  }
  return listed;
}

TEST(StoredSeriesListing, ListsWhatTheBuildBeforeListed) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Europe/Berlin");
  const icaltimezone* zone = manager->localTimeZone();
  // Without the manager's zone, neither the series starts nor the windows could be converted to
  // seconds.
  ASSERT_NE(zone, nullptr);
  for (const StoredSeries& series : kStoredSeries) {
    EventRecord event;
    event.Uid = std::string(series.name) + "@stored.test";
    event.Summary = series.name;
    event.CalendarId = 1;
    event.RRule = series.rrule;
    event.ExDate = series.exDate;
    event.AllDay = series.allDay;
    // Both branches convert through the Berlin zone. An all-day start such as "20240807" parses as
    // a date, and a timed one as a local time.
    event.DTStart = series.allDay ? calendar::wallClockSeconds(icaltime_from_string(series.start), zone)
                                  : berlinAt(series.start, zone);
    // The end gives the event its length: one day for all-day series, one hour otherwise.
    event.DTEnd = event.DTStart + (series.allDay ? 86400 : 3600);
    // A result of 0 is required from CreateVEvent. The name is streamed with the failure so the
    // failing row can be told apart.
    ASSERT_EQ(manager->CreateVEvent(event), 0) << series.name;
  }
  // windows[w] holds the grouped listing of kWindows[w]. Every window is listed only after all
  // series are stored.
  std::vector<std::map<std::string, Listed>> windows;
  for (const auto& window : kWindows) {
    windows.push_back(listedBySeries(*manager, berlinAt(window[0], zone), berlinAt(window[1], zone)));
  }
  // What is listed now, in the form of kExpected.
  std::string actual;
  // Stays true only while every series matches in every window. It decides whether the table is
  // printed.
  bool same = true;
  for (const StoredSeries& series : kStoredSeries) {
    actual += std::string("    {\"") + series.name + "\", {";
    const auto found = kExpected.find(series.name);
    // Starts false for a series missing from kExpected or with a row of the wrong length. The
    // short-circuit on the check further down then keeps found->second[w] from being read through
    // an end iterator or past the row's end.
    bool kept = found != kExpected.end() && found->second.size() == kWindowCount;
    for (std::size_t w = 0; w < kWindowCount; ++w) {
      const auto listed = windows[w].find(series.name);
      // A series absent from a window compares as a default Listed: count 0 with the bare offset
      // basis.
      const Listed now = listed != windows[w].end() ? listed->second : Listed{};
      // 64 bytes is well above the longest entry: a separator, a count of up to four digits and an
      // 18-digit hex literal with its suffix come to about 35 characters.
      char entry[64];
      // Writes the same form as kExpected's rows, so the printed block can be pasted over the
      // table. For example, 92 occurrences print as "{92, 0x2f4307e1abac422dull}".
      std::snprintf(entry, sizeof entry, "%s{%zu, 0x%016llxull}", w == 0 ? "" : ", ", now.count,
                    static_cast<unsigned long long>(now.digest));
      actual += entry;
      kept = kept && found->second[w].count == now.count && found->second[w].digest == now.digest;
    }
    actual += "}},\n";
    // EXPECT rather than ASSERT, so every mismatching series is reported in one run and the whole
    // table is still built.
    EXPECT_TRUE(kept) << series.name << " " << series.rrule;
    same = same && kept;
  }
  // Printed only on a mismatch, in full, so one paste replaces every row of kExpected.
  if (!same) std::printf("listed now:\n%s", actual.c_str());
}

}  // namespace
