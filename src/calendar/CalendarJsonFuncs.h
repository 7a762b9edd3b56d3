#pragma once
// The named JSON functions of the calendar and the three small functions registered after them.
// Until their handlers are built, each answers UNIMPLEMENTED.

#include <grpcpp/support/status.h>

namespace grpc {
class ServerContext;
}
namespace GRPC {
class json_input_parameter;
class json_result;
}  // namespace GRPC
class json_interface_impl;

// Registers the nineteen calendar functions, in their fixed order; results are ignored.
void RegisterCalendarJsonFuncs(json_interface_impl* jsonInterface);

grpc::Status IsAutoRun(grpc::ServerContext* context, const GRPC::json_input_parameter* request,
                       GRPC::json_result* response);
grpc::Status CancelSendMail(grpc::ServerContext* context, const GRPC::json_input_parameter* request,
                            GRPC::json_result* response);
grpc::Status RegisterDeviceChangeNotify(grpc::ServerContext* context,
                                        const GRPC::json_input_parameter* request,
                                        GRPC::json_result* response);
