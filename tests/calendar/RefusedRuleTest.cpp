// Rules libical refuses or reads otherwise than written: the front end's creation and changes
// answer an error and store nothing; received and imported events keep their rule as written and
// list no occurrence, with a WARN line naming the rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "runtime/Logger.h"

namespace {

using caltest::kWorkCalendar;
constexpr std::int64_t kMonday = 1767603600;  // 2026-01-05T09:00:00Z
constexpr std::int64_t kWeek = 7 * 86400;

// Each refused for another reason: libical refuses the first three, and reads the others as
// another rule (every Monday, an UNTIL in 2027, no UNTIL at all, an INTERVAL of 20864).
const char* const kRefused[] = {
    "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=0",  "FREQ=YEARLY;BYMONTH=13",           "BYDAY=MO;INTERVAL=2",
    "FREQ=WEEKLY;BYDAY=0MO",             "FREQ=DAILY;UNTIL=20261301T000000Z", "FREQ=DAILY;UNTIL=00000101T000000Z",
    "FREQ=SECONDLY;INTERVAL=86400",
};

EventRecord seriesEvent(const std::string& uid, const std::string& rrule) {
  EventRecord event;
  event.Uid = uid;
  event.Summary = "series";
  event.CalendarId = kWorkCalendar;
  event.RRule = rrule;
  event.DTStart = kMonday;
  event.DTEnd = kMonday + 3600;
  return event;
}

std::string logText() {
  Logger::getInstance()->flush();
  return testsupport::logText();
}

// Whether a line of the log holds every one of `parts`.
bool logged(const std::string& log, const std::vector<std::string>& parts) {
  std::size_t lineStart = 0;
  while (lineStart < log.size()) {
    std::size_t lineEnd = log.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = log.size();
    const std::string line = log.substr(lineStart, lineEnd - lineStart);
    const auto holds = [&](const std::string& part) { return line.find(part) != std::string::npos; };
    if (std::all_of(parts.begin(), parts.end(), holds)) return true;
    lineStart = lineEnd + 1;
  }
  return false;
}

std::vector<EventRecord> storedOf(CCalendarMgr& manager, const std::string& uid) {
  std::vector<EventRecord> events;
  EXPECT_EQ(manager.store().GetEventByUID(uid, "", events), 0);
  return events;
}

std::vector<std::int64_t> listedStarts(CCalendarMgr& manager, const std::string& uid) {
  std::vector<std::int64_t> starts;
  for (const EventRecord& event : manager.GetEventList(0, kMonday - kWeek, kMonday + 5 * kWeek)) {
    if (event.Uid == uid) starts.push_back(event.DTStart);
  }
  return starts;
}

TEST(RefusedRule, CreateAndChangesAnswerAnErrorAndStoreNothing) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Asia/Shanghai");
  EventRecord weekly = seriesEvent("weekly@test", "FREQ=WEEKLY");
  ASSERT_EQ(manager->CreateVEvent(weekly), 0);
  const std::vector<std::int64_t> weeklyStarts = listedStarts(*manager, "weekly@test");
  ASSERT_EQ(weeklyStarts.size(), 6u);
  int n = 0;
  for (const char* rule : kRefused) {
    SCOPED_TRACE(rule);
    const std::string uid = "refused-" + std::to_string(n++) + "@test";
    EventRecord created = seriesEvent(uid, rule);
    EXPECT_NE(manager->CreateVEvent(created), 0);
    EXPECT_EQ(created.Id, 0);
    EXPECT_TRUE(storedOf(*manager, uid).empty());
    EXPECT_TRUE(logged(logText(), {"ERROR", "CreateVEvent", uid, rule, "refused"}));

    EventRecord changed = weekly;
    changed.RRule = rule;
    changed.Summary = "changed";
    EXPECT_NE(manager->ModifyVEvent(changed, true), 0);
    const std::vector<EventRecord> stored = storedOf(*manager, "weekly@test");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().RRule, "FREQ=WEEKLY");
    EXPECT_EQ(stored.front().Summary, "series");
    EXPECT_EQ(stored.front().Sequence, weekly.Sequence);
    EXPECT_TRUE(logged(logText(), {"ERROR", "ModifyVEvent", "weekly@test", rule, "refused"}));

    // One occurrence made a series of its own: neither the new event nor the exclusion is stored.
    EventRecord split = seriesEvent(uid, rule);
    split.DTStart = kMonday + kWeek + 7200;
    split.DTEnd = split.DTStart + 3600;
    EXPECT_NE(manager->ModifyRRuleVEvent(split, weekly.Id, kMonday + kWeek), 0);
    EXPECT_TRUE(storedOf(*manager, uid).empty());
    EXPECT_EQ(storedOf(*manager, "weekly@test").front().ExDate, "");
    EXPECT_EQ(listedStarts(*manager, "weekly@test"), weeklyStarts);
  }
}

