// Timed driver for the cost of one calendar change while fine-grained series are stored: N published
// series with an occurrence every second (no COUNT, started a week ago, as an invitation by mail
// brings them) sit in calendars.db, then N more with a reminder 15 minutes ahead, then N more with
// one two days ahead, and each time one plain event with a reminder is created. The create
// recomputes the reminders of the coming day on the calling thread and again on the timer's wait
// thread; the CPU time of the whole process until the timer is idle is measured, against the raw
// floor: the same create with no series stored, measured in the same run.
//
// Then each shape of shapes() alone (recurring rules as invitations bring them, some of which name
// days that rarely or never come, some every second of their periods): N series of it with a
// reminder and one plain create, the CPU of the whole process over the idle seconds that follow,
// the peak memory above the manager's before the series were stored, the listing of one day of 51
// such series against the plain secondly shape's, and one expansion of a one-minute window of the
// shape's rule against the plain secondly rule's (the raw floor), measured in the same run.
//
//   calendar_change_bench [series count [creates measured [shape name part [idle seconds [listed series]]]]]
//   (default 200, 3 (the fastest counts), every shape, 10, 51)

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "CalendarBenchEvents.h"
#include "CalendarBenchSupport.h"
#include "calendar/CCalendarMgr.h"
#include "calendar/IcalSupport.h"
#include "calendar/Recurrence.h"
#include "calendar/Timer.h"
#include "runtime/UserPath.h"

