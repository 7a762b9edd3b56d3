// Calendar files in the shapes other programs write, imported and listed under three local zones:
// what is listed must not depend on the zone the user is in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"

namespace {

using caltest::kWorkCalendar;

std::int64_t utcSeconds(const char* text) {
  return icaltime_as_timet_with_zone(icaltime_from_string(text), icaltimezone_get_utc_timezone());
}

std::string utcText(std::int64_t seconds) {
  const struct icaltimetype value = calendar::secondsToIcalTime(seconds, nullptr, false);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", value.year, value.month, value.day, value.hour,
                value.minute, value.second);
  return text;
}

// "summary@20260329T013000Z" for a timed occurrence, "summary@20250606" (the local date) for an
// all-day one; sorted.
std::vector<std::string> described(const std::vector<EventRecord>& events, const icaltimezone* zone) {
  std::vector<std::string> lines;
  for (const EventRecord& event : events) {
    lines.push_back(event.Summary + "@" +
                    (event.AllDay ? calendar::localDateDigits(event.DTStart, zone) : utcText(event.DTStart)));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct ReceivedCase {
  const char* name;
  const char* fixture;
  int count;                  // events the import reports
  const char* windowStart;    // UTC
  const char* windowEnd;      // UTC
  std::vector<std::string> expected;
};

const ReceivedCase kCases[] = {
    // A fold inside a UTF-8 character: the character is whole again once the fold is joined.
    {"FoldInsideACharacter", "folded_utf8.ics", 2, "20260301T000000Z", "20260331T000000Z",
     {"植树节后续活动——公司全体员工志愿者植树与环保知识讲座（全天）@20260312",
      "项目季度评审会议：研发部、市场部与质量部共同参加，请提前准备材料@20260310T060000Z"}},
    // Month 13 and hour 99 are no times: those events are left out, the others imported.
    {"UnrealStartsAreLeftOut", "unreal_dtstart.ics", 1, "20250101T000000Z", "20270101T000000Z",
     {"dentist@20250611T080000Z"}},
    // UNTIL as a date includes its own day.
    {"AllDayUntilDateIsInclusive", "allday_until.ics", 1, "20250601T000000Z", "20250731T000000Z",
     {"Gym day@20250606", "Gym day@20250613", "Gym day@20250620", "Gym day@20250627"}},
    // 02:30 in the spring gap is read with the winter offset, 02:30 of the repeated autumn hour is
    // the first (summer) one; weekly series move with Berlin's clock and lose their EXDATE.
    {"BerlinSummerTime", "berlin_dst.ics", 4, "20260301T000000Z", "20261101T000000Z",
     {"autumn night@20261025T003000Z", "monday meeting@20260316T080000Z", "monday meeting@20260323T080000Z",
      "monday meeting@20260330T070000Z", "monday meeting@20260413T070000Z", "spring night@20260329T013000Z",
      "tuesday call@20260317T160000Z", "tuesday call@20260324T160000Z", "tuesday call@20260331T150000Z",
      "tuesday call@20260414T150000Z"}},
};

class ReceivedFile : public ::testing::TestWithParam<std::tuple<const char*, ReceivedCase>> {};

TEST_P(ReceivedFile, IsImportedAndListedAsItsProducerMeantIt) {
  const char* zoneName = std::get<0>(GetParam());
  const ReceivedCase& c = std::get<1>(GetParam());
  caltest::CalendarFolders folders;
  const auto manager = folders.manager(zoneName);
  ASSERT_NE(manager->localTimeZone(), nullptr);
  CalendarRecord target;
  target.ID = kWorkCalendar;
  int count = -1;
  ASSERT_EQ(manager->ImportICalFile(target, caltest::fixturePath(c.fixture), &count), 0);
  EXPECT_EQ(count, c.count);
  const std::vector<EventRecord> listed =
      manager->GetEventList(kWorkCalendar, utcSeconds(c.windowStart), utcSeconds(c.windowEnd));
  EXPECT_EQ(described(listed, manager->localTimeZone()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ReceivedFile,
                         ::testing::Combine(::testing::Values("Asia/Shanghai", "Europe/Berlin", "America/New_York"),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           std::string zone = std::get<0>(info.param);
                           const auto notAlnum = [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); };
                           zone.erase(std::remove_if(zone.begin(), zone.end(), notAlnum), zone.end());
                           return std::string(std::get<1>(info.param).name) + "_" + zone;
                         });

// The texts of a folded file come through whole.
TEST(ReceivedFileTexts, FoldInsideACharacterKeepsEveryText) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Asia/Shanghai");
  std::vector<EventRecord> events;
  manager->ParseIcalString(caltest::fixture("folded_utf8.ics"), events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Description,
            "会议议程：一、上季度目标回顾；二、各部门进展汇报；三、下季度计划讨论；四、其他事项。请各位准时参加。");
  EXPECT_EQ(events[0].Location, "北京市海淀区示例大厦十二层第三会议室");
  EXPECT_NE(events[0].Raw.find("SUMMARY:项目季度评审会议"), std::string::npos) << events[0].Raw;
}

}  // namespace
