// Timed driver for the iCalendar reader: a calendar of N events as a groupware server exports them
// (zone-bound times with their VTIMEZONE, attendees, a reminder) is read by ParseIcalString and, as
// the raw floor, by libical's parser plus a walk over its VEVENTs; then imported into calendars.db.
//
//   calendar_bench [event count]     (default 5000)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CalendarBenchSupport.h"
#include "calendar/CCalendarMgr.h"
#include "calendar/IcalSupport.h"
#include "runtime/UserPath.h"

namespace {

using calbench::bestOf;
using calbench::Clock;
using calbench::millisecondsSince;

// Builds one calendar text: a single VTIMEZONE that every event's TZID names, then `events`
// VEVENTs, all with CRLF line ends.
std::string largeCalendar(int events) {
  std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:Groupware\r\nMETHOD:PUBLISH\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\n"
      "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  for (int i = 0; i < events; ++i) {
    char day[16];
    // Month and day cycle independently and the day stops at 28, so every date exists; for
    // example, i = 13 gives "20240214".
    std::snprintf(day, sizeof(day), "2024%02d%02d", 1 + i % 12, 1 + i % 28);
    const std::string n = std::to_string(i);
    text += "BEGIN:VEVENT\r\nUID:bench-" + n + "@example.com\r\nSEQUENCE:" + std::to_string(i % 3) +
            "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID=W. Europe Standard Time:" + day +
            "T100000\r\nDTEND;TZID=W. Europe Standard Time:" + day + "T113000\r\nSUMMARY:Meeting " + n +
            "\r\nLOCATION:Room " + std::to_string(i % 40) +
            "\r\nDESCRIPTION:Agenda for the meeting number " + n +
            "\r\nORGANIZER;CN=Alice:mailto:alice@example.com\r\n"
            "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;CN=Bob:mailto:bob@example.com\r\n"
            "ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE;RSVP=TRUE;CN=Carol:mailto:carol@example.com\r\n"
            "BEGIN:VALARM\r\nTRIGGER:-PT15M\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\nEND:VEVENT\r\n";
  }
  return text + "END:VCALENDAR\r\n";
}

// The floor: what any reader pays, parsing the text and visiting each event.
std::size_t rawFloor(const std::string& text) {
  // The parsed tree is held for the whole walk, whose iterator belongs to the root.
  calendar::ComponentPtr root(icalparser_parse_string(text.c_str()));
  std::size_t visited = 0;
  // Visits only the root's direct VEVENT children, so the VTIMEZONE is passed over; restarting
  // from the first child makes each timed run visit the same events.
  for (icalcomponent* v = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT); v != nullptr;
       v = icalcomponent_get_next_component(root.get(), ICAL_VEVENT_COMPONENT)) {
    ++visited;
  }
  // The count is returned so the report can show that the floor saw every event.
  return visited;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A non-numeric argument reads as 0 events, leaving a calendar with only the zone.
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  const std::string stage = calbench::stageDir();
  calendar::ensureIcalReady(stage);
  // The process id in the folder name keeps runs that happen at the same time apart.
  const std::string work = std::filesystem::temp_directory_path() / ("calendar_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  assign_user_path(work);  // the log goes with the rest of the run's files

  CCalendarMgr::Options options;
  options.installDir = stage;
  options.userDir = work;
  ::setenv("LOCAL_TIME_ZONE_ID", "Asia/Shanghai", 1);
  CCalendarMgr manager(options);

  const std::string text = largeCalendar(count);
  std::size_t visited = 0;
  std::size_t parsed = 0;
  // Both readers get the same text and keep their fastest of five runs; `visited` and `parsed`
  // come from the last run.
  const double floorMs = bestOf(5, [&] { visited = rawFloor(text); });
  const double parseMs = bestOf(5, [&] {
    std::vector<EventRecord> events;
    manager.ParseIcalString(text, events);
    parsed = events.size();
  });

  const std::string path = work + "/bench.ics";
  {
    // The import takes a path, so the same text is first written to a file; a failed open or short
    // write ends the run with 2.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) return 2;
    std::fclose(file);
  }
  CalendarRecord target;
  target.Name = "bench";
  int imported = 0;
  // The import is timed once, by wall clock, rather than as a best of several runs.
  const Clock::time_point start = Clock::now();
  const int result = manager.ImportICalFile(target, path, &imported);
  const double importMs = millisecondsSince(start);

  std::printf("events: %d (%.1f MB of text)\n", count, text.size() / 1e6);
  std::printf("raw floor (icalparser_parse_string + VEVENT walk): %.1f ms, %zu events\n", floorMs, visited);
  // The ratio is parse time over floor time; for example, 140 ms against 100 ms prints 1.40x.
  std::printf("ParseIcalString: %.1f ms, %zu events, ratio %.2fx (goal <= 1.50x)\n", parseMs, parsed,
              parseMs / floorMs);
  // Events per second divides by seconds; for example, 5000 events in 2500 ms gives 2000.
  std::printf("ImportICalFile (keyed calendars.db, one transaction): result %d, %d events in %.1f ms, %.0f events/s\n",
              result, imported, importMs, imported / (importMs / 1000.0));
  std::filesystem::remove_all(work);
  // Succeeds only when every event was parsed and the import returned 0; the ratio goal is printed
  // but does not change the exit status.
  return parsed == static_cast<std::size_t>(count) && result == 0 ? 0 : 1;
}
