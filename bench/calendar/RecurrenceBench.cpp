// Timed driver for the listing of recurring events: a year of N weekly events (about 52 occurrences
// each) read from calendars.db and expanded on the local zone's clock by CCalendarMgr::GetEventList,
// against the raw floor: libical's iterator over the same rules, window and zone, each occurrence
// turned into UTC seconds. The "GetEventList" JSON function over the same year is reported too.
//
// `recurrence_bench exdate [shape name part]` measures instead series with long EXDATE lists, 20 of a
// shape, each with a reminder: the process's CPU time to store them through CCalendarMgr::CreateVEvent, for one more
// create, and over the 10 s after it (the reminder timer's passes), and one listing of a day of the
// 20 against the raw floor.
//
// Otherwise it goes on with counted rules whose window lies far from DTSTART (a month of secondly
// steps, centuries of hourly steps or weeks, a secondly rule from the year 1), each shape alone: 20 series of it with a
// reminder stored in one transaction (the CPU of the whole process until the timer is idle), one
// plain create with a reminder, the process's CPU over the idle seconds that follow, and one day's
// listing of the 20 series against its raw floor: libical's iterator over the same rules without
// COUNT, started at the day, each occurrence turned into UTC seconds; then, in a manager of their
// own, the 20 stored one create at a time, as a client's calls store them.
//
// Every run starts with the listings after 2582 of FarZoneBench.h and the received text of own zones
// of OwnZoneBench.h; `recurrence_bench zones` runs only the former, `recurrence_bench ownzones` only
// the latter, `recurrence_bench scales` only FarZoneBench.h's far listings of other scales.
//
//   recurrence_bench [event count [idle seconds [shape name part]]]     (default 1000, 10, every shape)

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CalendarBenchEvents.h"
#include "CalendarBenchSupport.h"
#include "FarZoneBench.h"
#include "OwnZoneBench.h"
#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarJsonFuncs.h"
#include "calendar/IcalSupport.h"
#include "calendar/Timer.h"
#include "json_interface.pb.h"
#include "runtime/UserPath.h"

