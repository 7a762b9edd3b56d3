/*
 * Declares the server-side overrides of the generated SystemManager service, so gRPC sends each
 * call of that service to one of these methods on one shared instance. The unary handlers fill
 * `response` and return a status. callFromBackend and test_stream instead send a sequence of
 * messages through `writer`. The client sees that stream end when the handler returns. The only
 * state is events_ and lockGuard_, which every call on the instance shares and which live exactly
 * as long as the service object.
 */
#pragma once
// The SystemManager service: the screen lock, the spam filter's switch, counts and address lists,
// the back-end event stream, the process's shutdown and two test rpcs. Each handler runs its body
// inside RpcExceptionGuard.
//
// The stream lock that serialises the passes of the event streams is the PthreadLock of the event
// stream it owns.

#include "rpc/BackendEventStream.h"
#include "rpc/ScreenLockGuard.h"
#include "system_manager.grpc.pb.h"

class SystemManagerServiceImpl : public GRPC::SystemManager::Service {
 public:
  // Over the process-wide front-end event queue.
  SystemManagerServiceImpl();
  // Explicit, so a bare queue pointer never turns into a service by implicit conversion. This
  // overload lets the caller choose the queue rather than take the process-wide one.
  explicit SystemManagerServiceImpl(FrontMessageQueue* queue);

  grpc::Status isSetScreenLock(grpc::ServerContext* context, const GRPC::LockParams* request,
                               GRPC::LockResponseResult* response) override;
  grpc::Status SetScreenLock(grpc::ServerContext* context, const GRPC::LockParams* request,
                             GRPC::LockResponseResult* response) override;
  grpc::Status ValidScreenLock(grpc::ServerContext* context, const GRPC::LockParams* request,
                               GRPC::LockResponseResult* response) override;
  grpc::Status updateScreenLock(grpc::ServerContext* context, const GRPC::LockParams* request,
                                GRPC::LockResponseResult* response) override;
  grpc::Status forgetScreenLock(grpc::ServerContext* context, const GRPC::LockParams* request,
                                GRPC::LockResponseResult* response) override;

  grpc::Status getSpamStatus(grpc::ServerContext* context, const GRPC::NullParam* request,
                             GRPC::StringParam* response) override;
  grpc::Status setSpamStatus(grpc::ServerContext* context, const GRPC::StringParam* request,
                             GRPC::NullParam* response) override;
  grpc::Status getSpamFilterStatus(grpc::ServerContext* context, const GRPC::NullParam* request,
                                   GRPC::SpamFilterStatus* response) override;
  grpc::Status getWhiteList(grpc::ServerContext* context, const GRPC::NullParam* request,
                            GRPC::StringList* response) override;
  grpc::Status addWhiteList(grpc::ServerContext* context, const GRPC::StringParam* request,
                            GRPC::NullParam* response) override;
  grpc::Status delWhiteList(grpc::ServerContext* context, const GRPC::StringParam* request,
                            GRPC::NullParam* response) override;
  grpc::Status getBlackList(grpc::ServerContext* context, const GRPC::NullParam* request,
                            GRPC::StringList* response) override;
  grpc::Status addBlackList(grpc::ServerContext* context, const GRPC::StringParam* request,
                            GRPC::NullParam* response) override;
  grpc::Status delBlackList(grpc::ServerContext* context, const GRPC::StringParam* request,
                            GRPC::NullParam* response) override;

  // Server-streaming: each CallBackResponse goes out through `writer`, and the client's stream
  // closes with this method's returned status.
  grpc::Status callFromBackend(grpc::ServerContext* context, const GRPC::NullParam* request,
                               grpc::ServerWriter<GRPC::CallBackResponse>* writer) override;
  grpc::Status shutdown(grpc::ServerContext* context, const GRPC::NullParam* request,
                        GRPC::NullParam* response) override;
  grpc::Status test(grpc::ServerContext* context, const GRPC::NullParam* request,
                    GRPC::NullParam* response) override;
  grpc::Status test_stream(grpc::ServerContext* context, const GRPC::NullParam* request,
                           grpc::ServerWriter<GRPC::StringParam>* writer) override;

 private:
  // Held by value, so the event stream and the stream lock it owns are created and destroyed with
  // the service.
  BackendEventStream events_;
  // Held by value beside events_; the five screen-lock handlers are the ones declared to take
  // LockParams and answer LockResponseResult.
  ScreenLockGuard lockGuard_;
};
