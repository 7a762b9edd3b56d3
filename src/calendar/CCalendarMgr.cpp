#include "calendar/CCalendarMgr.h"

#include <atomic>
#include <mutex>

CCalendarMgr* CCalendarMgr::getInstance() {
  // Checked once without the lock, so the pointer is atomic: the start-up job and the first RPCs
  // may ask at the same moment.
  static std::atomic<CCalendarMgr*> instance{nullptr};
  static std::mutex creation;
  CCalendarMgr* current = instance.load(std::memory_order_acquire);
  if (current == nullptr) {
    std::lock_guard<std::mutex> lock(creation);
    current = instance.load(std::memory_order_relaxed);
    if (current == nullptr) {
      current = new CCalendarMgr();
      instance.store(current, std::memory_order_release);
    }
  }
  return current;
}
