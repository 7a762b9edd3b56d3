#pragma once
// Every RPC handler body runs inside RpcExceptionGuard, so that no exception leaves the RPC layer:
// an escaping exception is recorded in "logs/GrpcException.log" of the user data directory and the
// client gets UNKNOWN.
//
//   grpc::Status Login(grpc::ServerContext* context, const GRPC::AccountInfo* request,
//                      GRPC::AccountResponseResult* response) override {
//     return RpcExceptionGuard([&] { return doLogin(context, request, response); });
//   }

#include <grpcpp/support/status.h>

#include <utility>

namespace rpc_guard {

// Below the user data directory, beside the service's log.
constexpr const char* kExceptionLog = "logs/GrpcException.log";
constexpr const char* kUnexpectedError = "Unexpected error in RPC handling";

// Appends one dated line to the exception log of the user data directory; nothing when the file
// cannot be opened. Never throws.
void appendExceptionLine() noexcept;

}  // namespace rpc_guard

template <class Handler>
grpc::Status RpcExceptionGuard(Handler&& handler) {
  try {
    return std::forward<Handler>(handler)();
  } catch (...) {
    rpc_guard::appendExceptionLine();
    return grpc::Status(grpc::StatusCode::UNKNOWN, rpc_guard::kUnexpectedError);
  }
}