// A stored event whose rule is refused (received so) can still be changed as long as the change
// keeps its rule, and dates can be left out of it.
TEST(RefusedRule, AStoredRuleMayBeKeptByAChange) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Asia/Shanghai");
  EventRecord received = seriesEvent("received@test", "FREQ=WEEKLY;BYDAY=0MO");
  ASSERT_EQ(manager->store().CreateVEvent(received), 0);
  received.Summary = "renamed";
  EXPECT_EQ(manager->ModifyVEvent(received, true), 0);
  EXPECT_EQ(manager->AddExDate(received, kMonday + kWeek), 0);
  const std::vector<EventRecord> stored = storedOf(*manager, "received@test");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front().Summary, "renamed");
  EXPECT_EQ(stored.front().RRule, "FREQ=WEEKLY;BYDAY=0MO");
  EXPECT_FALSE(stored.front().ExDate.empty());
  EXPECT_TRUE(listedStarts(*manager, "received@test").empty());
}

std::string calendarText(const std::vector<std::string>& rules, const std::string& uidPrefix) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Mail//Calendar//EN\r\nMETHOD:PUBLISH\r\n";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    text += "BEGIN:VEVENT\r\nUID:" + uidPrefix + std::to_string(i) +
            "@mail.example.com\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:received\r\n"
            "DTSTART:20260105T090000Z\r\nDTEND:20260105T100000Z\r\nRRULE:" +
            rules[i] + "\r\nEND:VEVENT\r\n";
  }
  return text + "END:VCALENDAR\r\n";
}

// Received rules are kept as written; a refused one lists nothing, not even at DTSTART, and is
// named by a WARN line; the other events of the file are listed as before.
TEST(RefusedRule, ReceivedEventsAreKeptAndListNoOccurrence) {
  std::vector<std::string> rules(std::begin(kRefused), std::end(kRefused));
  rules.emplace_back("FREQ=WEEKLY;COUNT=3");
  for (const char* path : {"import", "published"}) {
    SCOPED_TRACE(path);
    const std::string text = calendarText(rules, std::string(path) + "-");
    caltest::CalendarFolders folders;
    const auto manager = folders.manager("Asia/Shanghai");
    if (std::string(path) == "import") {
      int count = 0;
      ASSERT_EQ(manager->CreateVEventByICalString(kWorkCalendar, text, &count), 0);
      EXPECT_EQ(count, static_cast<int>(rules.size()));
    } else {
      ASSERT_EQ(manager->ImportPublishCal("Sender <sender@mail.example.com>", "email", "7", text), 0);
    }
    const std::string log = logText();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const std::string uid = std::string(path) + "-" + std::to_string(i) + "@mail.example.com";
      SCOPED_TRACE(rules[i]);
      const std::vector<EventRecord> stored = storedOf(*manager, uid);
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored.front().RRule, rules[i]);
      const bool good = i + 1 == rules.size();
      const std::vector<std::int64_t> expected =
          good ? std::vector<std::int64_t>{kMonday, kMonday + kWeek, kMonday + 2 * kWeek} : std::vector<std::int64_t>();
      EXPECT_EQ(listedStarts(*manager, uid), expected);
      EXPECT_EQ(logged(log, {"WARN", uid, "rule " + rules[i], "no occurrence"}), !good);
    }
  }
}

// Lines of the log holding every one of `parts`.
std::size_t loggedLines(const std::string& log, const std::vector<std::string>& parts) {
  std::size_t count = 0;
  std::size_t lineStart = 0;
  while (lineStart < log.size()) {
    std::size_t lineEnd = log.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = log.size();
    if (logged(log.substr(lineStart, lineEnd - lineStart), parts)) ++count;
    lineStart = lineEnd + 1;
  }
  return count;
}

