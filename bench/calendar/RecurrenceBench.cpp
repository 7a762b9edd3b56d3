// Timed driver for the listing of recurring events: a year of N weekly events (about 52 occurrences
// each) read from calendars.db and expanded on the local zone's clock by CCalendarMgr::GetEventList,
// against the raw floor: libical's iterator over the same rules, window and zone, each occurrence
// turned into UTC seconds. The "GetEventList" JSON function over the same year is reported too.
//
//   recurrence_bench [event count]     (default 1000)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

}  // namespace

int main(int argc, char* argv[]) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string stage = calbench::stageDir();
  calendar::ensureIcalReady(stage);
  const std::string work =
      std::filesystem::temp_directory_path() / ("recurrence_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  assign_user_path(work);
  ::setenv("LOCAL_TIME_ZONE_ID", "Asia/Shanghai", 1);
  // The process's manager, which the JSON function uses too.
  CCalendarMgr& manager = *CCalendarMgr::getInstance();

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
