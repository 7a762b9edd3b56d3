#pragma once
// The process-wide queue of events for the front end. Producers push from any thread; the one
// current reader (the front end's event stream) delivers them oldest first and removes each after
// delivery. A newer reader takes over by making its id the current one; the older reader notices at
// its next check and stops. The queue owns its messages, never the mail records they point to.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/FrontMessage.h"

class FrontMessageQueue {
 public:
  static FrontMessageQueue* getInstance();

  // Only the singleton lives in the service; tests build their own queues.
  FrontMessageQueue() = default;
  FrontMessageQueue(const FrontMessageQueue&) = delete;
  FrontMessageQueue& operator=(const FrontMessageQueue&) = delete;

  // Appends a new message with a fresh id; 0.
  int push(MailRecord* mail, const std::string& type, const std::string& msg);
  // Takes out and frees the first message with this id (not its mail record); an unknown id changes
  // nothing. 0 in both cases.
  int remove(const std::string& id);

  // Makes `readerId` the one reader that may deliver.
  void setCurrentReader(const std::string& readerId);
  bool isCurrentReader(const std::string& readerId) const;
  // A copy of the oldest message; nothing when the queue is empty.
  std::optional<FrontMessage> front() const;

  enum class ReadResult { kReplaced, kEmpty, kMessage };
  // The reader's test and its look at the oldest message as one step: kReplaced when `readerId` is
  // no longer the current reader (nothing is read), kEmpty, or kMessage with a copy in `out` (left alone otherwise). Two
  // steps would let a reader that was just replaced still take a message meant for its successor.
  ReadResult frontForReader(const std::string& readerId, std::optional<FrontMessage>& out) const;

  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::list<FrontMessage> messages_;
  std::string currentReader_;
};
