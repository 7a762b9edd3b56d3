/*
 * Times recurrence listings for dates after 2582, each case in a child process so that its first
 * listing is measured cold. farListings builds the cases, measureInThisProcess produces one case's
 * figures, and reportFarZoneListings prints them and checks each against its goal.
 * measureInThisProcess records the first listing's process CPU, including libical setup and the
 * zone lookup. It then takes repeated listings and the raw floor through bestOf.
 * reportFarScaleListings follows the same child-process pattern for counted monthly rules in other
 * calendar scales, and records only the first listing's CPU and its count.
 */
#include "FarZoneBench.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CalendarBenchSupport.h"
#include "calendar/CCalendarMgr.h"
#include "calendar/IcalSupport.h"
#include "calendar/Recurrence.h"

namespace calbench {

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t k2000 = 946684800;        // 2000-01-01T00:00:00Z
constexpr std::int64_t k2590July = 19581004800;  // 2590-07-01T00:00:00Z
constexpr std::int64_t k2583July = 19360080000;  // 2583-07-01T00:00:00Z
constexpr std::int64_t k9999End = 253402300799;  // 9999-12-31T23:59:59Z

struct FarListing {
  std::string name;
  const char* zone;
  const char* rrule;
  std::int64_t windowStart;
  std::int64_t windowEnd;
  double goalMs;
};

std::vector<FarListing> farListings() {
  std::vector<FarListing> listings;
  // Four zones with two daily windows each make eight rows; the two yearly shapes below bring the
  // total to ten.
  for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "America/Santiago"}) {
    listings.push_back({std::string("DAILY from 2000, two days of July 2583, ") + zone, zone, "FREQ=DAILY",
                        k2583July, k2583July + 2 * kDay, 250});
    listings.push_back({std::string("DAILY from 2000, two days of July 2590, ") + zone, zone, "FREQ=DAILY",
                        k2590July, k2590July + 2 * kDay, 250});
  }
  listings.push_back({"YEARLY from 2000 listed to 9999, Europe/Berlin", "Europe/Berlin", "FREQ=YEARLY", k2000,
                      k9999End, 2000});
  // BYMONTH=1,7 makes each year yield two occurrences, one in January and one in July, on
  // DTSTART's day.
  listings.push_back({"YEARLY from 2000 listed to 9999, Australia/Lord_Howe", "Australia/Lord_Howe",
                      "FREQ=YEARLY;BYMONTH=1,7", k2000, k9999End, 2000});
  return listings;
}

// Returns how many occurrences calendar::expandRecurrence hands to the callback for the shape's
// rule and window, with the zone passed in both zone positions.
std::size_t listing(const FarListing& shape, const icaltimezone* zone, std::int64_t dtStart) {
  std::size_t listed = 0;
  calendar::expandRecurrence(shape.rrule, dtStart, 3600, {zone, false}, zone, {shape.windowStart, shape.windowEnd},
                             {}, {CCalendarMgr::kMaxRecurrenceSteps, 100000},
                             [&listed](std::int64_t) { ++listed; });
  return listed;
}

// libical's iterator from the window's start (DTSTART's time of day) to its end, read as UTC.
std::size_t rawFloor(const FarListing& shape, std::int64_t dtStart) {
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  // Puts the window start's UTC midnight together with dtStart's time of day; for Berlin, dtStart
  // falls at 08:00Z, so the iterator starts at 08:00Z on the window's first day.
  const std::int64_t first = shape.windowStart - shape.windowStart % kDay + dtStart % kDay;
  icalrecur_iterator* iterator = icalrecur_iterator_new(icalrecurrencetype_from_string(shape.rrule),
                                                        calendar::secondsToIcalTime(first, utc, false));
  std::size_t occurrences = 0;
  for (struct icaltimetype next = icalrecur_iterator_next(iterator); !icaltime_is_null_time(next);
       next = icalrecur_iterator_next(iterator)) {
    // The first occurrence past windowEnd ends the count, so the loop relies on the iterator
    // returning occurrences in ascending order.
    if (calendar::wallClockSeconds(next, utc) > shape.windowEnd) break;
    ++occurrences;
  }
  icalrecur_iterator_free(iterator);
  return occurrences;
}

struct FarFigures {
  double firstCpuMs = 0;
  double againMs = 0;
  double floorMs = 0;
  std::size_t listed = 0;
};

