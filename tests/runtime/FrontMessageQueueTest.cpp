/*
 * Tests a queue that hands messages for the front end to a single current reader. Producers push a
 * mail record pointer, a type and a text. A reader thread repeatedly copies the oldest message,
 * records it and removes it by id, for as long as its id is the current reader. Naming another
 * reader ends that loop, and messages not yet taken stay queued for whoever reads next. The cases
 * check delivery order, take-over, unique ids, removal of ids that are unknown or already gone,
 * that the record pointer passes through untouched, and that the reader check and the front look
 * are one step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/FrontMessageQueue.h"
#include "support/TestSupport.h"

namespace {

// The queue never looks inside a mail record; any address stands for one.
MailRecord* fakeRecord(void* storage) { return static_cast<MailRecord*>(storage); }

// Delivers like the front end's event stream: while current, copy the oldest message, "write" it,
// remove it by id. Returns when another reader has taken over.
class Reader {
 public:
  // Registering in the constructor means building a second Reader displaces the first at once;
  // SecondReaderTakesOverFromTheFirst relies on this.
  Reader(FrontMessageQueue& queue, std::string id) : queue_(queue), id_(std::move(id)) {
    queue_.setCurrentReader(id_);
  }

  void run() {
    // Only a change of current reader ends the loop, so each test stops a stream by naming an id
    // no Reader uses and then joins it.
    while (queue_.isCurrentReader(id_)) {
      // front() copies the oldest message without taking it; when the queue is empty the loop
      // yields and asks again.
      const auto message = queue_.front();
      if (!message) {
        std::this_thread::yield();
        continue;
      }
      {
        // The test thread reads delivered_ through delivered() and count() while run() appends, so
        // both sides take this mutex.
        std::lock_guard<std::mutex> guard(mutex_);
        delivered_.push_back(*message);
      }
      // Removal comes after the copy is recorded, so a take-over between front() and remove() can
      // hand the same message to the next reader; removing an id twice is harmless (see
      // RemovingAnUnknownIdChangesNothing).
      queue_.remove(message->id);
    }
  }

  // Returns a copy taken under the lock, so callers can iterate while the stream keeps running.
  std::vector<FrontMessage> delivered() {
    std::lock_guard<std::mutex> guard(mutex_);
    return delivered_;
  }
  std::size_t count() { return delivered().size(); }

 private:
  FrontMessageQueue& queue_;
  const std::string id_;
  std::mutex mutex_;
  std::vector<FrontMessage> delivered_;
};

// Spins with no timeout: a lost message makes the test hang rather than fail.
void waitFor(Reader& reader, std::size_t count) {
  while (reader.count() < count) std::this_thread::yield();
}

std::vector<std::string> msgsOf(const std::vector<FrontMessage>& messages) {
  std::vector<std::string> texts;
  for (const FrontMessage& m : messages) texts.push_back(m.msg);
  return texts;
}

TEST(FrontMessageQueueTest, WaitingMessagesGoToTheNextReaderInOrder) {
  FrontMessageQueue queue;
  // push returns 0 even with no reader set; the messages wait in the queue.
  EXPECT_EQ(queue.push(nullptr, "MsgDone", "1|2|1"), 0);
  EXPECT_EQ(queue.push(nullptr, "MsgError", "1|2|2"), 0);
  EXPECT_EQ(queue.push(nullptr, "registibc", "a@b.c"), 0);
  EXPECT_EQ(queue.size(), 3u);

  Reader reader(queue, "reader-1");
  std::thread stream([&] { reader.run(); });
  waitFor(reader, 3);
  queue.setCurrentReader("nobody");
  stream.join();

  const auto delivered = reader.delivered();
  EXPECT_EQ(msgsOf(delivered), (std::vector<std::string>{"1|2|1", "1|2|2", "a@b.c"}));
  EXPECT_EQ(delivered[0].type, "MsgDone");
  EXPECT_EQ(delivered[2].type, "registibc");
  // Size 0 shows each delivered message was also removed.
  EXPECT_EQ(queue.size(), 0u);
}

TEST(FrontMessageQueueTest, SecondReaderTakesOverFromTheFirst) {
  FrontMessageQueue queue;
  Reader first(queue, "first");
  std::thread firstStream([&] { first.run(); });
  queue.push(nullptr, "NotifyAlert", "before");
  // Waiting here makes sure "before" goes to the first reader; otherwise the second reader could
  // deliver it after taking over.
  waitFor(first, 1);

  Reader second(queue, "second");  // takes over on construction
  // join returns because the first loop checks isCurrentReader on every pass, idle passes
  // included.
  firstStream.join();              // the first notices and ends
  EXPECT_FALSE(queue.isCurrentReader("first"));
  // Pushed while no stream runs, so both wait in the queue for the second reader.
  queue.push(nullptr, "TIMECHANGE", "after 1");
  queue.push(nullptr, "DAYCHANGE", "after 2");
  std::thread secondStream([&] { second.run(); });
  waitFor(second, 2);
  queue.setCurrentReader("third");
  secondStream.join();

  EXPECT_EQ(msgsOf(first.delivered()), std::vector<std::string>{"before"});
  EXPECT_EQ(msgsOf(second.delivered()), (std::vector<std::string>{"after 1", "after 2"}));
}

TEST(FrontMessageQueueTest, RemovingAnUnknownIdChangesNothing) {
  FrontMessageQueue queue;
  queue.push(nullptr, "MsgDone", "x");
  const std::string id = queue.front()->id;
  // remove returns 0 for an id that was never pushed, so its result does not tell whether anything
  // was found.
  EXPECT_EQ(queue.remove("S-never-pushed"), 0);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.remove(id), 0);
  EXPECT_EQ(queue.remove(id), 0);  // a message delivered twice during a take-over goes once
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.front().has_value());
}

TEST(FrontMessageQueueTest, EqualMessagesGetTheirOwnIds) {
  FrontMessageQueue queue;
  queue.push(nullptr, "MsgDone", "same");
  queue.push(nullptr, "MsgDone", "same");
  const FrontMessage first = *queue.front();
  queue.remove(first.id);
  const FrontMessage second = *queue.front();
  queue.remove(second.id);
  EXPECT_NE(first.id, second.id);
  for (const std::string& id : {first.id, second.id}) {
    // Each id is 36 characters long and starts with 'S', even for two messages with equal type and
    // text.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[0], 'S');
  }
}

TEST(FrontMessageQueueTest, MailRecordTravelsWithoutChangingOwner) {
  // The buffer only provides an address; the queue stores the pointer and never touches what it
  // points to.
  alignas(16) unsigned char record[64] = {};
  MailRecord* mail = fakeRecord(record);
  {
    FrontMessageQueue queue;
    queue.push(mail, "EmailInfo", "");
    // This message is still queued when the queue is destroyed at the end of the block.
    queue.push(nullptr, "MsgDone", "left behind");  // freed with the queue
    const auto message = queue.front();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->mail, mail);
    EXPECT_EQ(message->type, "EmailInfo");
    queue.remove(message->id);  // frees the message, not the record
  }
  // Writing to the buffer after the queue is gone shows it did not take the stack storage as its
  // own.
  record[0] = 1;  // the record is still the caller's
  EXPECT_EQ(record[0], 1);
}

TEST(FrontMessageQueueTest, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 4;
  const int kEach = testsupport::scaled(500);
  FrontMessageQueue queue;
  Reader reader(queue, "reader");
  std::thread stream([&] { reader.run(); });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer pushes its own index as the type and a running count as the text.
    producers.emplace_back([&queue, p, kEach] {
      for (int i = 0; i < kEach; ++i) queue.push(nullptr, std::to_string(p), std::to_string(i));
    });
  }
  for (auto& t : producers) t.join();
  waitFor(reader, kProducers * kEach);
  queue.setCurrentReader("stop");
  stream.join();

  std::map<std::string, int> next;
  std::set<std::string> ids;
  for (const FrontMessage& m : reader.delivered()) {
    // next[m.type] starts at 0 in the map, so the messages of each producer must arrive as 0, 1, 2
    // and so on, even when producers interleave.
    EXPECT_EQ(std::stoi(m.msg), next[m.type]++) << "producer " << m.type;
    // insert reports false on a repeated id, so any duplicate fails here.
    EXPECT_TRUE(ids.insert(m.id).second);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProducers * kEach));
  EXPECT_EQ(queue.size(), 0u);
}

TEST(FrontMessageQueueTest, ReaderTestAndFirstMessageAreOneStep) {
  FrontMessageQueue queue;
  std::optional<FrontMessage> out;
  // Before any reader is set, asking with an empty id gives kEmpty, not kReplaced.
  EXPECT_EQ(queue.frontForReader("", out), FrontMessageQueue::ReadResult::kEmpty);  // no reader yet
  queue.setCurrentReader("first");
  EXPECT_EQ(queue.frontForReader("first", out), FrontMessageQueue::ReadResult::kEmpty);
  queue.push(nullptr, "MsgDone", "one");
  queue.push(nullptr, "MsgDone", "two");
  ASSERT_EQ(queue.frontForReader("first", out), FrontMessageQueue::ReadResult::kMessage);
  EXPECT_EQ(out->msg, "one");
  EXPECT_EQ(queue.size(), 2u);  // looked at, not taken
  queue.setCurrentReader("second");
  std::optional<FrontMessage> untouched;
  // A replaced reader gets kReplaced and an untouched out; because the check and the look happen
  // in one call, no message can reach it after the switch.
  EXPECT_EQ(queue.frontForReader("first", untouched), FrontMessageQueue::ReadResult::kReplaced);
  EXPECT_FALSE(untouched.has_value());
  ASSERT_EQ(queue.frontForReader("second", out), FrontMessageQueue::ReadResult::kMessage);
  EXPECT_EQ(out->msg, "one");
}

TEST(FrontMessageQueueTest, InstanceIsOneProcessWideQueue) {
  FrontMessageQueue* queue = FrontMessageQueue::getInstance();
  EXPECT_EQ(queue, FrontMessageQueue::getInstance());
  // The instance is shared by the whole test program, so the check is relative to the size found
  // before the push.
  const std::size_t before = queue->size();
  queue->push(nullptr, "MsgDone", "global");
  EXPECT_EQ(queue->size(), before + 1);
}

}  // namespace
