/*
 * Builds iCalendar texts with twenty VTIMEZONEs of their own and times two uses of them in fresh
 * child processes. The first use reads the whole text into event records, and the second asks each
 * zone for its first offset in 2600 and then asks again. Each VTIMEZONE has one yearly STANDARD
 * and ten DAYLIGHT observances that fall only on 29 February. The observances end after a chosen
 * COUNT, so texts with a large and a small COUNT can be compared. reportOwnZoneTexts runs the four
 * measures and passes when both reads give the single event and the large-COUNT figures meet their
 * goals.
 */
#include "OwnZoneBench.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CalendarBenchSupport.h"
#include "calendar/IcalConvert.h"
#include "calendar/IcalSupport.h"

namespace calbench {

namespace {

constexpr int kZones = 20;
constexpr int kDaylights = 10;
constexpr std::int64_t k2600March = 19769788800;  // 2600-03-01T00:00:00Z

std::string zoneName(int zone) { return "Own zone " + std::to_string(zone); }

std::string ownZonesText(int count) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Bench//EN\r\n";
  for (int zone = 0; zone < kZones; ++zone) {
    text += "BEGIN:VTIMEZONE\r\nTZID:" + zoneName(zone) + "\r\n";
    // Each zone goes from +0200 to +0100 on 1 March every year from 1970.
    text += "BEGIN:STANDARD\r\nDTSTART:19700301T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
            "RRULE:FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=1\r\nEND:STANDARD\r\n";
    for (int daylight = 0; daylight < kDaylights; ++daylight) {
      char start[32];
      // Observance d starts on 29 February of 1972+4d at hour 1+d, so d=0 gives 19720229T010000
      // and d=9 gives 20080229T100000. With COUNT=5, d=0 occurs in 1972, 1976, 1980, 1984 and
      // 1988; with COUNT=100000 it runs on for about 100000×400/97, roughly 412,000 years.
      std::snprintf(start, sizeof start, "%04d0229T%02d0000", 1972 + 4 * daylight, 1 + daylight);
      text += std::string("BEGIN:DAYLIGHT\r\nDTSTART:") + start +
              "\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nRRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=29;COUNT=" +
              std::to_string(count) + "\r\nEND:DAYLIGHT\r\n";
    }
    text += "END:VTIMEZONE\r\n";
  }
  // The text holds exactly one event, in zone 0, which the read check at the end requires.
  text += "BEGIN:VEVENT\r\nUID:own-zone-bench@example.org\r\nDTSTAMP:20260101T000000Z\r\n"
          "DTSTART;TZID=" + zoneName(0) + ":20260310T090000\r\nDTEND;TZID=" + zoneName(0) +
          ":20260310T100000\r\nSUMMARY:Bench\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return text;
}

struct ReadFigures {
  double cpuMs = 0;
  std::size_t events = 0;
};

// The text read into event records, as a received text or an imported one is.
ReadFigures readText(const std::string& stage, const std::string& text) {
  calendar::ensureIcalReady(stage);
  ReadFigures figures;
  // before is taken after ensureIcalReady, so unlike the far-zone measures, the read CPU leaves
  // out libical setup.
  const double before = processCpuSeconds();
  std::vector<EventRecord> events;
  calendar::ParseIcalString(text, events, nullptr);
  figures.cpuMs = (processCpuSeconds() - before) * 1e3;
  figures.events = events.size();
  return figures;
}

struct OffsetFigures {
  double firstMs = 0;
  double worstMs = 0;
  double againUs = 0;
  int offset = 0;
};

// The first offset after 2582 asked of each zone of the text, then the same offsets again.
OffsetFigures firstOffsets(const std::string& stage, const std::string& text) {
  calendar::ensureIcalReady(stage);
  const calendar::ComponentPtr root(icalparser_parse_string(text.c_str()));
  const calendar::ZoneScope zones(root.get(), nullptr);
  OffsetFigures figures;
  std::vector<const icaltimezone*> own;
  for (int zone = 0; zone < kZones; ++zone) own.push_back(zones.zoneOf(zoneName(zone)));
  for (std::size_t zone = 0; zone < own.size(); ++zone) {
    const double before = processCpuSeconds();
    // The offsets are summed into figures.offset so that each result is used.
    figures.offset += calendar::utcOffsetAt(own[zone], k2600March - 3600);
    const double ms = (processCpuSeconds() - before) * 1e3;
    // Zone 0 also pays whatever its first query costs the process; worstMs is the largest time
    // over all twenty zones.
    if (zone == 0) figures.firstMs = ms;
    figures.worstMs = std::max(figures.worstMs, ms);
  }
  const double again = bestOf(3, [&] {
    // These queries fall a day after the first ones and cover all twenty zones in one timed pass.
    for (const icaltimezone* zone : own) calendar::utcOffsetAt(zone, k2600March + 86400);
  });
  // again is in ms for twenty offsets; for example, 0.04 ms becomes 40 µs, which divided by 20 is
  // 2 µs an offset.
  figures.againUs = again * 1e3 / kZones;
  return figures;
}

}  // namespace

bool reportOwnZoneTexts(const std::string& stage) {
  std::printf("\na received text of %d own zones of %d DAYLIGHT observances each, FREQ=DAILY;BYMONTH=2;BYMONTHDAY=29, "
              "each measure the first of a fresh process\n",
              kZones, kDaylights);
  const std::string rare = ownZonesText(100000);
  const std::string few = ownZonesText(5);
  ReadFigures rareRead;
  ReadFigures fewRead;
  OffsetFigures rareOffsets;
  OffsetFigures fewOffsets;
  // With && the measures run one after another, and a failed one skips those after it.
  const bool ran = measureInChild(rareRead, [&] { return readText(stage, rare); }) &&
                   measureInChild(fewRead, [&] { return readText(stage, few); }) &&
                   measureInChild(rareOffsets, [&] { return firstOffsets(stage, rare); }) &&
                   measureInChild(fewOffsets, [&] { return firstOffsets(stage, few); });
  if (!ran) {
    std::printf("own zones: a measure failed\n");
    return false;
  }
  std::printf("%-40s read %.1f ms CPU (goal < 1000 ms), %.2fx the COUNT=5 text's %.1f ms, %zu event(s), %.1f KB\n",
              "COUNT=100000", rareRead.cpuMs, rareRead.cpuMs / fewRead.cpuMs, fewRead.cpuMs, rareRead.events,
              static_cast<double>(rare.size()) / 1024);
  std::printf("%-40s first offset in 2600: first zone %.2f ms CPU, worst zone %.2f ms CPU (goal < 50 ms), again %.2f "
              "us an offset\n",
              "COUNT=100000", rareOffsets.firstMs, rareOffsets.worstMs, rareOffsets.againUs);
  std::printf("%-40s first offset in 2600: first zone %.2f ms CPU, worst zone %.2f ms CPU, again %.2f us an offset\n",
              "COUNT=5", fewOffsets.firstMs, fewOffsets.worstMs, fewOffsets.againUs);
  std::fflush(stdout);
  return rareRead.events == 1 && fewRead.events == 1 && rareRead.cpuMs < 1000 && rareOffsets.worstMs < 50;
}

}  // namespace calbench