namespace {

// The zone of the dates of all-day series (LOCAL_TIME_ZONE_ID, set in main).
const icaltimezone* localZone() { return calendar::builtinZone("Asia/Shanghai"); }

// A stored shape of series: its rule, its zone (UTC when empty), how long ago it began, and whether
// its events are all-day (then on the local zone's dates).
struct Shape {
  std::string name;
  std::string rrule;
  const char* zone;
  std::int64_t startedAgo;
  bool allDay = false;
};

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kYear = 365 * kDay;

std::string numbers(int first, int last) {
  std::string list;
  for (int n = first; n <= last; ++n) list += (list.empty() ? "" : ",") + std::to_string(n);
  return list;
}

// Every time of a day: its set is 86,400 instances per date.
std::string everyTime() {
  return ";BYHOUR=" + numbers(0, 23) + ";BYMINUTE=" + numbers(0, 59) + ";BYSECOND=" + numbers(0, 59);
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> kShapes = {
    {"plain SECONDLY", "FREQ=SECONDLY", "", 7 * kDay},
    {"SECONDLY;BYHOUR=0,...,23", "FREQ=SECONDLY;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23",
     "", 7 * kDay},
    {"SECONDLY;COUNT=1000000, 3 days ago", "FREQ=SECONDLY;COUNT=1000000", "", 3 * kDay},
    {"MINUTELY;BYDAY=MO,...,SU", "FREQ=MINUTELY;BYDAY=MO,TU,WE,TH,FR,SA,SU", "", 7 * kDay},
    {"HOURLY;INTERVAL=2, Europe/Berlin", "FREQ=HOURLY;INTERVAL=2", "Europe/Berlin", 200 * kDay},
    {"SECONDLY;COUNT=100000000;BYHOUR=0,...,23 (counted)",
     "FREQ=SECONDLY;COUNT=100000000;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23", "",
     7 * kDay},
    {"MINUTELY;BYDAY=1MO, a year old", "FREQ=MINUTELY;BYDAY=1MO", "", kYear},
    {"MINUTELY;BYYEARDAY=1,100,200, a year old", "FREQ=MINUTELY;BYYEARDAY=1,100,200", "", kYear},
    {"SECONDLY;INTERVAL=7;BYSETPOS=1", "FREQ=SECONDLY;INTERVAL=7;BYSETPOS=1", "", 7 * kDay},
    {"HOURLY;BYSETPOS=1, 10 years old", "FREQ=HOURLY;BYSETPOS=1", "", 10 * kYear},
    {"MINUTELY;BYDAY=1MO all-day", "FREQ=MINUTELY;BYDAY=1MO", "", kYear, true},
    {"HOURLY all-day", "FREQ=HOURLY", "", kYear, true},
    {"DAILY;BYMONTH=2;BYMONTHDAY=30, 10 years old", "FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30", "", 10 * kYear},
    {"SECONDLY;BYYEARDAY=-1", "FREQ=SECONDLY;BYYEARDAY=-1", "", 7 * kDay},
    {"YEARLY;BYWEEKNO=20;BYDAY=MO;BYMONTH=1 (no date)", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;BYMONTH=1", "", kYear},
    {"YEARLY;BYWEEKNO=53;BYDAY=MO;BYMONTH=1 (no date)", "FREQ=YEARLY;BYWEEKNO=53;BYDAY=MO;BYMONTH=1", "", kYear},
    {"YEARLY;BYWEEKNO=53;BYDAY=TH", "FREQ=YEARLY;BYWEEKNO=53;BYDAY=TH", "", kYear},
    {"YEARLY;BYYEARDAY=366;BYDAY=MO", "FREQ=YEARLY;BYYEARDAY=366;BYDAY=MO", "", kYear},
    {"MONTHLY;BYMONTHDAY=31;BYDAY=MO;BYMONTH=2 (no date)", "FREQ=MONTHLY;BYMONTHDAY=31;BYDAY=MO;BYMONTH=2", "",
     kYear},
    {"YEARLY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO, 10 years old", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO", "",
     10 * kYear},
    {"YEARLY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO all-day", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO", "", kYear,
     true},
    // Sets of every second of a year, picked by position, or counted.
    {"YEARLY;BYYEARDAY=1..366, every second", "FREQ=YEARLY;BYYEARDAY=" + numbers(1, 366) + everyTime(), "", kYear},
    {"YEARLY;BYWEEKNO=1..53, every second", "FREQ=YEARLY;BYWEEKNO=" + numbers(1, 53) + everyTime(), "", kYear},
    {"MONTHLY;BYSETPOS=1..31;BYMONTHDAY=1..31, every second",
     "FREQ=MONTHLY;BYSETPOS=" + numbers(1, 31) + ";BYMONTHDAY=" + numbers(1, 31) + everyTime(), "", kYear},
    {"DAILY;BYSETPOS=-1, every second", "FREQ=DAILY;BYSETPOS=-1" + everyTime(), "", kYear},
    {"MONTHLY;BYSETPOS=-1, every second", "FREQ=MONTHLY;BYSETPOS=-1" + everyTime(), "", kYear},
    {"WEEKLY;COUNT=1000000, every day and second",
     "FREQ=WEEKLY;COUNT=1000000;BYDAY=MO,TU,WE,TH,FR,SA,SU" + everyTime(), "", 3 * kDay},
    // Dates that never come only because of INTERVAL (starts chosen in main).
    {"MONTHLY;INTERVAL=12;BYMONTHDAY=31 from an April (no date)", "FREQ=MONTHLY;INTERVAL=12;BYMONTHDAY=31", "", 0},
    {"YEARLY;INTERVAL=4;BYMONTH=2;BYMONTHDAY=29 from 2025 (no date)", "FREQ=YEARLY;INTERVAL=4;BYMONTH=2;BYMONTHDAY=29",
     "", 0},
    {"YEARLY;INTERVAL=2;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO from 2025 (no date)",
     "FREQ=YEARLY;INTERVAL=2;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO", "", 0},
    {"SECONDLY;BYSECOND=21;BYMINUTE=11,24,26,50", "FREQ=SECONDLY;BYSECOND=21;BYMINUTE=11,24,26,50", "", 7 * kDay},
    // Other calendar scales: shapes libical's iterator crashed on or searched for long inside one call,
    // and counted rules begun long ago.
    {"RSCALE=CHINESE;YEARLY;BYWEEKNO=1..30 (refused)", "RSCALE=CHINESE;FREQ=YEARLY;BYWEEKNO=" + numbers(1, 30), "",
     7 * kDay},
    {"RSCALE=CHINESE;YEARLY;BYWEEKNO=1 (refused)", "RSCALE=CHINESE;FREQ=YEARLY;BYWEEKNO=1", "", 7 * kDay},
    {"RSCALE=CHINESE;SECONDLY;SKIP=FORWARD", "RSCALE=CHINESE;FREQ=SECONDLY;SKIP=FORWARD", "", 7 * kDay},
    {"RSCALE=CHINESE;SECONDLY;BYMONTHDAY=30;SKIP=FORWARD", "RSCALE=CHINESE;FREQ=SECONDLY;BYMONTHDAY=30;SKIP=FORWARD",
     "", 7 * kDay},
    {"RSCALE=HEBREW;SECONDLY;BYYEARDAY=1..366", "RSCALE=HEBREW;FREQ=SECONDLY;BYYEARDAY=" + numbers(1, 366), "",
     7 * kDay},
    {"RSCALE=HEBREW;YEARLY;INTERVAL=2;BYYEARDAY=1..366", "RSCALE=HEBREW;FREQ=YEARLY;INTERVAL=2;BYYEARDAY=" +
     numbers(1, 366), "", kYear},
    {"RSCALE=HEBREW;YEARLY;COUNT=100000;BYYEARDAY=1..366, 10 years old",
     "RSCALE=HEBREW;FREQ=YEARLY;COUNT=100000;BYYEARDAY=" + numbers(1, 366), "", 10 * kYear},
    {"RSCALE=HEBREW;MONTHLY;COUNT=100000;BYDAY=MO,...,SU, 10 years old",
     "RSCALE=HEBREW;FREQ=MONTHLY;COUNT=100000;BYDAY=MO,TU,WE,TH,FR,SA,SU", "", 10 * kYear},
    {"RSCALE=CHINESE;MONTHLY;COUNT=100000;BYDAY=1MO,-1FR, 10 years old",
     "RSCALE=CHINESE;FREQ=MONTHLY;COUNT=100000;BYDAY=1MO,-1FR", "", 10 * kYear},
    {"RSCALE=HEBREW;MONTHLY;COUNT=5000;BYDAY=1SA,-1FR, since 1900", "RSCALE=HEBREW;FREQ=MONTHLY;COUNT=5000;BYDAY=1SA,-1FR",
     "", 127 * kYear},
    {"RSCALE=CHINESE;YEARLY;COUNT=3000;BYMONTH=1;BYDAY=1MO, 200 years old",
     "RSCALE=CHINESE;FREQ=YEARLY;COUNT=3000;BYMONTH=1;BYDAY=1MO", "", 200 * kYear},
    {"RSCALE=HEBREW;YEARLY;COUNT=3000;BYMONTH=5L;BYMONTHDAY=14;SKIP=FORWARD, 1000 years old",
     "RSCALE=HEBREW;FREQ=YEARLY;COUNT=3000;BYMONTH=5L;BYMONTHDAY=14;SKIP=FORWARD", "", 1000 * kYear},
    {"RSCALE=COPTIC;MONTHLY;BYMONTH=13;BYDAY=MO", "RSCALE=COPTIC;FREQ=MONTHLY;BYMONTH=13;BYDAY=MO", "", kYear},
    {"RSCALE=CHINESE;MONTHLY;BYMONTHDAY=31;BYDAY=MO (no date)", "RSCALE=CHINESE;FREQ=MONTHLY;BYMONTHDAY=31;BYDAY=MO",
     "", kYear},
    {"RSCALE=DANGI;YEARLY;BYMONTH=5L;BYMONTHDAY=30;BYDAY=MO", "RSCALE=DANGI;FREQ=YEARLY;BYMONTH=5L;BYMONTHDAY=30;BYDAY=MO",
     "", kYear},
    {"RSCALE=HEBREW;WEEKLY;COUNT=1000000, every day and second",
     "RSCALE=HEBREW;FREQ=WEEKLY;COUNT=1000000;BYDAY=MO,TU,WE,TH,FR,SA,SU" + everyTime(), "", 3 * kDay},
    {"RSCALE=HEBREW;YEARLY;BYMONTH=5L;BYMONTHDAY=30;SKIP=FORWARD",
     "RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=5L;BYMONTHDAY=30;SKIP=FORWARD", "", kYear},
    {"RSCALE=CHINESE;MONTHLY;BYMONTHDAY=-1", "RSCALE=CHINESE;FREQ=MONTHLY;BYMONTHDAY=-1", "", 10 * kYear},
    // Daily rules naming every time of a day run on the wall clock: a window must not pay for the
    // days of times before it.
    {"DAILY, every second", "FREQ=DAILY" + everyTime(), "", 7 * kDay},
    {"DAILY, every second, Europe/Berlin", "FREQ=DAILY" + everyTime(), "Europe/Berlin", 7 * kDay},
    {"DAILY, every second, Pacific/Kiritimati", "FREQ=DAILY" + everyTime(), "Pacific/Kiritimati", 7 * kDay},
    {"RSCALE=HEBREW;DAILY, every second", "RSCALE=HEBREW;FREQ=DAILY" + everyTime(), "", 7 * kDay},
    {"DAILY;COUNT=100000000;BYDAY=MO,...,SU, every second (counted), Europe/Berlin",
     "FREQ=DAILY;COUNT=100000000;BYDAY=MO,TU,WE,TH,FR,SA,SU" + everyTime(), "Europe/Berlin", 7 * kDay},
    {"RSCALE=HEBREW;DAILY;COUNT=100000000;BYMONTHDAY=1..30, every second (counted)",
     "RSCALE=HEBREW;FREQ=DAILY;COUNT=100000000;BYMONTHDAY=" + numbers(1, 30) + everyTime(), "", 7 * kDay},
    {"WEEKLY;BYDAY=MO,...,SU, every second, Europe/Berlin", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR,SA,SU" + everyTime(),
     "Europe/Berlin", 7 * kDay},
    {"SECONDLY all-day", "FREQ=SECONDLY", "", 7 * kDay, true},
    {"DAILY;COUNT=100000 all-day", "FREQ=DAILY;COUNT=100000", "", 7 * kDay, true},
  };
  return kShapes;
}

// Fixed starts of the shapes whose dates never come because of where they start: 30 April 2025, 28
// February 2025 (a startedAgo of 0 asks for it).
std::int64_t fixedStart(const Shape& shape) {
  if (shape.rrule.find("INTERVAL=12") != std::string::npos) return 1746003600;  // 2025-04-30T09:00Z
  return 1740733200;                                                              // 2025-02-28T09:00Z
}

// The process's resident memory (`field` "VmRSS:" now, "VmHWM:" its peak) in megabytes.
double residentMegabytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::string(field).size()) / 1024.0;
  }
  return 0;
}

