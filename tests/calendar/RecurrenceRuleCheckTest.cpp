// The judgement of a rule's text: rules libical refuses or reads otherwise than written are refused
// with a fault naming the part; rules at the edges of every range are taken, and so is libical's
// writing of each, which lists the same occurrences.
#include <gtest/gtest.h>

#include <libical/ical.h>

#include <cstdint>
#include <string>
#include <vector>

#include "calendar/Recurrence.h"
#include "calendar/RecurrenceRuleCheck.h"
#include "calendar/RuleCheckTable.h"

namespace {

using ruletable::Refused;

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

TEST(RecurrenceRuleCheck, RefusesRulesLibicalRefusesOrReadsOtherwise) {
  for (const Refused& entry : ruletable::refusedRules()) {
    const calendar::RuleVerdict verdict = calendar::checkRecurrenceRule(entry.rule);
    EXPECT_FALSE(verdict.accepted) << entry.rule;
    EXPECT_NE(verdict.fault.find(entry.named), std::string::npos)
        << entry.rule << ": fault \"" << verdict.fault << "\" does not name " << entry.named;
  }
}

TEST(RecurrenceRuleCheck, TakesRulesAtTheEdgesOfEveryRange) {
  for (const std::string& rule : ruletable::acceptedRules()) {
    const calendar::RuleVerdict verdict = calendar::checkRecurrenceRule(rule);
    EXPECT_TRUE(verdict.accepted) << rule << ": " << verdict.fault;
    EXPECT_TRUE(verdict.fault.empty()) << rule;
    expectLibicalsWritingIsTheSameRule(rule);
  }
}

}  // namespace
