#include "rpc/json_interface_impl.h"

#include <exception>

#include "rpc/RpcExceptionGuard.h"
#include "runtime/Logger.h"

namespace {

// A call that did not run, or did not finish, must not look like a done one: 0 is what a created
// event or a stored import answers. Whatever a handler wrote before it threw is dropped.
void answerFailure(GRPC::json_result* response) {
  response->set_code(-1);
  response->clear_json();
}

}  // namespace

grpc::Status json_interface_impl::CallJsonFunc(grpc::ServerContext* context, const GRPC::json_input_parameter* request,
                                               GRPC::json_result* response) {
  return RpcExceptionGuard(context, [&] {
    const JsonFuncHandler handler = findJsonFunc(request->func_name());
    if (handler == nullptr) {
      LOG_ERROR("call %s() not found!", request->func_name().c_str());
      answerFailure(response);
      return grpc::Status::OK;
    }
    try {
      return handler(context, request, response);
    } catch (...) {
      const std::string shown = request->json_param().substr(0, kLoggedParamBytes);
      std::string reason = "unknown exception";
      try {
        throw;
      } catch (const std::exception& e) {
        reason = e.what();
      } catch (...) {
      }
      LOG_FATAL("call %s() catch Exception! request.json:%s reason:%s", request->func_name().c_str(),
                shown.c_str(), reason.c_str());
      answerFailure(response);
      return grpc::Status::OK;
    }
  });
}
