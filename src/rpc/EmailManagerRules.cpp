// The EmailManager rpcs that maintain the front end's filter rules in the rule store. The store
// serialises changes itself (one lock over its document, file and list), so the handlers take none.

#include "rpc/EmailManagerServiceImpl.h"
#include "rpc/RecordConverters.h"
#include "rpc/RpcExceptionGuard.h"
#include "spamfilter/COperRules.h"

namespace {

// Every failure of the store, whatever its value, is one answer to the front end.
void storeResult(int result, GRPC::EmailResponseResult& response) {
  // Maps the store's integer result onto the reply. A result of 0 becomes code 0 with "success".
  // Any other value, for example 3 or -7, becomes code -1 with one fixed text, so the store's
  // specific cause is not passed on.
  if (result == 0) {
    response.set_code(0);
    response.set_msg("success");
  } else {
    response.set_code(-1);
    response.set_msg("xxxxxx");
  }
}

// Shared body of the six capacity rpcs. It calls the given COperRules table function inside
// RpcExceptionGuard, and CapacitiesToResponse fills the reply from the list that function returns;
// the lambda itself always returns OK.
grpc::Status capacities(const grpc::ServerContextBase* context, CapacityList (*table)(), GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    CapacitiesToResponse(table(), *response);
    return grpc::Status::OK;
  });
}

}  // namespace

grpc::Status EmailManagerServiceImpl::GetRules(grpc::ServerContext* context, const GRPC::NullParam*,
                                               GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // Each stored rule is converted in the order getRules yields it and appended as one rule_info
    // entry; an empty store gives a reply with no entries.
    for (const FilterRule& rule : COperRules::getInstance()->getRules()) {
      RuleToFilterRule(rule, *response->add_rule_info());
    }
    // Reading has no store result to report here, so the reply is marked success once the loop
    // finishes.
    storeResult(0, *response);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::AddRule(grpc::ServerContext* context, const GRPC::CFilterRule* request,
                                              GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    FilterRule rule;
    // The request is converted into a fresh FilterRule first, so addRule sees only what
    // FilterRuleToRule copied from the message.
    FilterRuleToRule(*request, rule);
    storeResult(COperRules::getInstance()->addRule(rule), *response);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::DelRule(grpc::ServerContext* context, const GRPC::CFilterRule* request,
                                              GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // Only the request's id is used; the rest of the rule message is ignored.
    storeResult(COperRules::getInstance()->delRule(request->id()), *response);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::SaveRule(grpc::ServerContext* context, const GRPC::CFilterRule* request,
                                               GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    FilterRule rule;
    // The conversion is the same as in AddRule, but the whole rule is handed to saveRule instead
    // of addRule.
    FilterRuleToRule(*request, rule);
    storeResult(COperRules::getInstance()->saveRule(rule), *response);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::SortRule(grpc::ServerContext* context, const GRPC::SortPairParam* request,
                                               GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    std::vector<std::pair<std::string, int>> pairs;
    // Each SortPair becomes an (id, sort) pair in request order. For example, {"r1",2},{"r2",1}
    // reach sortRule as [(r1,2),(r2,1)], with no reordering here.
    for (const GRPC::SortPair& pair : request->sort_pair()) pairs.emplace_back(pair.id(), pair.sort());
    storeResult(COperRules::getInstance()->sortRule(pairs), *response);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::CondtionCapacity(grpc::ServerContext* context, const GRPC::NullParam*,
                                                       GRPC::EmailResponseResult* response) {
  // The six capacity rpcs differ only in which COperRules table they pass to capacities.
  return capacities(context, &COperRules::condTypeCapacity, response);
}

grpc::Status EmailManagerServiceImpl::ActionCapacity(grpc::ServerContext* context, const GRPC::NullParam*,
                                                     GRPC::EmailResponseResult* response) {
  return capacities(context, &COperRules::actionTypeCapacity, response);
}

grpc::Status EmailManagerServiceImpl::TimingCapacity(grpc::ServerContext* context, const GRPC::NullParam*,
                                                     GRPC::EmailResponseResult* response) {
  return capacities(context, &COperRules::timingCapacity, response);
}

grpc::Status EmailManagerServiceImpl::MatchCapacity(grpc::ServerContext* context, const GRPC::NullParam*,
                                                    GRPC::EmailResponseResult* response) {
  return capacities(context, &COperRules::matchTypeCapacity, response);
}

grpc::Status EmailManagerServiceImpl::MatchFlagCapacity(grpc::ServerContext* context, const GRPC::NullParam*,
                                                        GRPC::EmailResponseResult* response) {
  return capacities(context, &COperRules::matchFlagCapacity, response);
}

grpc::Status EmailManagerServiceImpl::BoolOperCapacity(grpc::ServerContext* context, const GRPC::NullParam*,
                                                       GRPC::EmailResponseResult* response) {
  return capacities(context, &COperRules::boolOpCapacity, response);
}
