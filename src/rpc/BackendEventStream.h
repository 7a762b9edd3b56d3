#pragma once
// The back-end event stream: what the service tells the front end on its own initiative leaves the
// front-end event queue through the one current stream, oldest first, each event on exactly one
// stream.
//
// A stream makes itself the queue's current reader, then runs passes, each under the stream lock:
// test that it is still current and look at the oldest event (one step under the queue's lock),
// write it, and only when the write went through remove it. A stream whose write fails (the front end
// went away or cancelled) ends and leaves the event first in the queue for the next one. Lock order:
// the stream lock, then the queue's lock; the queue's lock is never held while waiting for the stream
// lock.
//
// A newer stream waits for the stream lock while the older one ends its pass. When the older one has
// been stuck in one write (its client stopped reading and flow control holds the write) for the
// take-over bound, the newer one cancels the older call: the write returns and the event stays.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/FrontMessageQueue.h"
#include "runtime/PthreadLock.h"
#include "system_manager.pb.h"

// The pace of the stream and of the test stream.
struct EventStreamTiming {
  std::chrono::milliseconds poll{500};  // sleep after a look at an empty queue
  int pingAfterPolls = 120;             // empty polls before each keep-alive
  // The first event of the process that is not "EmailInfo" waits this long once, when it comes
  // within the first `firstDelayPollLimit` empty polls of its stream (the front end is still starting).
  std::chrono::milliseconds firstDelay{5000};
  int firstDelayPollLimit = 25;
  std::chrono::milliseconds testStreamInterval{5000};
  // How long a newer stream lets an older one sit in a write before it cancels the older call.
  std::chrono::milliseconds takeOverBound{3000};
};

// The process-wide pace: the defaults above unless a test build changed them.
EventStreamTiming eventStreamTiming();
void setEventStreamTiming(const EventStreamTiming& timing);

// One front end's end of the stream.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // False when the message did not go out (the call is over).
  virtual bool write(const GRPC::CallBackResponse& response) = 0;
  virtual bool cancelled() = 0;
  // Called from another stream's thread: ends the call, so that a write blocked in it returns.
  virtual void cancel() = 0;
};

class BackendEventStream {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  using Timing = std::function<EventStreamTiming()>;

  static constexpr const char* kPingType = "ping";
  static constexpr const char* kMailType = "EmailInfo";

  // The stream's own sleeps (polls, the first delay) go through `sleep`; each stream takes its pace
  // from `timing` when it starts.
  explicit BackendEventStream(FrontMessageQueue* queue, Sleep sleep = defaultSleep,
                              Timing timing = eventStreamTiming);
  BackendEventStream(const BackendEventStream&) = delete;
  BackendEventStream& operator=(const BackendEventStream&) = delete;

  // Delivers events to the sink until a newer stream takes over, a write fails or the call is
  // cancelled.
  void run(EventSink& sink);

  static void defaultSleep(std::chrono::milliseconds duration);

 private:
  struct Reader {
    EventSink& sink;
    std::string id;
    EventStreamTiming timing;
    int emptyPolls = 0;
  };

  // Takes the stream lock; false when, while it waited, the reader's own call ended or a newer
  // stream took over.
  bool acquire(Reader& reader);
  bool takeHolder(Reader& reader);
  void release();
  // One pass under the stream lock; false when the stream ends.
  bool pass(Reader& reader);
  bool deliver(Reader& reader, const FrontMessage& message);
  bool write(EventSink& sink, const GRPC::CallBackResponse& response);
  // Cancels the holder of the stream lock when it has sat in one write for the take-over bound. Only
  // the current reader waits this long (an older one gives up), so an older stream never cancels a
  // newer. True when it did.
  bool cancelStalledHolder(const Reader& reader);

  FrontMessageQueue* const queue_;
  const Sleep sleep_;
  const Timing timing_;
  PthreadLock streamLock_;
  bool delayDecided_ = false;  // the once-per-process first delay; guarded by streamLock_

  std::mutex holderMutex_;  // taken after the stream lock, or alone
  EventSink* holder_ = nullptr;
  bool holderWriting_ = false;
  std::chrono::steady_clock::time_point writeStarted_;
};
