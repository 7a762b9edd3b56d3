#pragma once
// The SystemManager service. Its rpcs answer UNIMPLEMENTED until they are built;
// each one that is built overrides the generated handler and runs its body inside RpcExceptionGuard.

#include "runtime/PthreadLock.h"
#include "system_manager.grpc.pb.h"

class SystemManagerServiceImpl : public GRPC::SystemManager::Service {
 protected:
  PthreadLock lock_;
};
