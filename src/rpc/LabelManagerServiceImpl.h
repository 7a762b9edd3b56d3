#pragma once
// The LabelManager service. Its rpcs answer UNIMPLEMENTED until they are built;
// each one that is built overrides the generated handler and runs its body inside RpcExceptionGuard.

#include "label_manager.grpc.pb.h"

class LabelManagerServiceImpl : public GRPC::LabelManager::Service {};
