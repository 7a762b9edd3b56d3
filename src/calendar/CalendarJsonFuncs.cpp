#include "calendar/CalendarJsonFuncs.h"

#include "rpc/json_interface_impl.h"

namespace {

// In registration order.
constexpr const char* kCalendarFuncs[] = {
    "GetEventList",
    "GetCalendarList",
    "CreateCalendar",
    "ModifyCalendar",
    "DeleteCalendar",
    "CreateVEvent",
    "CreateVEventByICalString",
    "ModifyVEvent",
    "DeleteVEvent",
    "ModifyRRuleVEvent",
    "DeleteRRuleVEvent",
    "ConvertIcalStringToJson",
    "ConvertIcalAttachmentToJson",
    "DeleteAlerts",
    "RemindLateAlert",
    "GetEventStatus",
    "ImportPublishCal",
    "ExportPublishCal",
    "ImportICalFile",
};

// The place of a function whose handler is not built yet.
grpc::Status notBuilt(grpc::ServerContext*, const GRPC::json_input_parameter*, GRPC::json_result*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
}

}  // namespace

void RegisterCalendarJsonFuncs(json_interface_impl* jsonInterface) {
  for (const char* name : kCalendarFuncs) jsonInterface->RegisterJsonFunc(name, &notBuilt);
}

grpc::Status IsAutoRun(grpc::ServerContext* context, const GRPC::json_input_parameter* request,
                       GRPC::json_result* response) {
  return notBuilt(context, request, response);
}

grpc::Status CancelSendMail(grpc::ServerContext* context, const GRPC::json_input_parameter* request,
                            GRPC::json_result* response) {
  return notBuilt(context, request, response);
}

grpc::Status RegisterDeviceChangeNotify(grpc::ServerContext* context,
                                        const GRPC::json_input_parameter* request,
                                        GRPC::json_result* response) {
  return notBuilt(context, request, response);
}
