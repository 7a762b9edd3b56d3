#pragma once
// The json_interface service: named functions that the front end calls with a JSON text. Handlers
// are registered under their names before the server starts; the table is only read afterwards.

#include <cstddef>
#include <map>
#include <string>

#include "json_interface.grpc.pb.h"

using JsonFuncHandler = grpc::Status (*)(grpc::ServerContext* context,
                                         const GRPC::json_input_parameter* request,
                                         GRPC::json_result* response);

class json_interface_impl : public GRPC::json_interface::Service {
 public:
  // 0 when added; -1 when the name is taken (the first registration of a name wins).
  int RegisterJsonFunc(const std::string& name, JsonFuncHandler handler) {
    return funcs_.emplace(name, handler).second ? 0 : -1;
  }

  // Runs the handler of `func_name` inside the RPC exception guard. An unknown name, or a handler
  // that throws, answers OK with `code` -1 and an empty `json` (the handler's own failures come
  // back in `code` too); the log says which.
  grpc::Status CallJsonFunc(grpc::ServerContext* context, const GRPC::json_input_parameter* request,
                            GRPC::json_result* response) override;

  // The most of a request's `json_param` that a failure's log line shows: imports carry megabytes.
  static constexpr std::size_t kLoggedParamBytes = 1024;

  // The registered handler, or nullptr. Names are case-sensitive.
  JsonFuncHandler findJsonFunc(const std::string& name) const {
    const auto found = funcs_.find(name);
    return found == funcs_.end() ? nullptr : found->second;
  }

 private:
  std::map<std::string, JsonFuncHandler> funcs_;
};
