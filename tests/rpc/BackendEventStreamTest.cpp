/*
 * Drives BackendEventStream against a FrontMessageQueue and a fake EventSink, checking delivery
 * order, removal from the queue, idle pings, the one-time first delay, failed and cancelled
 * writes, invalid UTF-8 text and mail summaries. Most tests inject a sleep that counts polls
 * instead of sleeping, so a test acts at an exact poll. A run ends when the test makes another
 * reader current, after which the stream returns. The last tests use real short sleeps and several
 * threads to check take-overs between streams, including cancelling a stream stuck in a write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/DBRecords.h"
#include "rpc/BackendEventStream.h"
#include "runtime/FrontMessageQueue.h"

namespace {

using std::chrono::milliseconds;

// The counting sleep tells the first delay from a poll by duration alone, so these two values must
// differ.
constexpr milliseconds kPoll{7};
constexpr milliseconds kFirstDelay{5000};

// One recorded write: type and msg copied out for easy comparison, with the whole response kept
// for mail checks.
struct Written {
  std::string type;
  std::string msg;
  int polls;  // the stream's sleeps before the write
  GRPC::CallBackResponse response;
};

// Records what the stream writes. A write can be made to fail, or to block until the call is
// cancelled, as a write to a client that stopped reading does.
class FakeSink : public EventSink {
 public:
  // The poll counter is optional; when given, each write records its value at that moment.
  explicit FakeSink(const std::atomic<int>* polls = nullptr) : polls_(polls) {}

  // touched_ is bumped before the lock, so a write that then blocks still marks the sink as used.
  // A blocked write waits for cancel and then fails. failAt_ is compared with the writes so far,
  // so failWrite(1) lets the first write through and fails the second.
  bool write(const GRPC::CallBackResponse& response) override {
    ++touched_;
    std::unique_lock<std::mutex> lock(mutex_);
    if (blockWrites_) {
      blocked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return cancelled_; });
    }
    if (cancelled_ || failAt_ == static_cast<int>(written_.size())) return false;
    written_.push_back({response.type(), response.msg(), polls_ != nullptr ? polls_->load() : 0, response});
    changed_.notify_all();
    return true;
  }
  bool cancelled() override {
    ++touched_;
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }
  // Counts its calls, so a test can check that a stuck sink is cancelled exactly once. It also
  // wakes a blocked write.
  void cancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    cancelCalls_++;
    changed_.notify_all();
  }

  void failWrite(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    failAt_ = index;
  }
  void blockWrites() {
    std::lock_guard<std::mutex> lock(mutex_);
    blockWrites_ = true;
  }
  // Returns once a write has begun blocking, so the test knows the stream is holding an event
  // inside a write.
  void waitUntilBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return blocked_; });
  }
  void waitForWrites(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return written_.size() >= count; });
  }
  // Returns a copy taken under the lock, safe to read while the stream is still writing.
  std::vector<Written> written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  std::vector<std::string> msgs() {
    std::vector<std::string> texts;
    for (const Written& w : written()) texts.push_back(w.msg);
    return texts;
  }
  // Whether the stream has done anything with this sink yet (it has made itself the reader then).
  bool touched() const { return touched_ > 0; }
  int cancelCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelCalls_;
  }

 private:
  const std::atomic<int>* polls_;
  // Atomic because touched() reads it without the mutex from another thread.
  std::atomic<int> touched_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Written> written_;
  // -1 means no write is made to fail.
  int failAt_ = -1;
  bool blockWrites_ = false;
  bool blocked_ = false;
  bool cancelled_ = false;
  int cancelCalls_ = 0;
};

EventStreamTiming testTiming() {
  EventStreamTiming timing;
  timing.poll = kPoll;
  timing.firstDelay = kFirstDelay;
  timing.takeOverBound = milliseconds(100);
  return timing;
}

// A stream whose sleeps are counted, not slept: `onPoll` runs at every poll with its number, so
// that a test acts at an exact poll. The first delay is recorded.
class CountedStream {
 public:
  // The sleep sorts durations. The first delay is recorded with the poll count at that moment and
  // not counted. Every other sleep is one poll, numbered from 1 and handed to onPoll. polls_ and
  // delays_ are declared before stream_, so they exist when stream_ is built with a callback that
  // uses them.
  explicit CountedStream(FrontMessageQueue& queue, EventStreamTiming timing = testTiming())
      : stream_(
            &queue,
            [this](milliseconds duration) {
              if (duration == kFirstDelay) {
                delays_.push_back(polls_.load());
                return;
              }
              const int poll = ++polls_;
              if (onPoll) onPoll(poll);
              // No real time passes, so yielding gives other threads a turn between polls.
              std::this_thread::yield();
            },
            [timing] { return timing; }) {}

  BackendEventStream& stream() { return stream_; }
  const std::atomic<int>& polls() const { return polls_; }
  // The polls counted when each first delay was taken (read after the stream ended).
  const std::vector<int>& delays() const { return delays_; }

  // Set before run and called on the stream's thread. A test uses it to push events or to end the
  // run by naming another reader.
  std::function<void(int poll)> onPoll;

 private:
  std::atomic<int> polls_{0};
  std::vector<int> delays_;
  BackendEventStream stream_;
};

// Drains the queue as a separate reader to see what a stream left behind. The inspector stays the
// current reader afterwards.
std::vector<std::string> remainingMsgs(FrontMessageQueue& queue) {
  std::vector<std::string> texts;
  std::optional<FrontMessage> message;
  queue.setCurrentReader("inspector");
  while (queue.frontForReader("inspector", message) == FrontMessageQueue::ReadResult::kMessage) {
    texts.push_back(message->msg);
    queue.remove(message->id);
  }
  return texts;
}

// The run is ended only after all three writes. Every event delivered is then gone from the queue,
// and the types arrive alongside their messages.
TEST(BackendEventStreamTest, QueuedEventsGoToTheNextStreamInOrderAndLeaveTheQueue) {
  FrontMessageQueue queue;
  queue.push(nullptr, "MsgDone", "1|2|1");
  queue.push(nullptr, "MsgError", "1|2|2");
  queue.push(nullptr, "registibc", "a@b.c");
  CountedStream counted(queue);
  FakeSink sink;
  counted.onPoll = [&](int) {
    if (sink.written().size() == 3) queue.setCurrentReader("newer");
  };
  counted.stream().run(sink);

  EXPECT_EQ(sink.msgs(), (std::vector<std::string>{"1|2|1", "1|2|2", "a@b.c"}));
  EXPECT_EQ(sink.written()[1].type, "MsgError");
  EXPECT_EQ(queue.size(), 0u);
}

// With nothing queued, every 120th poll writes a ping with an empty message and no mail. Ending at
// poll 300 therefore gives pings at polls 120 and 240.
TEST(BackendEventStreamTest, IdleStreamPingsAfterEach120EmptyPolls) {
  FrontMessageQueue queue;
  CountedStream counted(queue);
  FakeSink sink(&counted.polls());
  counted.onPoll = [&](int poll) {
    if (poll == 300) queue.setCurrentReader("newer");
  };
  counted.stream().run(sink);

  const auto written = sink.written();
  ASSERT_EQ(written.size(), 2u);
  for (const Written& ping : written) {
    EXPECT_EQ(ping.type, "ping");
    EXPECT_EQ(ping.msg, "");
    EXPECT_FALSE(ping.response.has_email());
  }
  EXPECT_EQ(written[0].polls, 120);
  EXPECT_EQ(written[1].polls, 240);
}

// The first delay is taken once, before the first non-mail event, if that event is queued before
// the stream or arrives by poll 24; from poll 25 on it is skipped. A mail queued first does not
// trigger it, so the delay waits for the MsgDone at poll 3.
TEST(BackendEventStreamTest, FirstEventOfTheProcessWaitsOnceWhenItComesEarly) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> pushes;  // (poll, type); poll 0: before the stream
    std::vector<int> delayedAtPolls;
  };
  const std::vector<Case> cases = {
      {"queued before the stream", {{0, "MsgDone"}, {0, "NotifyAlert"}, {40, "DAYCHANGE"}}, {0}},
      {"within 25 polls", {{24, "TIMECHANGE"}, {26, "MsgDone"}}, {24}},
      {"after 25 polls", {{25, "TIMECHANGE"}, {27, "MsgDone"}}, {}},
      {"a mail does not decide", {{0, "EmailInfo"}, {3, "MsgDone"}, {5, "MsgDone"}}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontMessageQueue queue;
    std::size_t pushed = 0;
    for (const auto& [poll, type] : c.pushes) {
      // Poll 0 stands for before the stream, so those events are pushed now; the rest are pushed
      // from onPoll at their poll.
      if (poll == 0) queue.push(nullptr, type, type), ++pushed;
    }
    CountedStream counted(queue);
    FakeSink sink;
    counted.onPoll = [&](int poll) {
      for (const auto& [at, type] : c.pushes) {
        if (at == poll) queue.push(nullptr, type, type), ++pushed;
      }
      // By poll 60 every case has pushed all its events, and the counting sleep skips the delay
      // itself, so everything has been written.
      if (poll > 60) queue.setCurrentReader("newer");
    };
    counted.stream().run(sink);
    EXPECT_EQ(sink.written().size(), c.pushes.size());
    EXPECT_EQ(counted.delays(), c.delayedAtPolls);
  }
}

// The same stream object is run twice. Only the first run takes the delay, at poll 0 because its
// event was queued beforehand.
TEST(BackendEventStreamTest, FirstDelayIsTakenOncePerProcessNotPerStream) {
  FrontMessageQueue queue;
  CountedStream counted(queue);
  for (int stream = 0; stream < 2; ++stream) {
    queue.push(nullptr, "NotifyAlert", "{}");
    FakeSink sink;
    counted.onPoll = [&](int) { queue.setCurrentReader("newer"); };
    counted.stream().run(sink);
    EXPECT_EQ(sink.written().size(), 1u);
  }
  EXPECT_EQ(counted.delays(), std::vector<int>{0});
}

// The failed second write ends the run with one event written. The failed event stays at the
// front, so the next run delivers it first.
TEST(BackendEventStreamTest, FailedWriteEndsTheStreamAndTheEventStaysFirst) {
  FrontMessageQueue queue;
  for (const char* msg : {"one", "two", "three"}) queue.push(nullptr, "MsgDone", msg);
  CountedStream counted(queue);
  FakeSink gone;
  gone.failWrite(1);
  counted.stream().run(gone);  // ends by itself at the failed write
  EXPECT_EQ(gone.msgs(), std::vector<std::string>{"one"});
  EXPECT_EQ(queue.size(), 2u);

  FakeSink next;
  counted.onPoll = [&](int) { queue.setCurrentReader("newer"); };
  counted.stream().run(next);
  EXPECT_EQ(next.msgs(), (std::vector<std::string>{"two", "three"}));
}

// A sink cancelled before run makes the stream return without writing, leaving the event for the
// next reader.
TEST(BackendEventStreamTest, CancelledCallEndsWithoutTakingAnEvent) {
  FrontMessageQueue queue;
  queue.push(nullptr, "MsgDone", "kept");
  CountedStream counted(queue);
  FakeSink cancelled;
  cancelled.cancel();
  counted.stream().run(cancelled);
  EXPECT_TRUE(cancelled.written().empty());
  EXPECT_EQ(remainingMsgs(queue), std::vector<std::string>{"kept"});
}

TEST(BackendEventStreamTest, TextsThatAreNotUtf8ArriveAsValidTextAndTheStreamGoesOn) {
  FrontMessageQueue queue;
  // The literal is split so that b is not read as part of the \xff escape. The lone byte and the
  // cut-off lead byte each become the same three-byte sequence.
  queue.push(nullptr, "NotifyAlert", std::string("a\xff" "b\xc3", 4));
  queue.push(nullptr, "MsgDone", "\xe4\xbd\xa0\xe5\xa5\xbd");  // valid text passes unchanged
  queue.push(nullptr, std::string("T\x80", 2), "x");
  CountedStream counted(queue);
  FakeSink sink;
  counted.onPoll = [&](int) {
    if (sink.written().size() == 3) queue.setCurrentReader("newer");
  };
  counted.stream().run(sink);
  const auto written = sink.written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].msg, "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(written[1].msg, "\xe4\xbd\xa0\xe5\xa5\xbd");
  EXPECT_EQ(written[2].type, "T\xef\xbf\xbd");
}

// A mail event with a record carries it as an EmailInfo with header fields and an empty body. One
// without a record carries no mail. Mail events alone take no first delay.
TEST(BackendEventStreamTest, MailEventCarriesTheMailAsAHeaderSummary) {
  MailRecord mail;
  mail.id = 7;
  mail.account_id = 2;
  mail.folder_id = 3;
  mail.subject = "subject";
  mail.date = "2026-12-14";
  mail.body = "not sent";
  mail.issigned = 1;
  mail.cuid = "c-1";
  FrontMessageQueue queue;
  queue.push(&mail, "EmailInfo", "");
  queue.push(nullptr, "EmailInfo", "no record");
  CountedStream counted(queue);
  FakeSink sink;
  counted.onPoll = [&](int) { queue.setCurrentReader("newer"); };
  counted.stream().run(sink);
  const auto written = sink.written();
  ASSERT_EQ(written.size(), 2u);
  const GRPC::EmailInfo& info = written[0].response.email();
  EXPECT_EQ(info.id(), 7);
  EXPECT_EQ(info.account_id(), 2);
  EXPECT_EQ(info.folder_id(), 3);
  EXPECT_EQ(info.subject(), "subject");
  EXPECT_EQ(info.send_date(), "2026-12-14");
  EXPECT_EQ(info.issigned(), 1);
  EXPECT_EQ(info.cuid(), "c-1");
  EXPECT_EQ(info.body(), "");
  EXPECT_FALSE(written[1].response.has_email());
  EXPECT_TRUE(counted.delays().empty());
}

// Real sleeps from here: streams on their own threads.
EventStreamTiming fastTiming() {
  // 1 ms polls and no first delay keep the threaded tests short, while the take-over bound stays
  // 100 ms.
  EventStreamTiming timing = testTiming();
  timing.poll = milliseconds(1);
  timing.firstDelay = milliseconds(0);
  return timing;
}

// Four producers push 2500 numbered events each while 50 streams take over one after another.
// Across all sinks, each producer's numbers must appear exactly once and in order, 10000 events in
// all.
TEST(BackendEventStreamTest, TakeOversDuringPushesFromFourThreadsDeliverEveryEventOnce) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2500;
  constexpr int kTakeOvers = 50;
  FrontMessageQueue queue;
  BackendEventStream stream(&queue, BackendEventStream::defaultSleep, fastTiming);
  std::vector<std::unique_ptr<FakeSink>> sinks;
  std::vector<std::thread> streams;
  auto open = [&] {
    sinks.push_back(std::make_unique<FakeSink>());
    FakeSink* sink = sinks.back().get();
    streams.emplace_back([&stream, sink] { stream.run(*sink); });
    // The streams take over in the order they open, not in the order their threads happen to run.
    while (!sink->touched()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  open();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kEach; ++i) {
        queue.push(nullptr, std::to_string(p), std::to_string(i));
        if (i % 100 == 0) std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  for (int i = 0; i < kTakeOvers; ++i) {
    std::this_thread::sleep_for(milliseconds(2));
    open();
    // Opening a new stream makes the previous one end by itself, so joining the second-to-last
    // waits for that hand-over.
    streams[streams.size() - 2].join();  // the older one ends by itself
  }
  for (auto& t : producers) t.join();
  while (queue.size() > 0) std::this_thread::sleep_for(milliseconds(1));
  queue.setCurrentReader("done");
  streams.back().join();

  std::map<std::string, int> next;
  std::size_t total = 0;
  for (const auto& sink : sinks) {
    for (const Written& w : sink->written()) {
      if (w.type == "ping") continue;  // a stream may idle long enough on a busy machine
      EXPECT_EQ(std::stoi(w.msg), next[w.type]++) << "producer " << w.type;  // once each, in order
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kProducers * kEach));
}

// The older stream is blocked inside a write holding stuck. The newer stream cancels it once and
// then delivers stuck first, followed by after.
TEST(BackendEventStreamTest, StreamStuckInAWriteIsCancelledByTheNextAndItsEventStays) {
  FrontMessageQueue queue;
  BackendEventStream stream(&queue, BackendEventStream::defaultSleep, fastTiming);
  queue.push(nullptr, "MsgDone", "stuck");
  queue.push(nullptr, "MsgDone", "after");
  FakeSink stalled;
  stalled.blockWrites();
  std::thread older([&] { stream.run(stalled); });
  stalled.waitUntilBlocked();

  FakeSink newer;
  std::thread newerStream([&] { stream.run(newer); });
  // Both events reaching the newer sink shows the older stream was cancelled and its event was
  // left in the queue.
  newer.waitForWrites(2);
  older.join();
  queue.setCurrentReader("done");
  newerStream.join();
  EXPECT_EQ(stalled.cancelCalls(), 1);
  EXPECT_TRUE(stalled.written().empty());
  EXPECT_EQ(newer.msgs(), (std::vector<std::string>{"stuck", "after"}));
}

// A stream sleeping in its first delay, longer than the take-over bound, is not treated as stuck.
// It is never cancelled, delivers its event and ends, and the newer stream writes nothing.
TEST(BackendEventStreamTest, StreamInItsFirstDelayIsNotCancelledByTheNext) {
  FrontMessageQueue queue;
  EventStreamTiming timing = fastTiming();
  timing.firstDelay = milliseconds(400);  // longer than the take-over bound
  std::atomic<bool> inDelay{false};
  BackendEventStream stream(
      &queue,
      [&](milliseconds duration) {
        // The delay is told apart from the 1 ms polls by its 400 ms duration.
        if (duration == timing.firstDelay) inDelay = true;
        std::this_thread::sleep_for(duration);
      },
      [timing] { return timing; });
  queue.push(nullptr, "NotifyAlert", "late");
  FakeSink older;
  std::thread olderStream([&] { stream.run(older); });
  while (!inDelay) std::this_thread::sleep_for(milliseconds(1));
  FakeSink newer;
  std::thread newerStream([&] { stream.run(newer); });
  olderStream.join();
  queue.setCurrentReader("done");
  newerStream.join();
  EXPECT_EQ(older.cancelCalls(), 0);
  EXPECT_EQ(older.msgs(), std::vector<std::string>{"late"});
  EXPECT_TRUE(newer.written().empty());
}

}  // namespace
