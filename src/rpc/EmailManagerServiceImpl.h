#pragma once
// The EmailManager service. Its rpcs answer UNIMPLEMENTED until they are built;
// each one that is built overrides the generated handler and runs its body inside RpcExceptionGuard.

#include <mutex>

#include "email_manager.grpc.pb.h"

class EmailManagerServiceImpl : public GRPC::EmailManager::Service {
 protected:
  std::mutex mutex_;
};
