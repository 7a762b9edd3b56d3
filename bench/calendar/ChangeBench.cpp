// Timed driver for the cost of one calendar change while fine-grained series are stored: N published
// series with an occurrence every second (no COUNT, started a week ago, as an invitation by mail
// brings them) sit in calendars.db, then N more with a reminder 15 minutes ahead, then N more with
// one two days ahead, and each time one plain event with a reminder is created. The create
// recomputes the reminders of the coming day on the calling thread and again on the timer's wait
// thread; the CPU time of the whole process until the timer is idle is measured, against the raw
// floor: the same create with no series stored, measured in the same run.
//
//   calendar_change_bench [series count [creates measured]]     (default 200 and 3, the fastest counts)

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "CalendarBenchSupport.h"
#include "calendar/CCalendarMgr.h"
#include "calendar/IcalSupport.h"
#include "calendar/Timer.h"
#include "runtime/UserPath.h"

namespace {

double processCpuSeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string secondlySeries(int n, std::int64_t start) {
  const struct icaltimetype first = calendar::secondsToIcalTime(start, nullptr, false);
  const std::string dtStart = icaltime_as_ical_string(first);
  return "BEGIN:VCALENDAR\r\nPRODID:-//Example Mail//Calendar//EN\r\nVERSION:2.0\r\nMETHOD:PUBLISH\r\n"
         "BEGIN:VEVENT\r\nUID:every-second-" +
         std::to_string(n) +
         "@invite.example.net\r\nDTSTAMP:20300301T000000Z\r\n"
         "ORGANIZER;CN=Mallory:mailto:mallory@example.net\r\nDTSTART:" +
         dtStart + "\r\nDURATION:PT1S\r\nRRULE:FREQ=SECONDLY\r\nSUMMARY:every second\r\nEND:VEVENT\r\n"
                   "END:VCALENDAR\r\n";
}

// One plain event with a reminder, an hour from now; the CPU seconds until the timer is idle again.
double createOnePlainEvent(CCalendarMgr& manager, int n) {
  EventRecord event;
  event.Uid = "plain-" + std::to_string(n) + "@bench";
  event.Summary = "Plain meeting";
  event.CalendarId = 1;
  event.DTStart = std::time(nullptr) + 3600;
  event.DTEnd = event.DTStart + 1800;
  event.HasAlarm = 1;
  event.Alarm.Trigger = "TRIGGER:-PT15M";
  event.Alarm.ActionType = "ACTION:DISPLAY";
  manager.timer()->WaitUntilIdle();
  const double before = processCpuSeconds();
  if (manager.CreateVEvent(event) != 0) std::exit(2);
  manager.timer()->WaitUntilIdle();
  return processCpuSeconds() - before;
}

// The smallest of `runs` creates.
double bestCreate(CCalendarMgr& manager, int runs, int& made) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, createOnePlainEvent(manager, made++));
  return best;
}

// Stores secondly series `first` to `first + count - 1` (with a reminder each when `trigger` is set) in one
// transaction, as an import does: storing them one by one would recompute the reminders after each.
bool storeSeries(CCalendarMgr& manager, int first, int count, const char* trigger) {
  const std::int64_t weekAgo = std::time(nullptr) - 7 * 86400;
  CStore::Transaction transaction(manager.store());
  for (int n = first; n < first + count; ++n) {
    EventRecord series;
    series.Uid = "every-second-" + std::to_string(n) + "@invite.example.net";
    series.Summary = "every second";
    series.Method = "METHOD:PUBLISH";
    series.CalendarId = 1;
    series.DTStart = weekAgo + n;
    series.DTEnd = series.DTStart + 1;
    series.RRule = "FREQ=SECONDLY";
    series.Raw = secondlySeries(n, series.DTStart);
    if (trigger != nullptr) {
      series.HasAlarm = 1;
      series.Alarm.Trigger = trigger;
      series.Alarm.ActionType = "ACTION:DISPLAY";
    }
    if (manager.CreateVEvent(series) != 0) return false;
  }
  transaction.commit();
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string stage = calbench::stageDir();
  calendar::ensureIcalReady(stage);
  const std::string work =
      std::filesystem::temp_directory_path() / ("calendar_change_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  assign_user_path(work);

  CCalendarMgr::Options options;
  options.installDir = stage;
  options.userDir = work;
  ::setenv("LOCAL_TIME_ZONE_ID", "Asia/Shanghai", 1);
  CCalendarMgr manager(options);

  int made = 0;
  const double floorCpu = bestCreate(manager, runs, made);

  if (!storeSeries(manager, 0, count, nullptr)) return 2;
  const double plainCpu = bestCreate(manager, runs, made);
  if (!storeSeries(manager, count, count, "TRIGGER:-PT15M")) return 2;
  const double remindedCpu = bestCreate(manager, runs, made);
  // A reminder two days ahead: no occurrence of the coming day has its reminder still to come.
  if (!storeSeries(manager, 2 * count, count, "TRIGGER:-P2D")) return 2;
  const double aheadCpu = bestCreate(manager, runs, made);

  std::printf("secondly series: no COUNT, started a week ago, UTC\n");
  std::printf("raw floor (one plain create with a reminder, no series stored): %.1f ms CPU\n", floorCpu * 1e3);
  const auto report = [&](const char* stored, double cpu) {
    std::printf("one plain create with a reminder, %s: %.1f ms CPU, ratio %.1fx (goal < 1000 ms)\n", stored,
                cpu * 1e3, cpu / floorCpu);
  };
  const std::string n = std::to_string(count);
  report((n + " series stored").c_str(), plainCpu);
  report(("and " + n + " more with a reminder 15 minutes ahead").c_str(), remindedCpu);
  report(("and " + n + " more with a reminder two days ahead").c_str(), aheadCpu);
  manager.timer()->Stop();  // its threads use the folder removed next
  std::filesystem::remove_all(work);
  return plainCpu < 1.0 && remindedCpu < 1.0 && aheadCpu < 1.0 ? 0 : 1;
}
