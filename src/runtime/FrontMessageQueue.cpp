/*
 * Holds front-end events in a list guarded by one mutex. Producers append at the back; the current
 * reader copies the front and later removes that message by its id. Every method takes the same
 * lock and returns copies rather than references into the list.
 */
#include "runtime/FrontMessageQueue.h"

#include <algorithm>

FrontMessageQueue* FrontMessageQueue::getInstance() {
  // Built once, thread-safely, on first use; never destroyed, so producers may push until the end.
  static FrontMessageQueue* const instance = new FrontMessageQueue();
  return instance;
}

int FrontMessageQueue::push(MailRecord* mail, const std::string& type, const std::string& msg) {
  FrontMessage message(mail, type, msg);  // built outside the lock
  std::lock_guard<std::mutex> guard(lock_);
  messages_.push_back(std::move(message));
  return 0;
}

int FrontMessageQueue::remove(const std::string& id) {
  std::lock_guard<std::mutex> guard(lock_);
  // The search starts at the oldest message, so a message just read from the front is found at
  // once, unless it was already removed.
  const auto found = std::find_if(messages_.begin(), messages_.end(),
                                  [&id](const FrontMessage& message) { return message.id == id; });
  if (found != messages_.end()) messages_.erase(found);
  return 0;
}

void FrontMessageQueue::setCurrentReader(const std::string& readerId) {
  std::lock_guard<std::mutex> guard(lock_);
  currentReader_ = readerId;
}

bool FrontMessageQueue::isCurrentReader(const std::string& readerId) const {
  std::lock_guard<std::mutex> guard(lock_);
  return currentReader_ == readerId;
}

std::optional<FrontMessage> FrontMessageQueue::front() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (messages_.empty()) return std::nullopt;
  // The copy stays valid after the lock is released, even if the message is removed meanwhile.
  return messages_.front();
}

FrontMessageQueue::ReadResult FrontMessageQueue::frontForReader(const std::string& readerId,
                                                               std::optional<FrontMessage>& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The reader is tested first, so a replaced reader gets kReplaced even while messages are
  // waiting.
  if (currentReader_ != readerId) return ReadResult::kReplaced;
  if (messages_.empty()) return ReadResult::kEmpty;
  out = messages_.front();
  return ReadResult::kMessage;
}

std::size_t FrontMessageQueue::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return messages_.size();
}
