#include "rpc/RecordConverters.h"

// ---- filter rules ----

void FilterRuleToRule(const GRPC::CFilterRule& message, FilterRule& rule) {
  rule.id = message.id();
  rule.index = message.index();
  rule.name = message.name();
  rule.enabled = message.enabled() != 0;
  rule.bool_op = message.bool_op();
  rule.timing = message.timing();
  for (const GRPC::CFilterCond& cond : message.cond_info()) {
    FilterCond condition;
    condition.cond_type = cond.cond_type();
    condition.match_type = cond.match_type();
    condition.match_flag = cond.match_flag();
    condition.name = cond.name();
    condition.value = cond.value();
    rule.conditions.push_back(std::move(condition));
  }
  for (const GRPC::CFilterAction& act : message.action_info()) {
    FilterAction action;
    action.action_type = act.action_type();
    action.action_value = act.action_value();
    rule.actions.push_back(std::move(action));
  }
}

void RuleToFilterRule(const FilterRule& rule, GRPC::CFilterRule& message) {
  message.set_id(rule.id);
  message.set_index(rule.index);
  message.set_name(rule.name);
  message.set_enabled(rule.enabled ? 1 : 0);
  message.set_bool_op(rule.bool_op);
  message.set_timing(rule.timing);
  for (const FilterCond& condition : rule.conditions) {
    GRPC::CFilterCond* cond = message.add_cond_info();
    cond->set_cond_type(condition.cond_type);
    cond->set_match_flag(condition.match_flag);
    cond->set_match_type(condition.match_type);
    cond->set_name(condition.name);
    cond->set_value(condition.value);
  }
  for (const FilterAction& action : rule.actions) {
    GRPC::CFilterAction* act = message.add_action_info();
    act->set_action_type(action.action_type);
    act->set_action_value(action.action_value);
  }
}

void CapacitiesToResponse(CapacityList capacities, GRPC::EmailResponseResult& response) {
  for (auto& [id, description] : capacities) {
    GRPC::Capacity* capacity = response.add_capacity_info();
    capacity->set_id(id);
    capacity->set_desc(std::move(description));
  }
}
