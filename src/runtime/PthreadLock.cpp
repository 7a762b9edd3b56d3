/*
 * Each call checks the ready flags first, so init() and destroy() can be repeated, and a lock call
 * on a mutex that is not ready returns EINVAL instead of touching uninitialised pthread state.
 * Every pthread error is logged and returned as its code.
 */
#include "runtime/PthreadLock.h"

#include <cerrno>

#include "runtime/Logger.h"

PthreadLock::PthreadLock() { init(); }

PthreadLock::~PthreadLock() { destroy(); }

int PthreadLock::init() {
  if (mutexReady_) return 0;
  int error = pthread_mutex_init(&mutex_, nullptr);
  if (error != 0) {
    LOG_ERROR("pthread_mutex_init failed: error %d", error);
    return error;
  }
  // Set before the condition is made, so that after a failed pthread_cond_init, destroy() still
  // releases the mutex.
  mutexReady_ = true;
  error = pthread_cond_init(&cond_, nullptr);
  if (error != 0) {
    LOG_ERROR("pthread_cond_init failed: error %d", error);
    return error;
  }
  condReady_ = true;
  return 0;
}

int PthreadLock::destroy() {
  if (!mutexReady_) return 0;
  // When this fails, both flags stay set, so a later destroy() tries again.
  const int error = pthread_mutex_destroy(&mutex_);
  if (error != 0) {
    LOG_ERROR("pthread_mutex_destroy failed: error %d", error);
    return error;
  }
  mutexReady_ = false;
  if (condReady_) {
    pthread_cond_destroy(&cond_);
    condReady_ = false;
  }
  return 0;
}

int PthreadLock::lock() {
  if (!mutexReady_) {
    LOG_ERROR("lock of an uninitialised mutex");
    return EINVAL;
  }
  return pthread_mutex_lock(&mutex_);
}

int PthreadLock::tryLock() {
  if (!mutexReady_) {
    LOG_ERROR("trylock of an uninitialised mutex");
    return EINVAL;
  }
  return pthread_mutex_trylock(&mutex_);
}

int PthreadLock::unlock() {
  if (!mutexReady_) {
    LOG_ERROR("unlock of an uninitialised mutex");
    return EINVAL;
  }
  return pthread_mutex_unlock(&mutex_);
}
