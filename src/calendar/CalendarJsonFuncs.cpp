#include "calendar/CalendarJsonFuncs.h"

namespace {

// The place of a function whose handler is not built yet.
grpc::Status notBuilt(grpc::ServerContext*, const GRPC::json_input_parameter*, GRPC::json_result*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
}

}  // namespace

const std::vector<CalendarJsonFunc>& calendarJsonFuncs() {
  // In registration order.
  static const std::vector<CalendarJsonFunc> funcs = {
      {"GetEventList", &notBuilt},
      {"GetCalendarList", &notBuilt},
      {"CreateCalendar", &notBuilt},
      {"ModifyCalendar", &notBuilt},
      {"DeleteCalendar", &notBuilt},
      {"CreateVEvent", &notBuilt},
      {"CreateVEventByICalString", &notBuilt},
      {"ModifyVEvent", &notBuilt},
      {"DeleteVEvent", &notBuilt},
      {"ModifyRRuleVEvent", &notBuilt},
      {"DeleteRRuleVEvent", &notBuilt},
      {"ConvertIcalStringToJson", &notBuilt},
      {"ConvertIcalAttachmentToJson", &notBuilt},
      {"DeleteAlerts", &notBuilt},
      {"RemindLateAlert", &notBuilt},
      {"GetEventStatus", &notBuilt},
      {"ImportPublishCal", &notBuilt},
      {"ExportPublishCal", &notBuilt},
      {"ImportICalFile", &notBuilt},
  };
  return funcs;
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
