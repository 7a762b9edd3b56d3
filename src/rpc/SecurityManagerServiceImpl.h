#pragma once
// The PrivateKeyManager service. Its rpcs answer UNIMPLEMENTED until they are built;
// each one that is built overrides the generated handler and runs its body inside RpcExceptionGuard.

#include "private_key_manager.grpc.pb.h"

class SecurityManagerServiceImpl : public GRPC::PrivateKeyManager::Service {};
