/*
 * Checks the converters between the gRPC filter-rule and capacity messages and the store's
 * records. Every rule field maps both ways. Any nonzero enabled becomes true and returns as 1.
 * RuleToFilterRule appends to lists its target already holds. Capacities keep their list order
 * with code 0 and no message.
 */
#include <gtest/gtest.h>

#include "rpc/RecordConverters.h"

TEST(FilterRuleConvertersTest, RuleFieldsBothWaysAndEnabledAsOneOrZero) {
  GRPC::CFilterRule message;
  message.set_id("r1");
  message.set_index(4);
  message.set_name("Bills");
  // 2, not 1, so the test shows that any nonzero value reads as enabled.
  message.set_enabled(2);
  message.set_bool_op(1);
  message.set_timing(3);
  GRPC::CFilterCond* cond = message.add_cond_info();
  cond->set_cond_type(2);
  cond->set_match_type(0);
  cond->set_match_flag(1);
  cond->set_name("subject");
  cond->set_value("账单");
  message.add_cond_info()->set_name("from");
  GRPC::CFilterAction* action = message.add_action_info();
  action->set_action_type(1);
  action->set_action_value("INBOX/Bills");

  FilterRule rule;
  FilterRuleToRule(message, rule);
  EXPECT_EQ(rule.id, "r1");
  EXPECT_EQ(rule.index, 4);
  EXPECT_EQ(rule.name, "Bills");
  EXPECT_TRUE(rule.enabled);
  EXPECT_EQ(rule.bool_op, 1);
  EXPECT_EQ(rule.timing, 3);
  ASSERT_EQ(rule.conditions.size(), 2u);
  EXPECT_EQ(rule.conditions[0].cond_type, 2);
  EXPECT_EQ(rule.conditions[0].match_flag, 1);
  EXPECT_EQ(rule.conditions[0].value, "账单");
  EXPECT_EQ(rule.conditions[1].name, "from");
  ASSERT_EQ(rule.actions.size(), 1u);
  EXPECT_EQ(rule.actions[0].action_value, "INBOX/Bills");

  GRPC::CFilterRule back;
  RuleToFilterRule(rule, back);
  // Compared byte for byte, so a field the converters drop, or a list they reorder, fails here.
  // Only enabled differs: 2 went in, 1 comes back.
  GRPC::CFilterRule expected = message;
  expected.set_enabled(1);
  EXPECT_EQ(back.SerializeAsString(), expected.SerializeAsString());

  message.set_enabled(0);
  FilterRule disabled;
  FilterRuleToRule(message, disabled);
  EXPECT_FALSE(disabled.enabled);
  RuleToFilterRule(disabled, back);  // appends to a message that already has lists
  // back held two conditions from the first round trip, and the second adds two more.
  EXPECT_EQ(back.cond_info_size(), 4);
}

TEST(FilterRuleConvertersTest, CapacitiesInListOrder) {
  GRPC::EmailResponseResult response;
  // An empty description survives as empty, and ids such as 7 are kept as given.
  CapacitiesToResponse({{0, "FLT_OR"}, {1, ""}, {7, "x"}}, response);
  ASSERT_EQ(response.capacity_info_size(), 3);
  EXPECT_EQ(response.capacity_info(1).id(), 1);
  EXPECT_EQ(response.capacity_info(1).desc(), "");
  EXPECT_EQ(response.capacity_info(2).id(), 7);
  EXPECT_EQ(response.code(), 0);
  EXPECT_EQ(response.msg(), "");
}
