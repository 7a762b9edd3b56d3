#pragma once
// The send streams' receiver of progress events (OutcomeEmail, OutcomeEmailInDraftOrOutbox,
// QuickSend): each event becomes at most one OutcomeResponseResult on the call's stream. A send's
// percentage only ever rises during one call, so a progress event that would not raise it is
// dropped. Texts (a server's refusal among them) go out as the receive stream's do (streamText).

#include <grpcpp/support/sync_stream.h>

#include "email_manager.pb.h"
#include "runtime/AbstractCallback.h"

class OutcomeCallback : public AbstractCallback {
 public:
  using Writer = grpc::ServerWriterInterface<GRPC::OutcomeResponseResult>;

  // The writer belongs to the call and outlives this callback.
  explicit OutcomeCallback(Writer* writer) : m_writer(writer) {}

  void notify(const ProgressEvent& event) override;

 private:
  Writer* m_writer;
  int m_lastPercent = -1;
};
