#pragma once
// The named JSON functions of the calendar and the three small functions registered after them.
// The calendar only offers them: the RPC layer, which sits above it, enters them into its table.
//
// Each handler reads its arguments strictly (JSON that does not parse, a missing member or one of
// another type throws) and leaves what it throws to the dispatcher. "CancelSendMail" hands its
// session id to the sending side of the mail store.

#include <grpcpp/support/status.h>

#include <vector>

namespace grpc {
class ServerContext;
}
namespace GRPC {
class json_input_parameter;
class json_result;
}  // namespace GRPC

using CalendarJsonHandler = grpc::Status (*)(grpc::ServerContext* context,
                                             const GRPC::json_input_parameter* request,
                                             GRPC::json_result* response);

struct CalendarJsonFunc {
  const char* name;
  CalendarJsonHandler handler;
};

// The nineteen calendar functions, in the order they are registered.
const std::vector<CalendarJsonFunc>& calendarJsonFuncs();

grpc::Status IsAutoRun(grpc::ServerContext* context, const GRPC::json_input_parameter* request,
                       GRPC::json_result* response);
grpc::Status CancelSendMail(grpc::ServerContext* context, const GRPC::json_input_parameter* request,
                            GRPC::json_result* response);
grpc::Status RegisterDeviceChangeNotify(grpc::ServerContext* context,
                                        const GRPC::json_input_parameter* request,
                                        GRPC::json_result* response);
