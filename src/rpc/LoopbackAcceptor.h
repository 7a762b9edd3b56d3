#pragma once
// The RPC server's listening sockets, kept by the service itself rather than by gRPC: every
// connection is accepted here first and handed to the server only when the caller's socket belongs
// to this service's own user. Another user's connection is closed before the server reads a byte
// of it, so none of its frames can take the transport's memory or threads.
//
//   std::unique_ptr<LoopbackAcceptor> acceptor = LoopbackAcceptor::listen(address, &why);
//   std::unique_ptr<grpc::Server> server = builder.BuildAndStart();  // with no listening port
//   acceptor->serve(*server);  // until acceptor->stop()

#include <memory>
#include <string>
#include <vector>

namespace grpc {
class Server;
}

namespace platform {
struct LoopbackListenAddress;
}

namespace rpc_transport {

class LoopbackAcceptor {
 public:
  // Binds and listens on the address: "localhost" on every loopback address the resolver gives for
  // it. Nothing when one of them cannot be bound, with the failed call, the address and the reason
  // in `why`. Port 0 (on one address) is the kernel's choice, which port() tells.
  static std::unique_ptr<LoopbackAcceptor> listen(const platform::LoopbackListenAddress& address, std::string* why);

  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  unsigned port() const { return port_; }

  // Accepts until stop(): a connection whose caller runs under this process's effective uid goes to
  // `server` (a started one), any other is closed unread and its refusal logged. Also writes the
  // due summaries of refusals that went without a line.
  void serve(grpc::Server& server);

  // Makes serve() return, now or as soon as it is called; from any thread.
  void stop();

 private:
  LoopbackAcceptor(std::vector<int> listeners, int wake, unsigned port);
  void acceptAll(int listener, grpc::Server& server);

  std::vector<int> listeners_;
  int wake_;  // an eventfd: readable once stop() was called
  unsigned port_;
  bool starved_ = false;  // the last accept failed for want of descriptors or memory
};

}  // namespace rpc_transport
