/*
 * Keeps the one SendCalendar that sending may use, behind a mutex; calendar() hands out a
 * shared_ptr copy, so a caller keeps its calendar alive even if it is replaced meanwhile.
 */
#include "store/SendCalendar.h"

#include <mutex>
#include <utility>

namespace send_calendar {
namespace {

std::mutex& registryMutex() {
  static std::mutex* mutex = new std::mutex;  // used by sends until the process ends
  return *mutex;
}

std::shared_ptr<SendCalendar>& registered() {
  static auto* calendar = new std::shared_ptr<SendCalendar>;
  return *calendar;
}

}  // namespace

void registerCalendar(std::shared_ptr<SendCalendar> calendar) {
  std::lock_guard<std::mutex> lock(registryMutex());
  registered() = std::move(calendar);
}

std::shared_ptr<SendCalendar> calendar() {
  std::lock_guard<std::mutex> lock(registryMutex());
  return registered();
}

}  // namespace send_calendar
