// The EmailManager rpcs that maintain the front end's filter rules in the rule store. The store
// serialises changes itself (one lock over its document, file and list), so the handlers take none.

#include "rpc/EmailManagerServiceImpl.h"
#include "rpc/RecordConverters.h"
#include "rpc/RpcExceptionGuard.h"
#include "spamfilter/COperRules.h"

namespace {

// Every failure of the store, whatever its value, is one answer to the front end.
void storeResult(int result, GRPC::EmailResponseResult& response) {
  if (result == 0) {
    response.set_code(0);
    response.set_msg("success");
  } else {
    response.set_code(-1);
    response.set_msg("xxxxxx");
  }
}

grpc::Status capacities(CapacityList (*table)(), GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard([&] {
    CapacitiesToResponse(table(), *response);
    return grpc::Status::OK;
  });
}

}  // namespace

grpc::Status EmailManagerServiceImpl::GetRules(grpc::ServerContext*, const GRPC::NullParam*,
                                               GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard([&] {
    for (const FilterRule& rule : COperRules::getInstance()->getRules()) {
      RuleToFilterRule(rule, *response->add_rule_info());
    }
    storeResult(0, *response);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::AddRule(grpc::ServerContext*, const GRPC::CFilterRule* request,
                                              GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard([&] {
    FilterRule rule;
    FilterRuleToRule(*request, rule);
    storeResult(COperRules::getInstance()->addRule(rule), *response);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::DelRule(grpc::ServerContext*, const GRPC::CFilterRule* request,
                                              GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard([&] {
    storeResult(COperRules::getInstance()->delRule(request->id()), *response);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::SaveRule(grpc::ServerContext*, const GRPC::CFilterRule* request,
                                               GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard([&] {
    FilterRule rule;
    FilterRuleToRule(*request, rule);
    storeResult(COperRules::getInstance()->saveRule(rule), *response);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::SortRule(grpc::ServerContext*, const GRPC::SortPairParam* request,
                                               GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard([&] {
    std::vector<std::pair<std::string, int>> pairs;
    for (const GRPC::SortPair& pair : request->sort_pair()) pairs.emplace_back(pair.id(), pair.sort());
    storeResult(COperRules::getInstance()->sortRule(pairs), *response);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::CondtionCapacity(grpc::ServerContext*, const GRPC::NullParam*,
                                                       GRPC::EmailResponseResult* response) {
  return capacities(&COperRules::condTypeCapacity, response);
}

grpc::Status EmailManagerServiceImpl::ActionCapacity(grpc::ServerContext*, const GRPC::NullParam*,
                                                     GRPC::EmailResponseResult* response) {
  return capacities(&COperRules::actionTypeCapacity, response);
}

grpc::Status EmailManagerServiceImpl::TimingCapacity(grpc::ServerContext*, const GRPC::NullParam*,
                                                     GRPC::EmailResponseResult* response) {
  return capacities(&COperRules::timingCapacity, response);
}

grpc::Status EmailManagerServiceImpl::MatchCapacity(grpc::ServerContext*, const GRPC::NullParam*,
                                                    GRPC::EmailResponseResult* response) {
  return capacities(&COperRules::matchTypeCapacity, response);
}

grpc::Status EmailManagerServiceImpl::MatchFlagCapacity(grpc::ServerContext*, const GRPC::NullParam*,
                                                        GRPC::EmailResponseResult* response) {
  return capacities(&COperRules::matchFlagCapacity, response);
}

grpc::Status EmailManagerServiceImpl::BoolOperCapacity(grpc::ServerContext*, const GRPC::NullParam*,
                                                       GRPC::EmailResponseResult* response) {
  return capacities(&COperRules::boolOpCapacity, response);
}
