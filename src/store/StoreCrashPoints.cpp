/*
 * Keeps one process-wide crash-point handler. reach copies it under the lock and calls the copy
 * outside it, so a handler may itself call setHandler or reach without deadlock.
 */
#include "store/StoreCrashPoints.h"

#include <mutex>

namespace store_crash_points {

namespace {

std::mutex& handlerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const char*)>& currentHandler() {
  static std::function<void(const char*)> handler;
  return handler;
}

}  // namespace

void setHandler(std::function<void(const char* name)> handler) {
  std::lock_guard<std::mutex> lock(handlerMutex());
  currentHandler() = std::move(handler);
}

void reach(const char* name) {
  std::function<void(const char*)> handler;
  {
    std::lock_guard<std::mutex> lock(handlerMutex());
    handler = currentHandler();
  }
  if (handler) handler(name);
}

}  // namespace store_crash_points
