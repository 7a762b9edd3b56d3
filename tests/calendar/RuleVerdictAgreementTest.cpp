// One place decides whether a rule is refused: every rule of the judge's table finds the same
// verdict in the front end's creation (refused: an error, nothing stored) and in the listing (a
// refused rule is not walked), for series in UTC, in a zone and all day. And the rules of other
// calendar scales list as RFC 7529's examples and libical's own walk list them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/Recurrence.h"
#include "calendar/RecurrenceRuleCheck.h"
#include "calendar/RuleCheckTable.h"

namespace {

using caltest::kWorkCalendar;
constexpr std::int64_t kVerdictMonday = 1767603600;  // 2026-01-05T09:00:00Z

struct Clock {
  const char* zone;  // null: UTC
  bool allDay;
};

bool listingTakes(const std::string& rrule, Clock clock) {
  const icaltimezone* zone = clock.zone != nullptr ? calendar::builtinZone(clock.zone) : nullptr;
  const calendar::RecurrenceResult result = calendar::expandRecurrence(
      rrule, kVerdictMonday, 3600, {zone, clock.allDay}, zone, {kVerdictMonday, kVerdictMonday + 40 * 86400}, {},
      {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent}, [](std::int64_t) {});
  return result.ruleAccepted;
}

std::vector<std::string> tableRules() {
  std::vector<std::string> rules = ruletable::acceptedRules();
  // (An empty rule is no rule: the event does not recur.)
  for (const ruletable::Refused& entry : ruletable::refusedRules()) {
    if (!entry.rule.empty()) rules.push_back(entry.rule);
  }
  return rules;
}

struct ScaleExample {
  const char* rrule;
  const char* start;  // a date: an all-day series in UTC
  std::vector<const char*> dates;  // the first ones, in order
};

std::vector<std::string> listedDates(const ScaleExample& example, std::size_t most) {
  const std::int64_t start = calendar::wallClockSeconds(icaltime_from_string(example.start), nullptr);
  std::vector<std::string> dates;
  const calendar::RecurrenceResult result = calendar::expandRecurrence(
      example.rrule, start, 86400, {nullptr, true}, nullptr, {start, start + 12LL * 366 * 86400}, {},
      {CCalendarMgr::kMaxRecurrenceSteps, most}, [&](std::int64_t occurrence) {
        dates.emplace_back(icaltime_as_ical_string(calendar::secondsToIcalTime(occurrence, nullptr, true)));
      });
  EXPECT_TRUE(result.ruleAccepted) << example.rrule;
  return dates;
}

// Runs before any rule of the Korean scale is listed in this process: ICU shares its caches of years
// between the Chinese and Korean calendars, and a Korean year computed first puts its new moons into
// the Chinese one (see the README).
//
// RFC 7529's examples (section 4), and the finer and weekly rules of other scales the project
// computes itself, whose dates are those of the scale (checked against ICU's calendars by hand).
TEST(RuleVerdictAgreement, OtherScalesListAsRfc7529Says) {
  const ScaleExample examples[] = {
      // Chinese New Year
      {"RSCALE=CHINESE;FREQ=YEARLY", "20130210", {"20130210", "20140131", "20150219", "20160208"}},
      // the 8th of Adar I, moved to the 8th of Adar in years without a leap month
      {"RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=5L;BYMONTHDAY=8;SKIP=FORWARD",
       "20140208",
       {"20140208", "20150227", "20160217", "20170306", "20180223"}},
      // daily and finer rules limited by the scale's month and day: the Chinese first of the month,
      // the Hebrew last day of Adar I and Chinese New Year's day as the scale's first day of the year
      {"RSCALE=CHINESE;FREQ=DAILY;BYMONTHDAY=1", "20261209", {"20261209", "20270108", "20270207", "20270308"}},
      {"RSCALE=HEBREW;FREQ=DAILY;BYMONTH=5L;BYMONTHDAY=-1", "20240101", {"20240310", "20270309", "20300305"}},
      {"RSCALE=CHINESE;FREQ=HOURLY;BYYEARDAY=1", "20130101", {"20130210", "20140131", "20150219", "20160208"}},
      // monthly and yearly rules naming only days: the Chinese first of the month, the Hebrew New
      // Year counted, and the Chinese Lantern Festival
      {"RSCALE=CHINESE;FREQ=MONTHLY;BYMONTHDAY=1", "20261209", {"20261209", "20270108", "20270207", "20270308"}},
      {"RSCALE=HEBREW;FREQ=YEARLY;COUNT=3;BYYEARDAY=1", "20260101", {"20260912", "20271002", "20280921"}},
      {"RSCALE=CHINESE;FREQ=YEARLY;BYMONTH=1;BYMONTHDAY=15", "20260101", {"20260303", "20270221", "20280209"}},
      // a weekly rule of another scale naming no month is the Gregorian rule
      {"RSCALE=HEBREW;FREQ=WEEKLY;COUNT=3;BYDAY=MO", "20261209", {"20261214", "20261221", "20261228"}},
      // INTERVAL counts the scale's months (leap months too) and years from DTSTART's: from the 29th
      // of Kislev 5787, a leap year, the 29th of Adar I, Iyar, Av, then Heshvan and Shevat 5788;
      // and the 29th of Tishri every third year from 5787 (whose Tishri lies before DTSTART)
      {"RSCALE=HEBREW;FREQ=MONTHLY;INTERVAL=3",
       "20261209",
       {"20261209", "20270308", "20270605", "20270901", "20271129", "20280226"}},
      {"RSCALE=HEBREW;FREQ=YEARLY;INTERVAL=3;BYMONTH=1", "20261209", {"20291008", "20321004"}},
      // Elul has 29 days: its 30th moves to the first of Tishri of the next year, or to its own 29th
      {"RSCALE=HEBREW;FREQ=MONTHLY;BYMONTHDAY=30;SKIP=FORWARD", "20270902", {"20270902", "20271002", "20271031"}},
      {"RSCALE=HEBREW;FREQ=MONTHLY;BYMONTHDAY=30;SKIP=BACKWARD", "20270902", {"20270902", "20271001", "20271031"}},
      // the first of the Chinese leap fifth month, or of the sixth month in years without it (4665,
      // 2028, has it; 4668, 2031, has a leap third month instead)
      {"RSCALE=CHINESE;FREQ=YEARLY;BYMONTH=5L;SKIP=FORWARD",
       "20261209",
       {"20270704", "20280623", "20290711", "20300701", "20310719", "20320707"}},
      // the thirteenth Coptic month has six days in a leap year (1743, 1747) and five otherwise
      {"RSCALE=COPTIC;FREQ=YEARLY;BYMONTH=13;BYMONTHDAY=6;SKIP=BACKWARD",
       "20261209",
       {"20270911", "20280910", "20290910", "20300910", "20310911"}},
      {"RSCALE=ETHIOPIC;FREQ=DAILY;BYMONTH=13",
       "20270101",
       {"20270906", "20270907", "20270908", "20270909", "20270910", "20270911", "20280906"}},
  };
  caltest::useStagedZoneData();
  for (const ScaleExample& example : examples) {
    SCOPED_TRACE(example.rrule);
    std::vector<std::string> expected(example.dates.begin(), example.dates.end());
    EXPECT_EQ(listedDates(example, expected.size()), expected);
  }
}

TEST(RuleVerdictAgreement, CreationAndListingFindTheJudgesVerdict) {
  caltest::useStagedZoneData();
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Asia/Shanghai");
  int n = 0;
  for (const std::string& rule : tableRules()) {
    SCOPED_TRACE(rule);
    const bool accepted = calendar::checkRecurrenceRule(rule).accepted;
    EventRecord event;
    event.Uid = "agreement-" + std::to_string(n++) + "@test";
    event.Summary = "series";
    event.CalendarId = kWorkCalendar;
    event.RRule = rule;
    event.DTStart = kVerdictMonday;
    event.DTEnd = kVerdictMonday + 3600;
    EXPECT_EQ(manager->CreateVEvent(event) == 0, accepted);
    std::vector<EventRecord> stored;
    EXPECT_EQ(manager->store().GetEventByUID(event.Uid, "", stored), 0);
    EXPECT_EQ(stored.size(), accepted ? 1u : 0u);
    for (const Clock clock : {Clock{nullptr, false}, Clock{"Asia/Shanghai", false}, Clock{"Europe/Berlin", true}}) {
      EXPECT_EQ(listingTakes(rule, clock), accepted) << (clock.zone != nullptr ? clock.zone : "UTC")
                                                     << (clock.allDay ? " all day" : "");
    }
  }
}

}  // namespace
