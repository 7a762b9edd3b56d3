#pragma once
// The plain object lock of the long-lived folder, rule, task and service objects: a non-recursive
// POSIX mutex with default attributes, plus the condition that is made and destroyed with it.
//
// The lock is initialised on construction and destroyed on destruction; owners that call init() and
// destroy() themselves may do so, both are idempotent. It is BasicLockable, so std::lock_guard works.

#include <pthread.h>

class PthreadLock {
 public:
  PthreadLock();
  ~PthreadLock();

  PthreadLock(const PthreadLock&) = delete;
  PthreadLock& operator=(const PthreadLock&) = delete;

  // 0, or the error of pthread_mutex_init / pthread_cond_init (logged). The condition is made only
  // when the mutex was.
  int init();
  // 0, or the error of pthread_mutex_destroy (logged; a locked mutex is not destroyed).
  int destroy();
  bool initialised() const { return mutexReady_; }

  // 0, or an error when the mutex is not initialised (logged) or the call failed.
  int lock();
  // 0 when the mutex was free and is now held; EBUSY when another holds it.
  int tryLock();
  int unlock();

  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;  // never waited on; kept with the mutex as its owners expect
  bool mutexReady_ = false;
  bool condReady_ = false;
};
