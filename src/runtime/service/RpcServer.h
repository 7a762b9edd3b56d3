#pragma once
// The RPC server: the body of the server thread. Kept free of gRPC headers on purpose.

#include <string>

namespace grpc {
class Service;
}

// Creates the eight services, registers the named JSON functions, serves plaintext on the address
// (to processes of this service's own user only) and blocks until the server ends: 0 then, -1 when
// the server cannot be built (bad address, busy port).
int RunServer(const std::string& address);

// The most handler threads the server may run: the text of the environment variable
// "PLIMO_RPC_MAX_THREADS", never below kMinRpcThreads (each open server stream holds a thread for its
// whole life); kDefaultRpcThreads when the variable is unset or not a number.
constexpr int kMinRpcThreads = 256;
constexpr int kDefaultRpcThreads = 512;
int rpcMaxThreads(const char* setting);

// A service that a test build serves after the system's own; must outlive the server.
void addRpcServiceForTesting(grpc::Service* service);
