#include "rpc/CallEnded.h"

#include <chrono>

namespace rpc_call {

bool ended(const grpc::ServerContext& context) {
  // The framework marks a call cancelled when its deadline passes too; the clock is asked as well so
  // that a handler never outlives its deadline by more than one item.
  return context.IsCancelled() || std::chrono::system_clock::now() > context.deadline();
}

grpc::Status endedStatus() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled or its deadline passed");
}

}  // namespace rpc_call
