#pragma once
// Every RPC handler body runs inside RpcExceptionGuard. It first makes sure that the caller is a
// process of this service's own user: the service serves plaintext on loopback, where any local
// user could connect, and its calls hand out passwords and mail and write files wherever the caller
// names. A call from anyone else is answered PERMISSION_DENIED, logged, and nothing of it runs.
// Then no exception leaves the RPC layer: an escaping exception is recorded in
// "logs/GrpcException.log" of the user data directory and the client gets UNKNOWN.
//
//   grpc::Status Login(grpc::ServerContext* context, const GRPC::AccountInfo* request,
//                      GRPC::AccountResponseResult* response) override {
//     return RpcExceptionGuard(context, [&] { return doLogin(context, request, response); });
//   }

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <string>
#include <utility>

namespace platform {
struct LoopbackListenAddress;
}

namespace rpc_guard {

// Below the user data directory, beside the service's log.
constexpr const char* kExceptionLog = "logs/GrpcException.log";
constexpr const char* kUnexpectedError = "Unexpected error in RPC handling";
constexpr const char* kNotServiceUser = "the caller is not a process of this service's user";

// Appends one dated line to the exception log of the user data directory; nothing when the file
// cannot be opened. Never throws.
void appendExceptionLine() noexcept;

// The address the server listens on, which the callers' sockets are connected to. Until it is set
// every call is refused.
void setServedAddress(const platform::LoopbackListenAddress& address);

// Whether the caller at `peer` (as ServerContext::peer() names it: "fd:N" for a connection the
// acceptor handed to the server) owns the socket at the other end of descriptor N, a connection to
// the served address, under this process's effective uid. Looked up anew on every call; a refusal
// is logged with the reason (rate limited). Any other peer is refused.
bool callerIsServiceUser(const std::string& peer);

}  // namespace rpc_guard

template <class Handler>
grpc::Status RpcExceptionGuard(const grpc::ServerContextBase* context, Handler&& handler) {
  try {
    // Without a context the handler is called from inside this process, never over a connection.
    if (context != nullptr && !rpc_guard::callerIsServiceUser(context->peer())) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, rpc_guard::kNotServiceUser);
    }
    return std::forward<Handler>(handler)();
  } catch (...) {
    rpc_guard::appendExceptionLine();
    return grpc::Status(grpc::StatusCode::UNKNOWN, rpc_guard::kUnexpectedError);
  }
}