namespace {

using calbench::bestOf;
using calbench::processCpuSeconds;

constexpr std::int64_t kYearStart = 1893427200;  // 2030-01-01T00:00:00Z
constexpr std::int64_t kYearEnd = 1924963199;    // 2030-12-31T23:59:59Z
constexpr std::int64_t kSeriesStart = 1861891200;  // 2029-01-01T00:00:00Z

struct Series {
  std::string rule;
  std::int64_t start;
  std::int64_t duration;
};

// The floor: what any expansion pays, walking libical's iterator from the window (less the
// duration) on the zone's clock and turning each occurrence into seconds.
std::size_t rawFloor(const std::vector<Series>& all, icaltimezone* zone) {
  std::size_t occurrences = 0;
  for (const Series& series : all) {
    struct icalrecurrencetype rule = icalrecurrencetype_from_string(series.rule.c_str());
    icalrecur_iterator* iterator =
        icalrecur_iterator_new(rule, calendar::secondsToIcalTime(series.start, zone, false));
    icalrecur_iterator_set_start(iterator, calendar::secondsToIcalTime(kYearStart - series.duration, zone, false));
    for (struct icaltimetype next = icalrecur_iterator_next(iterator); !icaltime_is_null_time(next);
         next = icalrecur_iterator_next(iterator)) {
      if (icaltime_as_timet_with_zone(next, zone) > kYearEnd) break;
      ++occurrences;
    }
    icalrecur_iterator_free(iterator);
  }
  return occurrences;
}

// `days` consecutive local dates from `first` (seconds), as an ExDate text.
std::string consecutiveDates(std::int64_t first, int days, icaltimezone* zone) {
  std::string text;
  for (int i = 0; i < days; ++i) {
    if (i != 0) text += ',';
    text += calendar::localDateDigits(first + static_cast<std::int64_t>(i) * 86400, zone);
  }
  return text;
}

struct ExDateShape {
  const char* name;
  const char* rule;
  int dates;
  std::int64_t startedAgo;  // seconds before now; the excluded dates run from that day on
};

int benchExcludedDates(CCalendarMgr& manager, const char* filter) {
  icaltimezone* zone = const_cast<icaltimezone*>(manager.localTimeZone());
  const ExDateShape shapes[] = {
      {"minutely", "FREQ=MINUTELY", 20000, 2 * 86400},
      {"secondly", "FREQ=SECONDLY", 20000, 2 * 86400},
      {"hourly counted", "FREQ=HOURLY;COUNT=100000", 100000, 2 * 86400},
      {"hourly counted from a year ago", "FREQ=HOURLY;COUNT=100000", 100000, 365 * 86400},
  };
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  int failed = 0;
  int shapeIndex = 0;
  for (const ExDateShape& shape : shapes) {
    if (filter != nullptr && std::string(shape.name).find(filter) == std::string::npos) {
      ++shapeIndex;
      continue;
    }
    const std::int64_t start = now - shape.startedAgo;
    const auto seriesOf = [&](int i) {
      EventRecord event;
      event.Uid = "exdate-" + std::to_string(shapeIndex) + "-" + std::to_string(i) + "@bench";
      event.Summary = "excluded";
      event.CalendarId = 1;
      event.DTStart = start + i * 60;
      event.DTEnd = event.DTStart + 30;
      event.RRule = shape.rule;
      event.ExDate = consecutiveDates(start, shape.dates, zone);
      event.HasAlarm = 1;
      event.Alarm.Trigger = "TRIGGER:-PT5M";
      event.Alarm.ActionType = "ACTION:DISPLAY";
      return event;
    };
    const double stored = processCpuSeconds();
    for (int i = 0; i < 19; ++i) {
      EventRecord event = seriesOf(i);
      if (manager.CreateVEvent(event) != 0) return 2;
    }
    const double oneCreate = processCpuSeconds();
    EventRecord last = seriesOf(19);
    if (manager.CreateVEvent(last) != 0) return 2;
    const double after = processCpuSeconds();
    ::sleep(10);
    const double idle = processCpuSeconds();
    std::size_t listed = 0;
    const double listMs = bestOf(3, [&] { listed = manager.GetEventList(0, now, now + 86400).size(); });
    // The floor: libical's iterator over the same day of each series, each occurrence's date looked
    // up among the excluded ones.
    const double floorMs = bestOf(3, [&] {
      for (int i = 0; i < 20; ++i) {
        const EventRecord event = seriesOf(i);
        const std::set<std::string> excluded = calendar::excludedDates(event.ExDate);
        struct icalrecurrencetype rule = icalrecurrencetype_from_string(event.RRule.c_str());
        icalrecur_iterator* iterator =
            icalrecur_iterator_new(rule, calendar::secondsToIcalTime(event.DTStart, zone, false));
        icalrecur_iterator_set_start(iterator, calendar::secondsToIcalTime(now, zone, false));
        for (struct icaltimetype next = icalrecur_iterator_next(iterator); !icaltime_is_null_time(next);
             next = icalrecur_iterator_next(iterator)) {
          const std::int64_t at = icaltime_as_timet_with_zone(next, zone);
          if (at > now + 86400) break;
          excluded.count(calendar::localDateDigits(at, zone));
        }
        icalrecur_iterator_free(iterator);
      }
    });
    std::printf("%s, 20 series with %d EXDATE dates: storing %.3f s CPU (goal < 5), one create %.3f s "
                "(goal < 0.25), the 10 s after %.3f s (goal < 0.5); a day's listing %.2f ms, %zu occurrences, "
                "ratio %.2fx to the raw floor (%.2f ms)\n",
                shape.name, shape.dates, after - stored, after - oneCreate, idle - after, listMs, listed,
                listMs / floorMs, floorMs);
    if (after - stored >= 5 || after - oneCreate >= 0.25 || idle - after >= 0.5) ++failed;
    ++shapeIndex;
  }
  return failed == 0 ? 0 : 1;
}

constexpr std::int64_t kDay = 86400;
constexpr int kFarSeries = 20;
// 0001-01-01T00:00:00Z and 1900-01-01T00:00:00Z.
constexpr std::int64_t kYearOne = -62135596800;
constexpr std::int64_t k1900 = -2208988800;

// A counted shape far from its window: its rule, zone (UTC when empty), start (`ago` seconds before
// now when `start` is 0) and whether its series are all-day.
struct FarShape {
  const char* name;
  const char* rrule;
  const char* zone;
  std::int64_t start;
  std::int64_t ago;
  bool allDay = false;
};

const std::vector<FarShape>& farShapes() {
  static const std::vector<FarShape> kShapes = {
      {"SECONDLY;COUNT=2000000;BYSECOND=0,30 from 30 days ago", "FREQ=SECONDLY;COUNT=2000000;BYSECOND=0,30", "", 0,
       30 * kDay},
      {"SECONDLY;COUNT=2000000;BYSECOND=0,30 from 30 days ago, Europe/Berlin",
       "FREQ=SECONDLY;COUNT=2000000;BYSECOND=0,30", "Europe/Berlin", 0, 30 * kDay},
      {"HOURLY;COUNT=1000000;BYHOUR=9 from 1900", "FREQ=HOURLY;COUNT=1000000;BYHOUR=9", "", k1900 + 9 * 3600, 0},
      {"HOURLY;COUNT=1000000;BYHOUR=9 from 1900, Europe/Berlin", "FREQ=HOURLY;COUNT=1000000;BYHOUR=9",
       "Europe/Berlin", k1900 + 9 * 3600, 0},
      {"MINUTELY;COUNT=2000000000;BYHOUR=9;BYMINUTE=0,30 from the year 1",
       "FREQ=MINUTELY;COUNT=2000000000;BYHOUR=9;BYMINUTE=0,30", "", kYearOne + 9 * 3600, 0},
      {"SECONDLY;COUNT=2000000000;BYSECOND=0 from the year 1", "FREQ=SECONDLY;COUNT=2000000000;BYSECOND=0", "",
       kYearOne, 0},
      {"SECONDLY;COUNT=2000000000;BYSECOND=0 from the year 1, Europe/Berlin",
       "FREQ=SECONDLY;COUNT=2000000000;BYSECOND=0", "Europe/Berlin", kYearOne + 9 * 3600, 0},
      {"SECONDLY;COUNT=2000000000;BYSECOND=0 from the year 1, America/New_York",
       "FREQ=SECONDLY;COUNT=2000000000;BYSECOND=0", "America/New_York", kYearOne, 0},
      {"DAILY;COUNT=1000000;BYMONTHDAY=1,15 from the year 1", "FREQ=DAILY;COUNT=1000000;BYMONTHDAY=1,15", "",
       kYearOne + 9 * 3600, 0},
      {"WEEKLY;COUNT=200000 from the year 1", "FREQ=WEEKLY;COUNT=200000", "", kYearOne + 9 * 3600, 0},
      {"WEEKLY;COUNT=300000;BYDAY=MO,TH from the year 1, Europe/Berlin", "FREQ=WEEKLY;COUNT=300000;BYDAY=MO,TH",
       "Europe/Berlin", kYearOne + 9 * 3600, 0},
      {"MONTHLY;COUNT=300000;BYMONTHDAY=-1 from the year 1", "FREQ=MONTHLY;COUNT=300000;BYMONTHDAY=-1", "",
       kYearOne + 9 * 3600, 0},
      // Other calendar scales: their periods are counted one by one.
      {"RSCALE=HEBREW;MONTHLY;COUNT=1000000;BYDAY=1SA,-1FR from the year 1",
       "RSCALE=HEBREW;FREQ=MONTHLY;COUNT=1000000;BYDAY=1SA,-1FR", "", kYearOne + 9 * 3600, 0},
      {"RSCALE=HEBREW;YEARLY;COUNT=10000;BYMONTH=5L;BYMONTHDAY=14;SKIP=FORWARD from the year 1",
       "RSCALE=HEBREW;FREQ=YEARLY;COUNT=10000;BYMONTH=5L;BYMONTHDAY=14;SKIP=FORWARD", "", kYearOne + 9 * 3600, 0},
      // SKIP moving dates into the neighbouring month, where they meet that month's own instances.
      {"RSCALE=GREGORIAN;MONTHLY;COUNT=100000;BYMONTHDAY=-1,-30;BYHOUR=9,10;BYSETPOS=1,-1;SKIP=BACKWARD from "
       "the year 1",
       "RSCALE=GREGORIAN;FREQ=MONTHLY;COUNT=100000;BYMONTHDAY=-1,-30;BYHOUR=9,10;BYSETPOS=1,-1;SKIP=BACKWARD", "",
       kYearOne + 9 * 3600, 0},
      {"RSCALE=HEBREW;MONTHLY;COUNT=100000;BYMONTHDAY=1,30;BYHOUR=9,10;BYSETPOS=1,-1;SKIP=FORWARD from 1900",
       "RSCALE=HEBREW;FREQ=MONTHLY;COUNT=100000;BYMONTHDAY=1,30;BYHOUR=9,10;BYSETPOS=1,-1;SKIP=FORWARD", "",
       k1900 + 9 * 3600, 0},
      {"RSCALE=HEBREW;WEEKLY;COUNT=1000000;BYMONTH=5L;BYDAY=MO,TH from the year 1",
       "RSCALE=HEBREW;FREQ=WEEKLY;COUNT=1000000;BYMONTH=5L;BYDAY=MO,TH", "", kYearOne + 9 * 3600, 0},
      {"RSCALE=CHINESE;MONTHLY;COUNT=1000000;BYDAY=1MO,-1FR from 1900",
       "RSCALE=CHINESE;FREQ=MONTHLY;COUNT=1000000;BYDAY=1MO,-1FR", "", k1900 + 9 * 3600, 0},
      {"RSCALE=CHINESE;MONTHLY;COUNT=1000000;BYDAY=1MO,-1FR from the year 1",
       "RSCALE=CHINESE;FREQ=MONTHLY;COUNT=1000000;BYDAY=1MO,-1FR", "", kYearOne + 9 * 3600, 0},
      // Rules of another scale that name only days: walked as daily rules limited by the scale's
      // fields, counted day by day from DTSTART at their first expansion.
      {"RSCALE=HEBREW;YEARLY;COUNT=100000;BYMONTH=5L;BYMONTHDAY=30 from the year 1",
       "RSCALE=HEBREW;FREQ=YEARLY;COUNT=100000;BYMONTH=5L;BYMONTHDAY=30", "", kYearOne + 9 * 3600, 0},
      {"RSCALE=CHINESE;YEARLY;COUNT=100000;BYMONTH=8L;BYMONTHDAY=1 from the year 1",
       "RSCALE=CHINESE;FREQ=YEARLY;COUNT=100000;BYMONTH=8L;BYMONTHDAY=1", "", kYearOne + 9 * 3600, 0},
      // All-day: from 0001-01-02, whose local midnight is the first of the year 1 in Asia/Shanghai.
      {"DAILY;COUNT=1000000;BYDAY=SU all-day from the year 1", "FREQ=DAILY;COUNT=1000000;BYDAY=SU", "",
       kYearOne + kDay, 0, true},
      {"HOURLY;COUNT=100000000;BYMONTHDAY=1 all-day from the year 1", "FREQ=HOURLY;COUNT=100000000;BYMONTHDAY=1", "",
       kYearOne + kDay, 0, true},
      {"WEEKLY;COUNT=200000 all-day from the year 1", "FREQ=WEEKLY;COUNT=200000", "", kYearOne + kDay, 0, true},
  };
  return kShapes;
}

const icaltimezone* zoneOf(const FarShape& shape) {
  return *shape.zone != '\0' ? calendar::builtinZone(shape.zone) : nullptr;
}

// All-day series begin at their date's local midnight (the local zone's, Asia/Shanghai).
std::int64_t startOf(const FarShape& shape, int n) {
  const std::int64_t start = shape.start != 0 ? shape.start : std::time(nullptr) - shape.ago;
  if (!shape.allDay) return start + n;
  const icaltimezone* local = calendar::builtinZone("Asia/Shanghai");
  return calendar::wallClockSeconds(calendar::secondsToIcalTime(start, local, true), local);
}

std::string farSeriesText(const FarShape& shape, int n) {
  const icaltimezone* zone = zoneOf(shape);
  struct icaltimetype first = calendar::secondsToIcalTime(startOf(shape, n), zone, shape.allDay);
  first.zone = nullptr;
  std::string dtStart = icaltime_as_ical_string(first);
  if (zone == nullptr && !shape.allDay) dtStart += "Z";
  const std::string startLine = shape.allDay     ? "DTSTART;VALUE=DATE:" + dtStart
                                : zone != nullptr ? std::string("DTSTART;TZID=") + shape.zone + ":" + dtStart
                                                  : "DTSTART:" + dtStart;
  return "BEGIN:VCALENDAR\r\nPRODID:-//Example Mail//Calendar//EN\r\nVERSION:2.0\r\nMETHOD:PUBLISH\r\n"
         "BEGIN:VEVENT\r\nUID:far-" +
         std::to_string(n) + "@invite.example.net\r\nDTSTAMP:20260301T000000Z\r\n" + startLine +
         (shape.allDay ? "\r\nDURATION:P1D" : "\r\nDURATION:PT1S") + "\r\nRRULE:" + shape.rrule +
         "\r\nSUMMARY:far counted\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The 20 series of the shape, each with a reminder 15 minutes ahead: in one transaction, or one
// create at a time as a client's calls store them (each create computes the reminders of the series
// stored so far).
bool storeFarSeries(CCalendarMgr& manager, const FarShape& shape, bool oneTransaction) {
  std::optional<CStore::Transaction> transaction;
  if (oneTransaction) transaction.emplace(manager.store());
  for (int n = 0; n < kFarSeries; ++n) {
    EventRecord series;
    series.Uid = "far-" + std::to_string(n) + "@invite.example.net";
    series.Summary = "far counted";
    series.Method = "METHOD:PUBLISH";
    series.CalendarId = 1;
    series.AllDay = shape.allDay;
    series.DTStart = startOf(shape, n);
    series.DTEnd = series.DTStart + (shape.allDay ? kDay : 1);
    series.RRule = shape.rrule;
    series.Raw = farSeriesText(shape, n);
    series.HasAlarm = 1;
    series.Alarm.Trigger = "TRIGGER:-PT15M";
    series.Alarm.ActionType = "ACTION:DISPLAY";
    if (manager.CreateVEvent(series) != 0) return false;
  }
  if (transaction) transaction->commit();
  return true;
}

// The floor of a day's listing: libical's iterator over the rules without COUNT from the day's start.
std::size_t farFloor(const FarShape& shape, std::int64_t from) {
  std::string rule = shape.rrule;
  const std::size_t count = rule.find(";COUNT=");
  rule.erase(count, rule.find(';', count + 1) - count);
  const icaltimezone* zone = zoneOf(shape);
  icaltimezone* walkZone = const_cast<icaltimezone*>(zone != nullptr ? zone : icaltimezone_get_utc_timezone());
  std::size_t occurrences = 0;
  for (int n = 0; n < kFarSeries; ++n) {
    struct icaltimetype first = calendar::secondsToIcalTime(from, walkZone, shape.allDay);
    icalrecur_iterator* iterator = icalrecur_iterator_new(icalrecurrencetype_from_string(rule.c_str()), first);
    for (struct icaltimetype next = icalrecur_iterator_next(iterator); !icaltime_is_null_time(next);
         next = icalrecur_iterator_next(iterator)) {
      if (icaltime_as_timet_with_zone(next, walkZone) > from + kDay) break;
      ++occurrences;
    }
    icalrecur_iterator_free(iterator);
  }
  return occurrences;
}

struct FarFigures {
  double storeCpu = 0;
  double storeEachCpu = 0;  // the 20 stored one create at a time, in a manager of their own
  double createCpu = 0;
  double idleCpu = 0;
  double listingMs = 0;
  double floorMs = 0;
  std::size_t listed = 0;
};

// The CPU of the whole process to store the 20 series one create at a time, until the timer is idle.
double storeFarSeriesOneByOne(const std::string& stage, const FarShape& shape) {
  const std::string work =
      std::filesystem::temp_directory_path() / ("recurrence_bench_each." + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  double cpu = 0;
  {
    CCalendarMgr::Options options;
    options.installDir = stage;
    options.userDir = work;
    CCalendarMgr manager(options);
    manager.timer()->WaitUntilIdle();
    const double before = processCpuSeconds();
    if (!storeFarSeries(manager, shape, false)) std::exit(2);
    manager.timer()->WaitUntilIdle();
    cpu = processCpuSeconds() - before;
    manager.timer()->Stop();
  }
  std::filesystem::remove_all(work);
  return cpu;
}

FarFigures measureFar(const std::string& stage, const FarShape& shape, int idleSeconds) {
  FarFigures figures;
  const std::string work =
      std::filesystem::temp_directory_path() / ("recurrence_bench_far." + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  {
    CCalendarMgr::Options options;
    options.installDir = stage;
    options.userDir = work;
    CCalendarMgr manager(options);
    manager.timer()->WaitUntilIdle();
    double before = processCpuSeconds();
    if (!storeFarSeries(manager, shape, true)) std::exit(2);
    manager.timer()->WaitUntilIdle();
    figures.storeCpu = processCpuSeconds() - before;
    figures.createCpu = calbench::createOnePlainEvent(manager, "plain@bench");
    before = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    figures.idleCpu = processCpuSeconds() - before;
    const std::int64_t from = std::time(nullptr);
    figures.listingMs = bestOf(3, [&] { figures.listed = manager.GetEventList(0, from, from + kDay).size(); });
    figures.floorMs = bestOf(3, [&] { farFloor(shape, from); });
    manager.timer()->Stop();
  }
  std::filesystem::remove_all(work);
  // After the first measure, so that its create still pays what a process reads once of a scale.
  figures.storeEachCpu = storeFarSeriesOneByOne(stage, shape);
  return figures;
}

// Each far counted shape alone; true when every goal is met.
bool reportFarShapes(const std::string& stage, int idleSeconds, const char* filter) {
  std::printf("\ncounted rules far from DTSTART: %d series each with a reminder (stored, one create, %d s idle, "
              "one day's listing)\n",
              kFarSeries, idleSeconds);
  bool met = true;
  for (const FarShape& shape : farShapes()) {
    if (filter != nullptr && std::string(shape.name).find(filter) == std::string::npos) continue;
    const FarFigures f = measureFar(stage, shape, idleSeconds);
    std::printf("%-66s store %.1f ms CPU (goal < 5000 ms), create %.1f ms CPU (goal < 250 ms), idle %.1f ms CPU "
                "(goal < 500 ms), listing %.2f ms, %zu occurrences, %.2fx the raw floor (%.2f ms); stored one "
                "create at a time %.1f ms CPU (goal < 5000 ms)\n",
                shape.name, f.storeCpu * 1e3, f.createCpu * 1e3, f.idleCpu * 1e3, f.listingMs, f.listed,
                f.listingMs / f.floorMs, f.floorMs, f.storeEachCpu * 1e3);
    std::fflush(stdout);
    met = met && f.storeCpu < 5 && f.storeEachCpu < 5 && f.createCpu < 0.25 && f.idleCpu < 0.5 && f.listed != 0;
  }
  return met;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string stage = calbench::stageDir();
  if (argc > 1 && std::string(argv[1]) == "zones") return calbench::reportFarZoneListings(stage) ? 0 : 1;
  if (argc > 1 && std::string(argv[1]) == "ownzones") return calbench::reportOwnZoneTexts(stage) ? 0 : 1;
  if (argc > 1 && std::string(argv[1]) == "scales") return calbench::reportFarScaleListings(stage) ? 0 : 1;
  const bool exDates = argc > 1 && std::string(argv[1]) == "exdate";
  // Their processes are forked before this one reads any zone.
  const bool farZonesMet = exDates || calbench::reportFarZoneListings(stage);
  const bool ownZonesMet = exDates || calbench::reportOwnZoneTexts(stage);
  const int count = argc > 1 && !exDates ? std::atoi(argv[1]) : 1000;
  const int idleSeconds = argc > 2 && !exDates ? std::max(0, std::atoi(argv[2])) : 10;
  const char* shapeFilter = argc > 3 && !exDates && *argv[3] != '\0' ? argv[3] : nullptr;
  calendar::ensureIcalReady(stage);
  const std::string work =
      std::filesystem::temp_directory_path() / ("recurrence_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  assign_user_path(work);
  ::setenv("LOCAL_TIME_ZONE_ID", "Asia/Shanghai", 1);
  // The process's manager, which the JSON function uses too.
  CCalendarMgr& manager = *CCalendarMgr::getInstance();
  if (exDates) {
    const int status = benchExcludedDates(manager, argc > 2 && *argv[2] != '\0' ? argv[2] : nullptr);
    manager.timer()->Stop();  // its threads use the folder removed next
    std::filesystem::remove_all(work);
    return status;
  }

  std::vector<Series> all;
  {
    CStore::Transaction transaction(manager.store());
    for (int i = 0; i < count; ++i) {
      EventRecord event;
      event.Uid = "weekly-" + std::to_string(i) + "@bench";
      event.Summary = "Weekly meeting " + std::to_string(i);
      event.Location = "Room " + std::to_string(i % 40);
      event.CalendarId = 1;
      event.DTStart = kSeriesStart + (i % 7) * 86400 + (8 + i % 10) * 3600;
      event.DTEnd = event.DTStart + 3600;
      event.RRule = "FREQ=WEEKLY";
      if (manager.store().CreateVEvent(event) != 0) return 2;
      all.push_back({event.RRule, event.DTStart, event.DTEnd - event.DTStart});
    }
    transaction.commit();
  }
  icaltimezone* zone = const_cast<icaltimezone*>(manager.localTimeZone());

  std::size_t floorCount = 0;
  std::size_t listed = 0;
  const double floorMs = bestOf(5, [&] { floorCount = rawFloor(all, zone); });
  const double listMs = bestOf(5, [&] { listed = manager.GetEventList(0, kYearStart, kYearEnd).size(); });

  GRPC::json_input_parameter request;
  request.set_func_name("GetEventList");
  request.set_json_param("{\"end\":" + std::to_string(kYearEnd) + ",\"start\":" + std::to_string(kYearStart) +
                         ",\"CalendarID\":0}");
  std::size_t answerBytes = 0;
  const double jsonMs = bestOf(3, [&] {
    GRPC::json_result response;
    calendarJsonFuncs().front().handler(nullptr, &request, &response);
    answerBytes = response.json().size();
  });

  std::printf("weekly events: %d, window 2030 in Asia/Shanghai\n", count);
  std::printf("raw floor (libical iterator + UTC seconds): %.1f ms, %zu occurrences\n", floorMs, floorCount);
  std::printf("CCalendarMgr::GetEventList (store read + expansion): %.1f ms, %zu occurrences, ratio %.2fx "
              "(goal <= 1.50x)\n",
              listMs, listed, listMs / floorMs);
  std::printf("\"GetEventList\" JSON function: %.1f ms, %.1f MB of JSON\n", jsonMs, answerBytes / 1e6);
  manager.timer()->Stop();  // its threads use the folder removed next
  std::filesystem::remove_all(work);
  const bool farMet = reportFarShapes(stage, idleSeconds, shapeFilter);
  return listed == floorCount && farMet && farZonesMet && ownZonesMet ? 0 : 1;
}
