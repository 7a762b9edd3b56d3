/*
 * Tests the name-to-handler table behind the JSON dispatcher. Registration keeps the first handler
 * for a name and refuses later ones with -1, and lookup is exact and case-sensitive. The calendar
 * offers nineteen functions in a fixed order, which RegisterJsonFuncs adds along with three
 * others. CallJsonFunc passes a found handler's gRPC status through, while an unknown name or a
 * thrown exception ends as status OK, code -1 and empty json.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "calendar/CalendarJsonFuncs.h"

#include "rpc/JsonFuncRegistration.h"
#include "rpc/json_interface_impl.h"

namespace {

// The two handlers return different statuses, so a dispatch shows which one ran.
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

TEST(JsonInterface, CalendarRegistersItsNineteenFunctionsInOrder) {
  const char* names[] = {"GetEventList", "GetCalendarList", "CreateCalendar", "ModifyCalendar",
                         "DeleteCalendar", "CreateVEvent", "CreateVEventByICalString",
                         "ModifyVEvent", "DeleteVEvent", "ModifyRRuleVEvent", "DeleteRRuleVEvent",
                         "ConvertIcalStringToJson", "ConvertIcalAttachmentToJson", "DeleteAlerts",
                         "RemindLateAlert", "GetEventStatus", "ImportPublishCal",
                         "ExportPublishCal", "ImportICalFile"};
  // The order of the list is checked, not just its contents.
  const std::vector<CalendarJsonFunc>& offered = calendarJsonFuncs();
  ASSERT_EQ(offered.size(), 19u);
  for (std::size_t i = 0; i < offered.size(); ++i) EXPECT_STREQ(offered[i].name, names[i]);

  json_interface_impl table;
  RegisterJsonFuncs(&table);
  for (const char* name : names) {
    EXPECT_NE(table.findJsonFunc(name), nullptr) << name;
    EXPECT_EQ(table.RegisterJsonFunc(name, &first), -1) << name << ": taken names stay taken";
  }
  // Names RegisterJsonFuncs adds outside the calendar's list.
  for (const char* name : {"IsAutoRun", "CancelSendMail", "RegisterDeviceChangeNotify"}) {
    EXPECT_NE(table.findJsonFunc(name), nullptr) << name;
  }
}

// Fills the response before throwing. A code of -1 and empty json after dispatch therefore prove
// the dispatcher resets what a failed handler wrote.
grpc::Status throwing(grpc::ServerContext*, const GRPC::json_input_parameter*, GRPC::json_result* response) {
  response->set_code(0);
  response->set_json("[]");
  throw std::runtime_error("handler failed");
}

TEST(JsonInterface, DispatchAnswersOkAndMinusOneForUnknownNamesAndThrowingHandlers) {
  json_interface_impl table;
  table.RegisterJsonFunc("Ok", &first);
  table.RegisterJsonFunc("Cancelled", &second);
  table.RegisterJsonFunc("Throws", &throwing);
  struct Case {
    const char* name;
    grpc::StatusCode status;
    int code;
  } cases[] = {
      {"Ok", grpc::StatusCode::OK, 0},
      {"Cancelled", grpc::StatusCode::CANCELLED, 0},
      {"ok", grpc::StatusCode::OK, -1},  // another case is another name: not found
      {"Missing", grpc::StatusCode::OK, -1},
      {"Throws", grpc::StatusCode::OK, -1},  // what the handler filled before it threw is dropped
  };
  for (const Case& c : cases) {
    GRPC::json_input_parameter request;
    request.set_func_name(c.name);
    // 5000 bytes that are not JSON: "Ok" still answers 0, so the dispatcher hands the parameter
    // over without parsing it.
    request.set_json_param(std::string(5000, 'x'));
    GRPC::json_result response;
    EXPECT_EQ(table.CallJsonFunc(nullptr, &request, &response).error_code(), c.status) << c.name;
    // "Cancelled" sets no code, so its 0 is the response's default.
    EXPECT_EQ(response.code(), c.code) << c.name;
    EXPECT_TRUE(response.json().empty()) << c.name;
  }
}

}  // namespace
