/*
 * Serves tag requests by calling the TagManager singleton inside RpcExceptionGuard with the call's
 * context. Add, update and delete leave the response untouched and return OK; listing fills it
 * from the manager's tags.
 */
#include "rpc/LabelManagerServiceImpl.h"

#include "rpc/LabelConverters.h"
#include "rpc/RpcExceptionGuard.h"
#include "store/TagManager.h"

grpc::Status LabelManagerServiceImpl::AddLabel(grpc::ServerContext* context, const GRPC::LabelInfo* request,
                                               GRPC::ResponseResult*) {
  return RpcExceptionGuard(context, [&] {
    // A new tag gets only name and colour; any id in the request is not passed on.
    TagManager::getInstance()->addTag(request->label_name(), request->color());
    return grpc::Status::OK;
  });
}

grpc::Status LabelManagerServiceImpl::UpdateLabel(grpc::ServerContext* context, const GRPC::LabelInfo* request,
                                                  GRPC::ResponseResult*) {
  return RpcExceptionGuard(context, [&] {
    // The tag to change is chosen by the request's id, then given the request's name and colour.
    TagManager::getInstance()->updateTag(request->id(), request->label_name(), request->color());
    return grpc::Status::OK;
  });
}

grpc::Status LabelManagerServiceImpl::DeleteLabel(grpc::ServerContext* context, const GRPC::LabelInfo* request,
                                                  GRPC::ResponseResult*) {
  return RpcExceptionGuard(context, [&] {
    // Only the id is read; name and colour in the request are ignored.
    TagManager::getInstance()->deleteTag(request->id());
    return grpc::Status::OK;
  });
}

grpc::Status LabelManagerServiceImpl::GetLabelList(grpc::ServerContext* context, const GRPC::NullParam*,
                                                   GRPC::ResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // One label_info is appended per tag through TagToLabelInfo; with no tags the list stays empty
    // and code 0 is still set.
    for (const TagRecord& tag : TagManager::getInstance()->tags()) TagToLabelInfo(tag, response->add_label_info());
    response->set_code(0);
    response->set_msg("success");
    return grpc::Status::OK;
  });
}
