#pragma once
// The one body of the handlers that answer status OK and leave their response empty, and the
// message of every answer that did what was asked.

#include <grpcpp/support/status.h>

inline grpc::Status ReturnOkStatus() { return grpc::Status::OK; }

constexpr const char* kSuccess = "success";
