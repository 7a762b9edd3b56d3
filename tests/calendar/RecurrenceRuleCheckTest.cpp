// The judgement of a rule's text: rules libical refuses or reads otherwise than written are refused
// with a fault naming the part; rules at the edges of every range are taken.
#include <gtest/gtest.h>

#include <string>

#include "calendar/RecurrenceRuleCheck.h"
#include "calendar/RuleCheckTable.h"

namespace {

using ruletable::Refused;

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
  }
}

}  // namespace
