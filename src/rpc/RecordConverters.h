#pragma once
// Field-by-field copies between the RPC messages and the records of main.db. Plain copies: no
// checks, no look-ups; a field a converter does not name keeps the target's default.

#include <vector>

#include "email_manager.pb.h"
#include "spamfilter/COperRules.h"

// ---- filter rules ----
// Any non-zero `enabled` is an enabled rule.
void FilterRuleToRule(const GRPC::CFilterRule& message, FilterRule& rule);
// `enabled` as 1 or 0.
void RuleToFilterRule(const FilterRule& rule, GRPC::CFilterRule& message);
void CapacitiesToResponse(CapacityList capacities, GRPC::EmailResponseResult& response);
