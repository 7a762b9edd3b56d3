#include "rpc/BackendEventStream.h"

#include <cerrno>
#include <thread>

#include "rpc/RecordConverters.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"

namespace {

// How often a stream waiting for the stream lock looks again (and at its own call and the holder).
constexpr std::chrono::milliseconds kLockRetry{1};

std::mutex& timingMutex() {
  static std::mutex mutex;
  return mutex;
}

EventStreamTiming& processTiming() {
  static EventStreamTiming timing;
  return timing;
}

}  // namespace

EventStreamTiming eventStreamTiming() {
  std::lock_guard<std::mutex> guard(timingMutex());
  return processTiming();
}

void setEventStreamTiming(const EventStreamTiming& timing) {
  std::lock_guard<std::mutex> guard(timingMutex());
  processTiming() = timing;
}

BackendEventStream::BackendEventStream(FrontMessageQueue* queue, Sleep sleep, Timing timing)
    : queue_(queue), sleep_(std::move(sleep)), timing_(std::move(timing)) {}

void BackendEventStream::defaultSleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void BackendEventStream::run(EventSink& sink) {
  LOG_INFO("front callback connected!");
  Reader reader{sink, StrUtil::newUniqueId(), timing_()};
  queue_->setCurrentReader(reader.id);
  while (acquire(reader)) {
    const bool goOn = pass(reader);
    release();
    if (!goOn) return;
  }
}

bool BackendEventStream::acquire(Reader& reader) {
  if (streamLock_.tryLock() == 0) return takeHolder(reader);
  // The holder keeps the lock across its sleeps and takes it again at once after each pass, so the
  // waiter looks at its own call and at the queue's reader between tries instead of blocking.
  bool holderCancelled = false;
  do {
    if (reader.sink.cancelled()) {
      LOG_INFO("callFromBackend: the front end left while waiting for the stream");
      return false;
    }
    if (!queue_->isCurrentReader(reader.id)) {
      LOG_INFO("callFromBackend new connection created, exit!");
      return false;
    }
    if (!holderCancelled) holderCancelled = cancelStalledHolder(reader);
    std::this_thread::sleep_for(kLockRetry);
  } while (streamLock_.tryLock() != 0);
  return takeHolder(reader);
}

bool BackendEventStream::takeHolder(Reader& reader) {
  std::lock_guard<std::mutex> guard(holderMutex_);
  holder_ = &reader.sink;
  holderWriting_ = false;
  return true;
}

void BackendEventStream::release() {
  {
    std::lock_guard<std::mutex> guard(holderMutex_);
    holder_ = nullptr;
    holderWriting_ = false;
  }
  streamLock_.unlock();
}

bool BackendEventStream::cancelStalledHolder(const Reader& reader) {
  std::lock_guard<std::mutex> guard(holderMutex_);
  if (holder_ == nullptr || !holderWriting_) return false;
  if (std::chrono::steady_clock::now() - writeStarted_ < reader.timing.takeOverBound) return false;
  LOG_WARN("callFromBackend: the older stream has been writing for %lld ms; its call is cancelled",
           static_cast<long long>(reader.timing.takeOverBound.count()));
  holder_->cancel();
  return true;
}

bool BackendEventStream::pass(Reader& reader) {
  std::optional<FrontMessage> message;
  const FrontMessageQueue::ReadResult read = queue_->frontForReader(reader.id, message);
  if (read == FrontMessageQueue::ReadResult::kReplaced) {
    LOG_INFO("callFromBackend new connection created, exit!");
    return false;
  }
  if (reader.emptyPolls >= reader.timing.pingAfterPolls) {
    GRPC::CallBackResponse ping;
    ping.set_type(kPingType);
    if (!write(reader.sink, ping)) {
      LOG_WARN("callFromBackend: the keep-alive did not reach the front end; the stream ends");
      return false;
    }
    LOG_INFO("PING FRONTEND...........");
    reader.emptyPolls = 0;
  }
  if (read == FrontMessageQueue::ReadResult::kEmpty) {
    // A busy stream learns of a cancelled call from its next write; an idle one looks, so that a
    // front end that left does not keep the handler's thread until the next keep-alive.
    if (reader.sink.cancelled()) {
      LOG_INFO("callFromBackend: the front end cancelled the stream");
      return false;
    }
    ++reader.emptyPolls;
    sleep_(reader.timing.poll);
    return true;
  }
  return deliver(reader, *message);
}

bool BackendEventStream::deliver(Reader& reader, const FrontMessage& message) {
  GRPC::CallBackResponse response;
  // The client rejects a message whose strings are not UTF-8, and the event would then come back on
  // every reconnect.
  response.set_type(StrUtil::ansiToUtf8(message.type));
  response.set_msg(StrUtil::ansiToUtf8(message.msg));
  if (message.type == kMailType) {
    if (message.mail != nullptr) MailToEmailInfo(*message.mail, *response.mutable_email());
  } else {
    if (!delayDecided_) {
      delayDecided_ = true;
      if (reader.emptyPolls < reader.timing.firstDelayPollLimit) {
        LOG_DEBUG("first call delay 5s to send message !");
        sleep_(reader.timing.firstDelay);
      }
    }
    LOG_INFO("send msg to FRONTEND type:%s msg:%s..........", response.type().c_str(), response.msg().c_str());
  }
  if (!write(reader.sink, response)) {
    LOG_WARN("callFromBackend: event %s (%s) did not reach the front end; it stays queued and the stream ends",
             message.id.c_str(), response.type().c_str());
    return false;
  }
  queue_->remove(message.id);
  return true;
}

bool BackendEventStream::write(EventSink& sink, const GRPC::CallBackResponse& response) {
  {
    std::lock_guard<std::mutex> guard(holderMutex_);
    holderWriting_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
  }
  const bool written = sink.write(response);
  std::lock_guard<std::mutex> guard(holderMutex_);
  holderWriting_ = false;
  return written;
}