// Starts counting the peak memory from now on.
void resetPeakMemory() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
}

std::string seriesText(const Shape& shape, int n, std::int64_t start) {
  const bool zoned = *shape.zone != '\0';
  const icaltimezone* zone = zoned ? calendar::builtinZone(shape.zone) : nullptr;
  struct icaltimetype first = calendar::secondsToIcalTime(start, shape.allDay ? localZone() : zone, shape.allDay);
  first.zone = nullptr;
  std::string dtStart = icaltime_as_ical_string(first);
  if (!zoned && !shape.allDay) dtStart += "Z";
  const std::string startLine = shape.allDay ? "DTSTART;VALUE=DATE:" + dtStart
                                : zoned      ? std::string("DTSTART;TZID=") + shape.zone + ":" + dtStart
                                             : "DTSTART:" + dtStart;
  return "BEGIN:VCALENDAR\r\nPRODID:-//Example Mail//Calendar//EN\r\nVERSION:2.0\r\nMETHOD:PUBLISH\r\n"
         "BEGIN:VEVENT\r\nUID:fine-" +
         std::to_string(n) +
         "@invite.example.net\r\nDTSTAMP:20300301T000000Z\r\n"
         "ORGANIZER;CN=Mallory:mailto:mallory@example.net\r\n" +
         startLine + (shape.allDay ? "\r\nDURATION:P1D" : "\r\nDURATION:PT1S") + "\r\nRRULE:" + shape.rrule +
         "\r\nSUMMARY:fine-grained\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The smallest of `runs` creates.
double bestCreate(CCalendarMgr& manager, int runs, int& made) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    best = std::min(best, calbench::createOnePlainEvent(manager, "plain-" + std::to_string(made++) + "@bench"));
  }
  return best;
}

