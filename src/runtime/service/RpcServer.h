#pragma once
// The RPC server: the body of the server thread. Kept free of gRPC headers on purpose.

#include <string>

namespace grpc {
class Service;
}

// Creates the eight services, registers the named JSON functions, serves plaintext on the address
// and blocks until the server ends: 0 then, -1 when the server cannot be built (bad address, busy
// port).
int RunServer(const std::string& address);

// A service that a test build serves after the system's own; must outlive the server.
void addRpcServiceForTesting(grpc::Service* service);
