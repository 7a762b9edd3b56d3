#pragma once
// The one body of the handlers that answer status OK and leave their response empty.

#include <grpcpp/support/status.h>

inline grpc::Status ReturnOkStatus() { return grpc::Status::OK; }
