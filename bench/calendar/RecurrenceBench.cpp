// Timed driver for the listing of recurring events: a year of N weekly events (about 52 occurrences
// each) read from calendars.db and expanded on the local zone's clock by CCalendarMgr::GetEventList,
// against the raw floor: libical's iterator over the same rules, window and zone, each occurrence
// turned into UTC seconds. The "GetEventList" JSON function over the same year is reported too.
//
//   recurrence_bench [event count]     (default 1000)
//
// `recurrence_bench exdate` measures instead series with long EXDATE lists, 20 of a shape, each with
// a reminder: the process's CPU time to store them through CCalendarMgr::CreateVEvent, for one more
// create, and over the 10 s after it (the reminder timer's passes), and one listing of a day of the
// 20 against the raw floor.

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "CalendarBenchSupport.h"
#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarJsonFuncs.h"
#include "calendar/IcalSupport.h"
#include "json_interface.pb.h"
#include "runtime/UserPath.h"

namespace {

using calbench::bestOf;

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

double cpuSeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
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
};

int benchExcludedDates(CCalendarMgr& manager) {
  icaltimezone* zone = const_cast<icaltimezone*>(manager.localTimeZone());
  const ExDateShape shapes[] = {
      {"minutely", "FREQ=MINUTELY", 20000},
      {"secondly", "FREQ=SECONDLY", 20000},
      {"hourly counted", "FREQ=HOURLY;COUNT=100000", 100000},
  };
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  const std::int64_t start = now - 2 * 86400;
  int failed = 0;
  int shapeIndex = 0;
  for (const ExDateShape& shape : shapes) {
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
    const double stored = cpuSeconds();
    for (int i = 0; i < 19; ++i) {
      EventRecord event = seriesOf(i);
      if (manager.CreateVEvent(event) != 0) return 2;
    }
    const double oneCreate = cpuSeconds();
    EventRecord last = seriesOf(19);
    if (manager.CreateVEvent(last) != 0) return 2;
    const double after = cpuSeconds();
    ::sleep(10);
    const double idle = cpuSeconds();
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

}  // namespace

int main(int argc, char* argv[]) {
  const bool exDates = argc > 1 && std::string(argv[1]) == "exdate";
  const int count = argc > 1 && !exDates ? std::atoi(argv[1]) : 1000;
  const std::string stage = calbench::stageDir();
  calendar::ensureIcalReady(stage);
  const std::string work =
      std::filesystem::temp_directory_path() / ("recurrence_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  assign_user_path(work);
  ::setenv("LOCAL_TIME_ZONE_ID", "Asia/Shanghai", 1);
  // The process's manager, which the JSON function uses too.
  CCalendarMgr& manager = *CCalendarMgr::getInstance();
  if (exDates) {
    const int status = benchExcludedDates(manager);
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
  return listed == floorCount ? 0 : 1;
}
