// 10,000 queued front-end events delivered to a gRPC client through callFromBackend, against a bare
// server stream that writes the same 10,000 messages to the same kind of client over loopback (the
// raw floor); prints the ratio of their times (goal: at most 1.5). The stream logs one INFO record
// per event; a second run with the log at WARN shows what the stream costs beside its log.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackRpcServer.h"
#include "RatioReporter.h"
#include "rpc/SystemManagerServiceImpl.h"
#include "runtime/FrontMessageQueue.h"
#include "runtime/Logger.h"

namespace {

constexpr int kEvents = 10000;

std::string eventText(int i) { return "3|12|" + std::to_string(1000 + i) + "|20480|1|0|3"; }

// The floor: the messages built once, written one after the other.
class BareStream : public GRPC::SystemManager::Service {
 public:
  BareStream() {
    for (int i = 0; i < kEvents; ++i) {
      GRPC::CallBackResponse message;
      message.set_type("MsgDone");
      message.set_msg(eventText(i));
      messages_.push_back(message);
    }
  }
  grpc::Status callFromBackend(grpc::ServerContext*, const GRPC::NullParam*,
                               grpc::ServerWriter<GRPC::CallBackResponse>* writer) override {
    for (const GRPC::CallBackResponse& message : messages_) {
      if (!writer->Write(message)) break;
    }
    return grpc::Status::OK;
  }

 private:
  std::vector<GRPC::CallBackResponse> messages_;
};

// The service on a loopback port as it serves; nothing, with the reason given to `state`, when it
// cannot be.
std::unique_ptr<benchsupport::LoopbackRpcServer> serve(grpc::Service* service, benchmark::State& state) {
  std::string why;
  std::unique_ptr<benchsupport::LoopbackRpcServer> server = benchsupport::LoopbackRpcServer::start({service}, &why);
  if (!server) state.SkipWithError(("cannot serve the stream: " + why).c_str());
  return server;
}

// Reads kEvents messages (keep-alives aside), then leaves the stream.
bool readEvents(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = GRPC::SystemManager::NewStub(channel);
  grpc::ClientContext context;
  auto reader = stub->callFromBackend(&context, GRPC::NullParam());
  GRPC::CallBackResponse message;
  int received = 0;
  while (received < kEvents && reader->Read(&message)) {
    if (message.type() != "ping") ++received;
  }
  context.TryCancel();
  reader->Finish();
  return received == kEvents;
}

void deliverQueuedEvents(benchmark::State& state) {
  FrontMessageQueue queue;
  SystemManagerServiceImpl service(&queue);
  const std::unique_ptr<benchsupport::LoopbackRpcServer> server = serve(&service, state);
  if (!server) return;
  for (auto _ : state) {
    state.PauseTiming();
    // The previous round's stream ends at its next look at the empty queue, once its cancelled call
    // has come through; an event queued before that would go to the call the client left.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < kEvents; ++i) queue.push(nullptr, "MsgDone", eventText(i));
    state.ResumeTiming();
    if (!readEvents(server->channel())) {
      state.SkipWithError("not every event was delivered");
      break;
    }
  }
  server->stop();
}

// At the service's default level: every event is logged.
void CallFromBackend10k(benchmark::State& state) {
  Logger::getInstance()->setPriority(plimo_log::Debug);
  deliverQueuedEvents(state);
}

void CallFromBackend10kLogAtWarn(benchmark::State& state) {
  Logger::getInstance()->setPriority(plimo_log::Warn);
  deliverQueuedEvents(state);
  Logger::getInstance()->setPriority(plimo_log::Debug);
}

void BareServerStream10k(benchmark::State& state) {
  BareStream service;
  const std::unique_ptr<benchsupport::LoopbackRpcServer> server = serve(&service, state);
  if (!server) return;
  for (auto _ : state) {
    if (!readEvents(server->channel())) {
      state.SkipWithError("the bare stream ended early");
      break;
    }
  }
  server->stop();
}

BENCHMARK(CallFromBackend10k)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(CallFromBackend10kLogAtWarn)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BareServerStream10k)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The service logs every event it sends, as it does when running: into a private folder here.
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("event-stream-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  if (::chdir(work.c_str()) != 0) return 2;
  EventStreamTiming timing;
  timing.firstDelay = std::chrono::milliseconds(0);  // the one-time start-up delay is not the path measured
  // The stream of the previous round polls its empty queue until it sees the next one take over;
  // with the service's 500 ms the next round would wait for that poll, which is not delivery.
  timing.poll = std::chrono::milliseconds(1);
  setEventStreamTiming(timing);

  benchmark::Initialize(&argc, argv);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("callFromBackend / bare server stream, 10,000 events", "CallFromBackend10k",
                      "BareServerStream10k", 1.5);
  reporter.printRatio("the same with the log at WARN", "CallFromBackend10kLogAtWarn", "BareServerStream10k", 1.5);
  std::filesystem::remove_all(work);
  return 0;
}