FarFigures measureInThisProcess(const std::string& stage, const FarListing& shape) {
  FarFigures figures;
  const double before = processCpuSeconds();
  calendar::ensureIcalReady(stage);
  const icaltimezone* zone = calendar::builtinZone(shape.zone);
  // With an unknown zone the figures stay zero, and listed == 0 then fails the goal check in the
  // report.
  if (zone == nullptr) return figures;
  // Subtracting the zone's offset at 2000-01-01 makes DTSTART fall at 09:00 local time; for
  // Berlin's +3600 that is 08:00Z.
  const std::int64_t dtStart = k2000 + 9 * 3600 - calendar::utcOffsetAt(zone, k2000);
  figures.listed = listing(shape, zone, dtStart);
  // before is taken ahead of ensureIcalReady, so the first-listing CPU also includes libical setup
  // and the zone lookup.
  figures.firstCpuMs = (processCpuSeconds() - before) * 1e3;
  figures.againMs = bestOf(3, [&] { listing(shape, zone, dtStart); });
  figures.floorMs = bestOf(3, [&] { rawFloor(shape, dtStart); });
  return figures;
}

}  // namespace

bool reportFarZoneListings(const std::string& stage) {
  std::printf("\nlistings after 2582 (libical's last year), each the first of a fresh process\n");
  bool met = true;
  for (const FarListing& shape : farListings()) {
    FarFigures f;
    // A child that fails is printed as failed, makes the overall result false, and the loop moves
    // on to the next shape.
    if (!measureInChild(f, [&] { return measureInThisProcess(stage, shape); })) {
      std::printf("%-56s failed\n", shape.name.c_str());
      met = false;
      continue;
    }
    std::printf("%-56s first %.1f ms CPU (goal < %.0f ms), again %.2f ms, %zu occurrences, %.2fx the raw floor "
                "(%.2f ms)\n",
                shape.name.c_str(), f.firstCpuMs, shape.goalMs, f.againMs, f.listed, f.againMs / f.floorMs,
                f.floorMs);
    std::fflush(stdout);
    // Only listed and firstCpuMs decide the result; the repeated time and the floor ratio are
    // printed and not checked.
    met = met && f.listed != 0 && f.firstCpuMs < shape.goalMs;
  }
  return met;
}

namespace {

struct ScaleFigures {
  double firstCpuMs = 0;
  std::size_t listed = 0;
};

}  // namespace

bool reportFarScaleListings(const std::string& stage) {
  constexpr std::int64_t kYearOneNine = -62135596800 + 9 * 3600;  // 0001-01-01T09:00:00Z
  constexpr std::int64_t k9990July = 253102406400;                // 9990-07-01T00:00:00Z
  std::printf("\ncounted monthly rules of other scales from the year 1 listed over July 9990, each the first of a "
              "fresh process\n");
  bool met = true;
  for (const char* scale : {"CHINESE", "DANGI", "ISLAMIC-UMALQURA"}) {
    // The rule gives two occurrences a month; roughly 10,000 years × 12 months × 2 is about
    // 240,000 occurrences, well below COUNT=1000000, so the count does not end the rule before
    // July 9990.
    const std::string rule = std::string("RSCALE=") + scale + ";FREQ=MONTHLY;COUNT=1000000;BYDAY=1MO,-1FR";
    const auto list = [&rule]() {
      std::size_t listed = 0;
      calendar::expandRecurrence(rule, kYearOneNine, 3600, {nullptr, false}, nullptr,
                                 {k9990July, k9990July + 31 * kDay}, {}, {CCalendarMgr::kMaxRecurrenceSteps, 100000},
                                 [&listed](std::int64_t) { ++listed; });
      return listed;
    };
    ScaleFigures f;
    const bool ran = measureInChild(f, [&] {
      ScaleFigures measured;
      const double before = processCpuSeconds();
      calendar::ensureIcalReady(stage);
      measured.listed = list();
      measured.firstCpuMs = (processCpuSeconds() - before) * 1e3;
      return measured;
    });
    if (!ran) {
      std::printf("%-72s failed\n", rule.c_str());
      met = false;
      continue;
    }
    std::printf("%-72s first %.0f ms CPU, %zu occurrences\n", rule.c_str(), f.firstCpuMs, f.listed);
    std::fflush(stdout);
    // The scale rows have no CPU goal; a row fails only when the child fails or lists nothing.
    met = met && f.listed != 0;
  }
  return met;
}

}  // namespace calbench
