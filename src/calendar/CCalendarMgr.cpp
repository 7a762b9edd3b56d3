#include "calendar/CCalendarMgr.h"

#include <mutex>

CCalendarMgr* CCalendarMgr::getInstance() {
  static CCalendarMgr* instance = nullptr;
  static std::mutex creation;
  if (instance == nullptr) {
    std::lock_guard<std::mutex> lock(creation);
    if (instance == nullptr) instance = new CCalendarMgr();
  }
  return instance;
}
