#pragma once
// The LabelManager service: the tags that mails can carry, kept by the store's TagManager. Every
// handler body runs inside RpcExceptionGuard.

#include "label_manager.grpc.pb.h"

class LabelManagerServiceImpl : public GRPC::LabelManager::Service {
 public:
  // The store's result is not reported: the front end reads the list back.
  grpc::Status AddLabel(grpc::ServerContext* context, const GRPC::LabelInfo* request,
                        GRPC::ResponseResult* response) override;
  grpc::Status UpdateLabel(grpc::ServerContext* context, const GRPC::LabelInfo* request,
                           GRPC::ResponseResult* response) override;
  grpc::Status DeleteLabel(grpc::ServerContext* context, const GRPC::LabelInfo* request,
                           GRPC::ResponseResult* response) override;
  // One `label_info` per tag, in the list's order; code 0, "success".
  grpc::Status GetLabelList(grpc::ServerContext* context, const GRPC::NullParam* request,
                            GRPC::ResponseResult* response) override;
};
