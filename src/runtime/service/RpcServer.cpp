#include "runtime/service/RpcServer.h"

#include <grpcpp/grpcpp.h>

#include <climits>
#include <memory>
#include <vector>

#include "rpc/AccountManagerServiceImpl.h"
#include "rpc/AddressBookManagerServiceImpl.h"
#include "rpc/EmailManagerServiceImpl.h"
#include "rpc/FolderManagerServiceImpl.h"
#include "rpc/JsonFuncRegistration.h"
#include "rpc/LabelManagerServiceImpl.h"
#include "rpc/SecurityManagerServiceImpl.h"
#include "rpc/SystemManagerServiceImpl.h"
#include "rpc/json_interface_impl.h"
#include "runtime/Logger.h"

namespace {

constexpr int kMaxMessageSize = INT_MAX;  // 2147483647 bytes both ways: mail bodies and attachments

std::unique_ptr<grpc::Server>& theServer() {
  static std::unique_ptr<grpc::Server> server;
  return server;
}

std::vector<grpc::Service*>& testServices() {
  static std::vector<grpc::Service*> services;
  return services;
}

}  // namespace

void addRpcServiceForTesting(grpc::Service* service) { testServices().push_back(service); }

int RunServer(const std::string& address) {
  AccountManagerServiceImpl accountManager;
  EmailManagerServiceImpl emailManager;
  FolderManagerServiceImpl folderManager;
  AddressBookManagerServiceImpl addressBookManager;
  LabelManagerServiceImpl labelManager;
  SystemManagerServiceImpl systemManager;
  SecurityManagerServiceImpl privateKeyManager;
  json_interface_impl jsonInterface;
  RegisterJsonFuncs(&jsonInterface);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&accountManager);
  builder.RegisterService(&emailManager);
  builder.RegisterService(&folderManager);
  builder.RegisterService(&addressBookManager);
  builder.RegisterService(&labelManager);
  builder.RegisterService(&systemManager);
  builder.RegisterService(&privateKeyManager);
  builder.RegisterService(&jsonInterface);
  for (grpc::Service* service : testServices()) builder.RegisterService(service);
  builder.SetMaxReceiveMessageSize(kMaxMessageSize);
  builder.SetMaxSendMessageSize(kMaxMessageSize);
  // Without port reuse a second listener on a busy port fails instead of sharing it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);

  std::unique_ptr<grpc::Server>& server = theServer();
  server.reset();
  server = builder.BuildAndStart();
  if (!server) {
    LOG_FATAL("Server fail! maybe addr(%s)error or port has been already occupied", address.c_str());
    return -1;
  }
  LOG_INFO("Server listening on %s", address.c_str());
  server->Wait();
  return 0;
}
