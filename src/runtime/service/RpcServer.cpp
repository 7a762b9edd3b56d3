#include "runtime/service/RpcServer.h"

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "rpc/AccountManagerServiceImpl.h"
#include "rpc/AddressBookManagerServiceImpl.h"
#include "rpc/EmailManagerServiceImpl.h"
#include "rpc/FolderManagerServiceImpl.h"
#include "rpc/JsonFuncRegistration.h"
#include "rpc/RpcExceptionGuard.h"
#include "rpc/LabelManagerServiceImpl.h"
#include "rpc/LoopbackAcceptor.h"
#include "rpc/SecurityManagerServiceImpl.h"
#include "rpc/SendableText.h"
#include "rpc/SystemManagerServiceImpl.h"
#include "rpc/json_interface_impl.h"
#include "platform/OneLine.h"
#include "platform/TcpPeer.h"
#include "runtime/Logger.h"

namespace {

constexpr int kMaxMessageSize = INT_MAX;  // 2147483647 bytes both ways: mail bodies and attachments
constexpr const char* kMaxThreadsSetting = "PLIMO_RPC_MAX_THREADS";
// The front end holds a few long-lived streams and calls beside them on one connection; a client that
// opens streams without end is refused past this many instead of taking a thread and memory for each.
constexpr int kMaxStreamsPerConnection = 128;
// Request headers of the front end are a few hundred bytes.
constexpr int kMaxMetadataSize = 16 * 1024;
// What the transport may buffer for all connections together; under pressure gRPC first shrinks its
// flow-control windows, then drops idle connections and finally cancels calls.
constexpr std::size_t kMaxServerMemory = std::size_t(1) << 30;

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

int rpcMaxThreads(const char* setting) {
  if (setting == nullptr || *setting == '\0') return kDefaultRpcThreads;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(setting, &end, 10);
  if (errno != 0 || *end != '\0' || value > INT_MAX) {
    LOG_WARN("%s \"%s\" is not a thread count; %d threads", kMaxThreadsSetting, setting, kDefaultRpcThreads);
    return kDefaultRpcThreads;
  }
  if (value < kMinRpcThreads) {
    LOG_WARN("%s %ld is below the least the server needs; %d threads", kMaxThreadsSetting, value, kMinRpcThreads);
    return kMinRpcThreads;
  }
  return static_cast<int>(value);
}

void tellGrpcLogOnStandardError() {
  gpr_set_log_function([](gpr_log_func_args* args) {
    const char* slash = std::strrchr(args->file, '/');
    platform::tellStandardError(std::string("grpc ") + gpr_log_severity_string(args->severity) + " " +
                                (slash != nullptr ? slash + 1 : args->file) + ":" + std::to_string(args->line) +
                                "] " + args->message);
  });
}

int RunServer(const std::string& address) {
  tellGrpcLogOnStandardError();
  std::string why;
  const std::optional<platform::LoopbackListenAddress> listen = platform::parseLoopbackListenAddress(address, &why);
  if (!listen) {
    LOG_FATAL("Server fail! listen address %s refused: %s", address.c_str(), why.c_str());
    return -1;
  }
  // The service listens itself: a connection reaches the server only when its caller is a process of
  // this service's own user, and every handler asks again who is calling.
  const std::unique_ptr<rpc_transport::LoopbackAcceptor> acceptor =
      rpc_transport::LoopbackAcceptor::listen(*listen, &why);
  if (!acceptor) {
    LOG_ERROR("cannot listen on %s: %s", address.c_str(), why.c_str());
    LOG_FATAL("Server fail! maybe addr(%s)error or port has been already occupied", address.c_str());
    return -1;
  }
  rpc_guard::setServedAddress(*listen);
  AccountManagerServiceImpl accountManager;
  EmailManagerServiceImpl emailManager;
  FolderManagerServiceImpl folderManager;
  AddressBookManagerServiceImpl addressBookManager;
  LabelManagerServiceImpl labelManager;
  SystemManagerServiceImpl systemManager;
  SecurityManagerServiceImpl privateKeyManager;
  json_interface_impl jsonInterface;
  RegisterJsonFuncs(&jsonInterface);

  // No listening port: the acceptor hands the server its connections.
  grpc::ServerBuilder builder;
  builder.RegisterService(&accountManager);
  builder.RegisterService(&emailManager);
  builder.RegisterService(&folderManager);
  builder.RegisterService(&addressBookManager);
  builder.RegisterService(&labelManager);
  builder.RegisterService(&systemManager);
  builder.RegisterService(&privateKeyManager);
  builder.RegisterService(&jsonInterface);
  for (grpc::Service* service : testServices()) builder.RegisterService(service);
  // Every answer and stream message leaves through this one interceptor, which sends its texts as UTF-8.
  builder.experimental().SetInterceptorCreators(rpc_text::interceptorFactories());
  builder.SetMaxReceiveMessageSize(kMaxMessageSize);
  builder.SetMaxSendMessageSize(kMaxMessageSize);
  // Left to the library's defaults, one hostile local connection can make the server take every thread
  // and gigabytes of memory it can get.
  const int maxThreads = rpcMaxThreads(std::getenv(kMaxThreadsSetting));
  grpc::ResourceQuota quota("plimo-rpc");
  quota.Resize(kMaxServerMemory).SetMaxThreads(maxThreads);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxMetadataSize);

  std::unique_ptr<grpc::Server>& server = theServer();
  server.reset();
  server = builder.BuildAndStart();
  if (!server) {
    LOG_FATAL("Server fail! maybe addr(%s)error or port has been already occupied", address.c_str());
    return -1;
  }
  LOG_INFO("RPC server limits: %d threads, %zu MiB, %d streams per connection, %d bytes of metadata", maxThreads,
           kMaxServerMemory >> 20, kMaxStreamsPerConnection, kMaxMetadataSize);
  LOG_INFO("Server listening on %s", address.c_str());
  // Returns only when stopped; the process ends by _exit meanwhile.
  acceptor->serve(*server);
  server->Shutdown();
  return 0;
}