// Stores secondly series `first` to `first + count - 1` (with a reminder each when `trigger` is set) in one
// transaction, as an import does: storing them one by one would recompute the reminders after each.
bool storeSeries(CCalendarMgr& manager, int first, int count, const char* trigger, const Shape& shape = shapes()[0]) {
  const std::int64_t began = shape.startedAgo == 0 ? fixedStart(shape) : std::time(nullptr) - shape.startedAgo;
  CStore::Transaction transaction(manager.store());
  for (int n = first; n < first + count; ++n) {
    EventRecord series;
    series.Uid = "fine-" + std::to_string(n) + "@invite.example.net";
    series.Summary = "fine-grained";
    series.Method = "METHOD:PUBLISH";
    series.CalendarId = 1;
    // All-day series begin at their date's local midnight.
    series.AllDay = shape.allDay;
    series.DTStart = shape.allDay ? calendar::wallClockSeconds(calendar::secondsToIcalTime(began, localZone(), true),
                                                              localZone())
                                  : began + n;
    series.DTEnd = series.DTStart + (shape.allDay ? kDay : 1);
    series.RRule = shape.rrule;
    series.Raw = seriesText(shape, n, series.DTStart);
    if (trigger != nullptr) {
      series.HasAlarm = 1;
      series.Alarm.Trigger = trigger;
      series.Alarm.ActionType = "ACTION:DISPLAY";
    }
    // A refused rule is kept as a received one is, and lists nothing.
    if (manager.CreateVEvent(series) != 0 && manager.store().CreateVEvent(series) != 0) return false;
  }
  transaction.commit();
  return true;
}

