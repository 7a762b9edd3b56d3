#pragma once
// The FolderManager service: folder requests, import and export of message files, the folder lock
// and the built-in temporary folder, and the mail list of a folder. Every handler body runs inside
// RpcExceptionGuard.

#include "folder_manager.grpc.pb.h"

class FolderManagerServiceImpl : public GRPC::FolderManager::Service {
 public:
  grpc::Status GetFolderList(grpc::ServerContext* context, const GRPC::NullParam* request,
                             GRPC::FolderList* response) override;
  // Creates (id 0) or renames a folder; answers the saved folder.
  grpc::Status SaveFolder(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                          GRPC::FolderResponseResult* response) override;
  grpc::Status DeleteFolder(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                            GRPC::FolderResponseResult* response) override;
  grpc::Status EmptyFolder(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                           GRPC::FolderResponseResult* response) override;
  grpc::Status ImportEmail(grpc::ServerContext* context, const GRPC::ImportEmailParams* request,
                           GRPC::FolderResponseResult* response) override;
  grpc::Status ExportEmail(grpc::ServerContext* context, const GRPC::ExportEmailParams* request,
                           GRPC::FolderResponseResult* response) override;
  grpc::Status SetAllEmailAttr(grpc::ServerContext* context, const GRPC::SetAllEmailAttrParams* request,
                               GRPC::FolderResponseResult* response) override;
  grpc::Status SetNeedRemindFolder(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                                   GRPC::FolderResponseResult* response) override;
  grpc::Status SyncSetup(grpc::ServerContext* context, const GRPC::FolderList* request,
                         GRPC::FolderResponseResult* response) override;
  grpc::Status SetFolderLock(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                             GRPC::FolderResponseResult* response) override;
  grpc::Status ValidFolderLock(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                               GRPC::FolderResponseResult* response) override;
  grpc::Status GetSysTmpFolder(grpc::ServerContext* context, const GRPC::NullParam* request,
                               GRPC::FolderResponseResult* response) override;
  // ---- the mail list of a folder (FolderMailList.cpp) ----
  grpc::Status GetEmailOfFolder(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                                GRPC::EmailList* response) override;
};