// A stored row whose rule libical takes but that is refused here is named by one WARN a run, however
// often it is listed; a rule libical rejects was never listed and stays silent.
TEST(RefusedRule, AStoredRuleLibicalTakesIsReportedOnceARun) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Asia/Shanghai");
  const struct {
    const char* rule;
    bool libicalTakes;
  } kStored[] = {
      {"FREQ=WEEKLY;BYDAY=0MO", true},
      {"FREQ=SECONDLY;INTERVAL=86400", true},
      {"FREQ=DAILY;UNTIL=20261301T000000Z", true},
      {"FREQ=YEARLY;BYMONTH=13", false},
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=0", false},
      // libical would search the Chinese calendar for minutes to make an iterator of it
      {"RSCALE=CHINESE;FREQ=MONTHLY;BYDAY=53MO", true},
  };
  int n = 0;
  std::vector<EventRecord> rows;
  for (const auto& stored : kStored) {
    EventRecord row = seriesEvent("stored-" + std::to_string(n++) + "@test", stored.rule);
    ASSERT_EQ(manager->store().CreateVEvent(row), 0);
    rows.push_back(row);
  }
  for (int listing = 0; listing < 3; ++listing) listedStarts(*manager, rows.front().Uid);
  const std::string log = logText();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kStored[i].rule);
    EXPECT_EQ(loggedLines(log, {"WARN", rows[i].Uid, std::string("stored rule ") + kStored[i].rule, "refused"}),
              kStored[i].libicalTakes ? 1u : 0u);
  }
}

// A refused rule named by a WARN line when it was received or imported is not named again when it is
// listed in the same run, however often; a later run names it once, at its first listing. Rules
// libical takes (a Gregorian one and one of another scale), so the listing would name them too.
// Each receipt is named: a published calendar received twice changes the stored events.
TEST(RefusedRule, AReceivedRefusedRuleIsNamedOnceARun) {
  const std::vector<std::string> rules = {"FREQ=WEEKLY;BYDAY=0MO", "RSCALE=CHINESE;FREQ=YEARLY;BYWEEKNO=20"};
  const struct {
    const char* path;
    std::size_t receipts;
  } kPaths[] = {{"import", 1}, {"published", 1}, {"published-twice", 2}, {"mailed", 1}};
  for (const auto& path : kPaths) {
    SCOPED_TRACE(path.path);
    const std::string how = path.path;
    const std::string prefix = "once-" + how + "-";
    const std::string text = calendarText(rules, prefix);
    caltest::CalendarFolders folders;
    auto manager = folders.manager("Asia/Shanghai");
    if (how == "import") {
      ASSERT_EQ(manager->CreateVEventByICalString(kWorkCalendar, text), 0);
    } else if (how == "mailed") {
      std::vector<EventRecord> parsed;
      manager->ParseIcalString(text, parsed);
      ASSERT_EQ(parsed.size(), rules.size());
      for (const EventRecord& event : parsed) {
        nlohmann::json sent = event;
        sent["Method"] = "METHOD:REQUEST";
        ASSERT_EQ(manager->SaveMailEvent("sender@mail.example.com", sent), 0);
      }
    } else {
      for (std::size_t mail = 0; mail < path.receipts; ++mail) {
        ASSERT_EQ(manager->ImportPublishCal("Sender <sender@mail.example.com>", "email", std::to_string(7 + mail), text),
                  0);
      }
    }
    const auto warnings = [&](std::size_t i) {
      return loggedLines(logText(), {"WARN", prefix + std::to_string(i) + "@", rules[i], "refused"});
    };
    for (std::size_t run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      if (run == 1) {
        manager.reset();
        manager = folders.manager("Asia/Shanghai");
      }
      for (int listing = 0; listing < 2; ++listing) {
        for (std::size_t i = 0; i < rules.size(); ++i) {
          EXPECT_TRUE(listedStarts(*manager, prefix + std::to_string(i) + "@mail.example.com").empty());
        }
      }
      for (std::size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(rules[i]);
        EXPECT_EQ(warnings(i), path.receipts + run);
      }
    }
  }
}

// A received rule the judge takes is stored as libical writes it, the same text the JSON of the file
// shows; a refused one stays as written.
TEST(RefusedRule, AReceivedRuleIsStoredAsLibicalWritesIt) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Asia/Shanghai");
  const std::vector<std::string> rules = {"freq=weekly;byday=mo", "FREQ=WEEKLY;BYDAY=MO,FR;COUNT=4",
                                          "FREQ=WEEKLY;BYDAY=0MO"};
  const std::string libicalWritings[] = {"FREQ=WEEKLY;BYDAY=MO", "FREQ=WEEKLY;COUNT=4;BYDAY=MO,FR",
                                         "FREQ=WEEKLY;BYDAY=0MO"};
  const std::string text = calendarText(rules, "written-");
  int count = 0;
  ASSERT_EQ(manager->CreateVEventByICalString(kWorkCalendar, text, &count), 0);
  std::vector<EventRecord> parsed;
  manager->ParseIcalString(text, parsed);
  ASSERT_EQ(parsed.size(), rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(rules[i]);
    const std::vector<EventRecord> stored = storedOf(*manager, "written-" + std::to_string(i) + "@mail.example.com");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().RRule, libicalWritings[i]);
    EXPECT_EQ(parsed[i].RRule, libicalWritings[i]);
  }
}

}  // namespace
