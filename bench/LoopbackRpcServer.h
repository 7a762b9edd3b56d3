#pragma once
// A gRPC server for a bench, served the way the service serves its own: the server has no listening
// port, the acceptor listens on a loopback port the kernel chose and hands it the connections of
// this user, and the call guard knows that address. A server listening by itself would have every
// guarded call refused, and a bench would time the refusals.
//
//   std::string why;
//   auto server = benchsupport::LoopbackRpcServer::start({&folders, &accounts}, &why);
//   if (!server) ... why names the call that failed and the reason
//   auto stub = GRPC::FolderManager::NewStub(server->channel());
//
// The guard serves one address per process: start the next server only once the previous stopped.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/TcpPeer.h"
#include "rpc/LoopbackAcceptor.h"
#include "rpc/RpcExceptionGuard.h"
#include "rpc/SendableText.h"

namespace benchsupport {

class LoopbackRpcServer {
 public:
  // The services served on 127.0.0.1 and a channel to them; nothing, with the reason in `why`, when
  // the port cannot be listened on or the server does not start.
  static std::unique_ptr<LoopbackRpcServer> start(const std::vector<grpc::Service*>& services, std::string* why) {
    std::optional<platform::LoopbackListenAddress> address = platform::parseLoopbackListenAddress("127.0.0.1:1", why);
    if (!address) return nullptr;
    address->port = 0;  // the kernel's choice
    std::unique_ptr<rpc_transport::LoopbackAcceptor> acceptor = rpc_transport::LoopbackAcceptor::listen(*address, why);
    if (!acceptor) return nullptr;
    address->port = acceptor->port();
    grpc::ServerBuilder builder;  // no listening port: the acceptor hands the server its connections
    for (grpc::Service* service : services) builder.RegisterService(service);
    builder.experimental().SetInterceptorCreators(rpc_text::interceptorFactories());
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
      if (why != nullptr) *why = "grpc::ServerBuilder::BuildAndStart failed for 127.0.0.1:" + std::to_string(address->port);
      return nullptr;
    }
    rpc_guard::setServedAddress(*address);
    return std::unique_ptr<LoopbackRpcServer>(
        new LoopbackRpcServer(std::move(acceptor), std::move(server), address->port));
  }

  ~LoopbackRpcServer() { stop(); }
  LoopbackRpcServer(const LoopbackRpcServer&) = delete;
  LoopbackRpcServer& operator=(const LoopbackRpcServer&) = delete;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  // Accepts no more connections, then shuts the server down (waiting for the calls under way).
  void stop() {
    acceptor_->stop();
    if (serving_.joinable()) serving_.join();
    server_->Shutdown();
  }

 private:
  LoopbackRpcServer(std::unique_ptr<rpc_transport::LoopbackAcceptor> acceptor, std::unique_ptr<grpc::Server> server,
                    unsigned port)
      : acceptor_(std::move(acceptor)),
        server_(std::move(server)),
        serving_([this] { acceptor_->serve(*server_); }),
        channel_(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())) {}

  std::unique_ptr<rpc_transport::LoopbackAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
  std::thread serving_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace benchsupport
