#pragma once
// The receivers that turn the progress reports of a receive or a server probe into messages on the
// rpc's server stream. One is built on the handler's stack and lives exactly as long as the call;
// the writer belongs to the RPC framework. A failed write is ignored: a client that went away does
// not stop the operation.

#include <grpcpp/support/sync_stream.h>

#include <string>

#include "account_manager.pb.h"
#include "email_manager.pb.h"
#include "runtime/AbstractCallback.h"

// A text of the mail store or of a server as a stream message carries it: server texts may hold any
// bytes (a refusal in GBK, say), and the client can only decode valid UTF-8, so what is not UTF-8 is
// replaced. Every progress stream (receive, probe, send) goes through this one conversion.
std::string streamText(const std::string& text);

// The stream of IncomeEmailOfAccount. Transfer progress is written only when its percentage rises;
// a text resets that memory.
class IncomeCallback : public AbstractCallback {
 public:
  explicit IncomeCallback(grpc::ServerWriterInterface<GRPC::IncomeResponseResult>* writer) : writer_(writer) {}
  void notify(const ProgressEvent& event) override;

 private:
  grpc::ServerWriterInterface<GRPC::IncomeResponseResult>* writer_;
  int lastPercent_ = -1;
};

// The stream of ProtocolDetect: every report's text as a progress message (code 201000).
class DetectiveCallback : public AbstractCallback {
 public:
  static constexpr int kProbeText = 201000;

  explicit DetectiveCallback(grpc::ServerWriterInterface<GRPC::AccountResponseResult>* writer) : writer_(writer) {}
  void notify(const ProgressEvent& event) override;

 private:
  grpc::ServerWriterInterface<GRPC::AccountResponseResult>* writer_;
};
