/*
 * Keeps the one registered contacts receiver in a static shared pointer guarded by a mutex, so
 * registering and fetching may run on different threads.
 */
#include "store/MailContacts.h"

#include <mutex>

namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<MailContactsSink>& currentSink() {
  static std::shared_ptr<MailContactsSink> sink;
  return sink;
}

}  // namespace

void registerMailContactsSink(std::shared_ptr<MailContactsSink> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  currentSink() = std::move(sink);
}

std::shared_ptr<MailContactsSink> mailContactsSink() {
  std::lock_guard<std::mutex> lock(sinkMutex());
  return currentSink();
}
