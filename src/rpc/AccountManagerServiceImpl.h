#pragma once
// The AccountManager service. Its rpcs answer UNIMPLEMENTED until they are built;
// each one that is built overrides the generated handler and runs its body inside RpcExceptionGuard.

#include "account_manager.grpc.pb.h"

class AccountManagerServiceImpl : public GRPC::AccountManager::Service {};
