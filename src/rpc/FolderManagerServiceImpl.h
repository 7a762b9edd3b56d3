#pragma once
// The FolderManager service. Its rpcs answer UNIMPLEMENTED until they are built;
// each one that is built overrides the generated handler and runs its body inside RpcExceptionGuard.

#include "folder_manager.grpc.pb.h"

class FolderManagerServiceImpl : public GRPC::FolderManager::Service {
 public:
  // ---- the mail list of a folder (FolderMailList.cpp) ----
  grpc::Status GetEmailOfFolder(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                                GRPC::EmailList* response) override;
};
