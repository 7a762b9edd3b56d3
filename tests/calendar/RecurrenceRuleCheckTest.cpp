// The judgement of a rule's text: rules libical refuses or reads otherwise than written are refused
// with a fault naming the part; rules at the edges of every range are taken.
#include <gtest/gtest.h>

#include <libical/ical.h>

#include <cstdint>
#include <string>
#include <vector>

#include "calendar/Recurrence.h"
#include "calendar/RecurrenceRuleCheck.h"

namespace {

std::string repeated(const std::string& first, int from, int to) {
  std::string text = first;
  for (int i = from; i <= to; ++i) text += (i == from ? "" : ",") + std::to_string(i);
  return text;
}

// The occurrences of a rule from 2024-02-29T09:00:00Z over six years.
std::vector<std::int64_t> occurrences(const std::string& rule) {
  constexpr std::int64_t kStart = 1709197200;
  std::vector<std::int64_t> starts;
  calendar::expandRecurrence(rule, kStart, 0, {nullptr, false}, nullptr, {kStart, kStart + 6 * 366 * 86400LL}, {},
                             {100000, 20000}, [&](std::int64_t start) { starts.push_back(start); });
  return starts;
}

// A received rule the judge takes is stored as libical writes it: that writing is taken too and
// lists the same occurrences.
void expectLibicalsWritingIsTheSameRule(const std::string& rule) {
  icalerror_clear_errno();
  struct icalrecurrencetype read = icalrecurrencetype_from_string(rule.c_str());
  icalerror_clear_errno();
  char* written = icalrecurrencetype_as_string_r(&read);
  ASSERT_NE(written, nullptr) << rule;
  const std::string libicalText = written;
  icalmemory_free_buffer(written);
  if (read.rscale != nullptr) icalmemory_free_buffer(read.rscale);
  const calendar::RuleVerdict verdict = calendar::checkRecurrenceRule(libicalText);
  EXPECT_TRUE(verdict.accepted) << rule << " written " << libicalText << ": " << verdict.fault;
  EXPECT_EQ(occurrences(libicalText), occurrences(rule)) << rule << " written " << libicalText;
}

struct Refused {
  std::string rule;
  std::string named;  // the fault names this
};

TEST(RecurrenceRuleCheck, RefusesRulesLibicalRefusesOrReadsOtherwise) {
  const Refused table[] = {
      // libical refuses these
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=0", "BYSETPOS"},
      {"FREQ=YEARLY;BYMONTH=13", "BYMONTH"},
      {"BYDAY=MO;INTERVAL=2", "FREQ is missing"},
      {"", "empty"},
      {"FREQ=FORTNIGHTLY", "FREQ"},
      {"FREQ=DAILY;COUNT=0", "COUNT"},
      {"FREQ=DAILY;COUNT=-3", "COUNT"},
      {"FREQ=DAILY;INTERVAL=0", "INTERVAL"},
      {"FREQ=DAILY;COUNT=2;UNTIL=20261231T000000Z", "COUNT and UNTIL"},
      {"FREQ=DAILY;X-NAME=1", "X-NAME"},
      {"FREQ=DAILY;BYFOO=1", "BYFOO"},
      {"FREQ=DAILY;WKST=XX", "WKST"},
      {"FREQ=DAILY;COUNT", "COUNT"},
      {"FREQ=DAILY ;COUNT=2", "FREQ"},
      {"FREQ=DAILY;UNTIL=2026123", "UNTIL"},
      {"FREQ=DAILY;UNTIL=20261231T0000Z", "UNTIL"},
      {"FREQ=DAILY;BYWEEKNO=1", "BYWEEKNO"},
      {"FREQ=MONTHLY;BYYEARDAY=1", "BYYEARDAY"},
      {"FREQ=WEEKLY;BYMONTHDAY=1", "BYMONTHDAY"},
      {"FREQ=DAILY;SKIP=FORWARD", "SKIP"},
      {"FREQ=YEARLY;BYMONTH=5L", "BYMONTH"},
      // libical reads these otherwise than written
      {"FREQ=WEEKLY;BYDAY=0MO", "BYDAY"},
      {"FREQ=WEEKLY;BYDAY=-0MO", "BYDAY"},
      {"FREQ=WEEKLY;BYDAY=256MO", "BYDAY"},
      {"FREQ=MONTHLY;BYDAY=255SU", "BYDAY"},
      {"FREQ=MONTHLY;BYDAY=54MO", "BYDAY"},
      {"FREQ=MONTHLY;BYDAY=-MO", "BYDAY"},
      {"FREQ=DAILY;UNTIL=20261301T000000Z", "UNTIL"},
      {"FREQ=DAILY;UNTIL=00000101T000000Z", "UNTIL"},
      {"FREQ=DAILY;UNTIL=20260231T000000Z", "UNTIL"},
      {"FREQ=DAILY;UNTIL=20250229", "UNTIL"},
      {"FREQ=DAILY;UNTIL=20261231T240000Z", "UNTIL"},
      {"FREQ=DAILY;UNTIL=20261231T235960Z", "UNTIL"},
      {"FREQ=DAILY;UNTIL=20261231t000000z", "UNTIL"},
      {"FREQ=SECONDLY;INTERVAL=86400", "INTERVAL"},
      {"FREQ=DAILY;INTERVAL=65537", "INTERVAL"},
      {"FREQ=MINUTELY;INTERVAL=43200", "INTERVAL"},
      {"FREQ=DAILY;INTERVAL=32768", "INTERVAL"},
      {"FREQ=DAILY;INTERVAL=+2", "INTERVAL"},
      {"FREQ=DAILY;COUNT=3x", "COUNT"},
      {"FREQ=DAILY;COUNT=2147483648", "COUNT"},
      {"FREQ=DAILY;COUNT=99999999999999999999", "COUNT"},
      {"FREQ=DAILY;FREQ=WEEKLY", "FREQ"},
      {"FREQ=DAILY;BYHOUR=1,2,3;BYHOUR=5", "BYHOUR"},
      {"FREQ=DAILY;COUNT=2;COUNT=3", "COUNT"},
      {"FREQ=DAILY;BYHOUR=", "BYHOUR"},
      {"FREQ=DAILY;BYHOUR=1,,2", "BYHOUR"},
      {"FREQ=DAILY;BYHOUR=1,", "BYHOUR"},
      {"FREQ=DAILY;BYHOUR=+5", "BYHOUR"},
      {"FREQ=DAILY;BYHOUR= 5", "BYHOUR"},
      {"FREQ=DAILY;BYHOUR=5x", "BYHOUR"},
      {"FREQ=DAILY;;COUNT=2", "empty part"},
      {"FREQ=DAILY;COUNT=2;;", "empty part"},
      {"FREQ=DAILY;=2", "no name"},
      {"FREQ=DAILY;WKST=", "WKST"},
      {"FREQ=DAILY;UNTIL=", "UNTIL"},
      // values outside RFC 5545's ranges
      {"FREQ=MINUTELY;BYSECOND=61", "BYSECOND"},
      {"FREQ=MINUTELY;BYSECOND=-1", "BYSECOND"},
      {"FREQ=HOURLY;BYMINUTE=60", "BYMINUTE"},
      {"FREQ=DAILY;BYHOUR=24", "BYHOUR"},
      {"FREQ=MONTHLY;BYMONTHDAY=0", "BYMONTHDAY"},
      {"FREQ=MONTHLY;BYMONTHDAY=32", "BYMONTHDAY"},
      {"FREQ=MONTHLY;BYMONTHDAY=-32", "BYMONTHDAY"},
      {"FREQ=YEARLY;BYYEARDAY=0", "BYYEARDAY"},
      {"FREQ=YEARLY;BYYEARDAY=367", "BYYEARDAY"},
      {"FREQ=YEARLY;BYYEARDAY=-367", "BYYEARDAY"},
      {"FREQ=YEARLY;BYWEEKNO=0", "BYWEEKNO"},
      {"FREQ=YEARLY;BYWEEKNO=54", "BYWEEKNO"},
      {"FREQ=YEARLY;BYWEEKNO=-54", "BYWEEKNO"},
      {"FREQ=YEARLY;BYMONTH=0", "BYMONTH"},
      {"FREQ=YEARLY;BYMONTH=-1", "BYMONTH"},
      {"FREQ=YEARLY;BYMONTH=1;BYSETPOS=367", "BYSETPOS"},
      {"FREQ=YEARLY;BYMONTH=1;BYSETPOS=-367", "BYSETPOS"},
      // longer lists than libical holds (duplicates are allowed, so a list can get there)
      {"FREQ=MONTHLY;BYMONTHDAY=" + repeated("", 1, 31) + ",-1", "BYMONTHDAY"},
      {"FREQ=DAILY;BYHOUR=" + repeated("", 0, 23) + ",0", "BYHOUR"},
      {"FREQ=YEARLY;BYMONTH=" + repeated("", 1, 12) + ",1,2", "BYMONTH"},
  };
  for (const Refused& entry : table) {
    const calendar::RuleVerdict verdict = calendar::checkRecurrenceRule(entry.rule);
    EXPECT_FALSE(verdict.accepted) << entry.rule;
    EXPECT_NE(verdict.fault.find(entry.named), std::string::npos)
        << entry.rule << ": fault \"" << verdict.fault << "\" does not name " << entry.named;
  }
}

TEST(RecurrenceRuleCheck, TakesRulesAtTheEdgesOfEveryRange) {
  const std::string accepted[] = {
      "FREQ=DAILY",
      "freq=daily;count=3",
      "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO;",  // a final ";" is common
      "FREQ=DAILY;INTERVAL=32767",
      "FREQ=DAILY;COUNT=2147483647",
      "FREQ=DAILY;COUNT=1",
      "FREQ=YEARLY;BYMONTH=1;BYSETPOS=-366",
      "FREQ=YEARLY;BYMONTH=1;BYSETPOS=366",
      "FREQ=MONTHLY;BYMONTHDAY=-31",
      "FREQ=MONTHLY;BYMONTHDAY=31,+1",
      "FREQ=MINUTELY;BYSECOND=60",
      "FREQ=MINUTELY;BYSECOND=0",
      "FREQ=HOURLY;BYMINUTE=59",
      "FREQ=DAILY;BYHOUR=0,23",
      "FREQ=DAILY;BYHOUR=09,17",
      "FREQ=YEARLY;BYYEARDAY=366,-366,1,-1",
      "FREQ=YEARLY;BYWEEKNO=53,-53,1,-1",
      "FREQ=YEARLY;BYMONTH=12,1",
      "FREQ=YEARLY;BYDAY=53MO,-53SU,+1TU",
      "FREQ=MONTHLY;BYDAY=5MO,-5FR",
      "FREQ=WEEKLY;BYDAY=MO, FR",  // as some mailers write it
      "FREQ=MONTHLY;BYDAY=2 TH",
      "FREQ=WEEKLY;BYDAY=1MO",  // lists nothing (RFC 5545 numbers days of months and years), as libical reads it
      "FREQ=WEEKLY;BYDAY=su,mo;WKST=su",
      "FREQ=DAILY;UNTIL=20261231",
      "FREQ=DAILY;UNTIL=20240229T235959Z",
      "FREQ=DAILY;UNTIL=20261231T000000",
      "FREQ=DAILY;UNTIL=00010101T000000Z",
      "FREQ=DAILY;UNTIL=99991231T235959Z",
      "FREQ=MONTHLY;BYMONTHDAY=31;BYMONTH=2",  // names no date, read as written
      "FREQ=YEARLY;INTERVAL=4;BYMONTH=2;BYMONTHDAY=29",
      "FREQ=DAILY;BYHOUR=" + repeated("", 0, 23),
      "FREQ=MONTHLY;BYMONTHDAY=" + repeated("", 1, 31),
      "FREQ=YEARLY;BYYEARDAY=" + repeated("", 1, 366),
      "FREQ=MINUTELY;BYSECOND=" + repeated("", 0, 60),
      "FREQ=HOURLY;BYMINUTE=" + repeated("", 0, 59),
      "FREQ=YEARLY;BYWEEKNO=" + repeated("", 1, 53),
      "FREQ=MONTHLY;BYSETPOS=" + repeated("", 1, 31) + ";BYMONTHDAY=" + repeated("", 1, 31),
      "FREQ=DAILY;BYHOUR=9,9",
      "RSCALE=GREGORIAN;FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;SKIP=FORWARD",
      "FREQ=YEARLY;BYMONTH=5L;RSCALE=GREGORIAN",
  };
  for (const std::string& rule : accepted) {
    const calendar::RuleVerdict verdict = calendar::checkRecurrenceRule(rule);
    EXPECT_TRUE(verdict.accepted) << rule << ": " << verdict.fault;
    EXPECT_TRUE(verdict.fault.empty()) << rule;
    expectLibicalsWritingIsTheSameRule(rule);
  }
}

}  // namespace