std::string freshFolder(const char* name) {
  static int made = 0;
  const std::string folder = std::filesystem::temp_directory_path() /
                             (std::string(name) + "." + std::to_string(::getpid()) + "." + std::to_string(made++));
  std::filesystem::create_directories(folder);
  return folder;
}

struct ShapeFigures {
  double storeCpu = 0;   // seconds, storing the series (with their reminders)
  double createCpu = 0;  // seconds
  double idleCpu = 0;    // seconds, over the idle seconds after the creates
  double memoryMb = 0;   // the peak above the manager's before the series were stored
  double listingMs = 0;
  double listingCpuMs = 0;
  std::size_t listed = 0;
  double expansionMs = 0;  // one expansion of a one-minute window
  std::size_t expansionListed = 0;
};

// One expansion of the shape's rule over the minute from now, as a series' first listing (no memo):
// the best of `runs`, in milliseconds; `listed` the occurrences it lists.
double oneMinuteExpansionMs(const Shape& shape, int runs, std::size_t& listed) {
  const std::int64_t now = std::time(nullptr);
  const std::int64_t began = shape.startedAgo == 0 ? fixedStart(shape) : now - shape.startedAgo;
  const icaltimezone* zone = shape.allDay         ? localZone()
                             : *shape.zone != '\0' ? calendar::builtinZone(shape.zone)
                                                   : nullptr;
  const std::int64_t dtStart =
      shape.allDay ? calendar::wallClockSeconds(calendar::secondsToIcalTime(began, zone, true), zone) : began;
  const std::int64_t duration = shape.allDay ? kDay : 1;
  return calbench::bestOf(runs, [&] {
    listed = 0;
    calendar::expandRecurrence(shape.rrule, dtStart, duration, {zone, shape.allDay}, zone, {now, now + 60}, {},
                               {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
                               [&listed](std::int64_t) { ++listed; });
  });
}

// With `count` series of the shape stored, each with a reminder: the CPU of one plain create until
// the timer is idle, then the process's CPU over `idleSeconds` while nothing is asked; with
// `listedSeries` stored, the wall time of one day's listing.
ShapeFigures measureShape(const std::string& stage, const Shape& shape, int count, int listedSeries, int runs,
                          int idleSeconds) {
  ShapeFigures figures;
  for (const bool listing : {false, true}) {
    const std::string work = freshFolder("calendar_change_bench");
    CCalendarMgr::Options options;
    options.installDir = stage;
    options.userDir = work;
    {
      CCalendarMgr manager(options);
      manager.timer()->WaitUntilIdle();
      const double memoryBefore = residentMegabytes("VmRSS:");
      resetPeakMemory();
      int made = 0;
      const double storeBefore = calbench::processCpuSeconds();
      if (!storeSeries(manager, 0, listing ? listedSeries : count, "TRIGGER:-PT15M", shape)) std::exit(2);
      manager.timer()->WaitUntilIdle();
      if (!listing) figures.storeCpu = calbench::processCpuSeconds() - storeBefore;
      if (listing) {
        const std::int64_t from = std::time(nullptr);
        double cpu = 1e300;
        figures.listingMs = calbench::bestOf(runs, [&] {
          const double before = calbench::processCpuSeconds();
          figures.listed = manager.GetEventList(0, from, from + kDay).size();
          cpu = std::min(cpu, calbench::processCpuSeconds() - before);
        });
        figures.listingCpuMs = cpu * 1e3;
      } else {
        figures.createCpu = bestCreate(manager, runs, made);
        const double before = calbench::processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        figures.idleCpu = calbench::processCpuSeconds() - before;
        figures.memoryMb = residentMegabytes("VmHWM:") - memoryBefore;
      }
      manager.timer()->Stop();
    }
    std::filesystem::remove_all(work);
  }
  return figures;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const char* shapeFilter = argc > 3 && *argv[3] != '\0' ? argv[3] : nullptr;  // only the shapes whose name holds it
  const int idleSeconds = argc > 4 ? std::max(0, std::atoi(argv[4])) : 10;
  const int listedSeries = argc > 5 ? std::max(1, std::atoi(argv[5])) : 51;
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
  bool met = plainCpu < 1.0 && remindedCpu < 1.0 && aheadCpu < 1.0;

  // Each fine-grained shape alone, every series with a reminder 15 minutes ahead; the listings are
  // compared with the plain secondly shape's, measured in the same run.
  std::printf("\nshapes: %d series each with a reminder (create, then %d s idle), %d series (one day's listing)\n",
              count, idleSeconds, listedSeries);
  std::fflush(stdout);
  std::vector<std::pair<const Shape*, ShapeFigures>> measured;
  for (const Shape& shape : shapes()) {
    if (shapeFilter != nullptr && shape.name.find(shapeFilter) == std::string::npos) continue;
    measured.emplace_back(&shape, measureShape(stage, shape, count, listedSeries, runs, idleSeconds));
    ShapeFigures& figures = measured.back().second;
    figures.expansionMs = oneMinuteExpansionMs(shape, std::max(runs, 5), figures.expansionListed);
    std::printf("  measured %s: store %.1f ms CPU, create %.1f ms CPU, idle %.1f ms CPU, memory %.1f MB, listing %.1f ms\n",
                shape.name.c_str(), figures.storeCpu * 1e3, figures.createCpu * 1e3, figures.idleCpu * 1e3,
                figures.memoryMb, figures.listingMs);
    std::fflush(stdout);
  }
  // The plain shape's listing once more at the end: the first large listing of the process pays
  // for fresh heap pages, which the later shapes find already mapped.
  double plainListingMs = measureShape(stage, shapes()[0], 1, listedSeries, runs, 0).listingMs;
  for (const auto& entry : measured) {
    if (entry.first == &shapes()[0]) plainListingMs = std::min(plainListingMs, entry.second.listingMs);
  }
  std::printf("plain SECONDLY listing (floor of the listings): %.1f ms\n", plainListingMs);
  // The floor of one expansion: the plain secondly rule over the same minute.
  std::size_t plainExpansionListed = 0;
  const double plainExpansionMs = oneMinuteExpansionMs(shapes()[0], std::max(runs, 5), plainExpansionListed);
  std::printf("plain SECONDLY expansion of a one-minute window (floor of the expansions): %.4f ms, %zu listed\n",
              plainExpansionMs, plainExpansionListed);
  for (const auto& [shape, figures] : measured) {
    const double listingRatio = figures.listingMs / plainListingMs;
    std::printf("%-62s store %.1f ms CPU (goal < 5000 ms), create %.1f ms CPU (goal < 250 ms), idle %.1f ms CPU (goal < 500 ms), memory %.1f MB (goal "
                "< 50 MB), listing %.1f ms (%.1f ms CPU), %zu occurrences, %.2fx plain (goal <= 2x); a one-minute "
                "window's expansion %.4f ms, %zu listed, %.1fx plain\n",
                shape->name.c_str(), figures.storeCpu * 1e3, figures.createCpu * 1e3, figures.idleCpu * 1e3,
                figures.memoryMb, figures.listingMs, figures.listingCpuMs, figures.listed, listingRatio,
                figures.expansionMs, figures.expansionListed, figures.expansionMs / plainExpansionMs);
    met = met && figures.storeCpu < 5.0 && figures.createCpu < 0.25 && figures.idleCpu < 0.5 &&
          figures.memoryMb < 50 && listingRatio <= 2.0;
  }
  return met ? 0 : 1;
}
