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

// gRPC's own lines (a bad frame of a peer, a failed bind) may quote what a peer sent: they go to
// standard error one line each, as the service's own lines do (platform/OneLine.h), in gRPC's
// shape "grpc E file:line] message". RunServer installs it before it makes the server.
void tellGrpcLogOnStandardError();

// A service that a test build serves after the system's own; must outlive the server.
void addRpcServiceForTesting(grpc::Service* service);
