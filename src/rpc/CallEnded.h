#pragma once
// Long handlers (a list of attachments, mails or contacts written to files) ask between two items
// whether anybody still waits for the answer: once the client cancelled the call or its deadline
// passed, they stop, keeping what they finished, instead of writing on for nobody.

#include <grpcpp/server_context.h>

namespace rpc_call {

// True once the call was cancelled or its deadline has passed.
bool ended(const grpc::ServerContext& context);

// The status a handler that stopped for that answers (nobody reads it).
grpc::Status endedStatus();

}  // namespace rpc_call
