#include <gtest/gtest.h>

#include "rpc/JsonFuncRegistration.h"
#include "rpc/json_interface_impl.h"

namespace {

grpc::Status first(grpc::ServerContext*, const GRPC::json_input_parameter*, GRPC::json_result*) {
  return grpc::Status::OK;
}
grpc::Status second(grpc::ServerContext*, const GRPC::json_input_parameter*, GRPC::json_result*) {
  return grpc::Status::CANCELLED;
}

TEST(JsonInterface, FirstRegistrationOfANameWins) {
  json_interface_impl table;
  EXPECT_EQ(table.RegisterJsonFunc("Fn", &first), 0);
  EXPECT_EQ(table.RegisterJsonFunc("Fn", &second), -1);
  EXPECT_EQ(table.findJsonFunc("Fn"), &first);
  EXPECT_EQ(table.RegisterJsonFunc("fn", &second), 0);  // names are case-sensitive
  EXPECT_EQ(table.findJsonFunc("fn"), &second);
  EXPECT_EQ(table.findJsonFunc("FN"), nullptr);
}

TEST(JsonInterface, CalendarRegistersItsNineteenFunctions) {
  json_interface_impl table;
  RegisterCalendarJsonFuncs(&table);
  const char* names[] = {"GetEventList", "GetCalendarList", "CreateCalendar", "ModifyCalendar",
                         "DeleteCalendar", "CreateVEvent", "CreateVEventByICalString",
                         "ModifyVEvent", "DeleteVEvent", "ModifyRRuleVEvent", "DeleteRRuleVEvent",
                         "ConvertIcalStringToJson", "ConvertIcalAttachmentToJson", "DeleteAlerts",
                         "RemindLateAlert", "GetEventStatus", "ImportPublishCal",
                         "ExportPublishCal", "ImportICalFile"};
  GRPC::json_input_parameter request;
  GRPC::json_result response;
  for (const char* name : names) {
    const JsonFuncHandler handler = table.findJsonFunc(name);
    ASSERT_NE(handler, nullptr) << name;
    // Not built yet: the function answers UNIMPLEMENTED and leaves the response empty.
    EXPECT_EQ(handler(nullptr, &request, &response).error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(response.ByteSizeLong(), 0u);
    // Taken names stay taken.
    EXPECT_EQ(table.RegisterJsonFunc(name, &first), -1) << name;
  }
  EXPECT_EQ(table.findJsonFunc("IsAutoRun"), nullptr);
}

}  // namespace
