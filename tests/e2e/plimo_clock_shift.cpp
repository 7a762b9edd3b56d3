// A preloaded library that moves the service's wall clock (CLOCK_REALTIME and what reads it) by
// PLIMO_CLOCK_SHIFT_SECONDS, so that an end-to-end test can start the real service in another year;
// the steady clocks are left alone.

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>

namespace {

long long shiftSeconds() {
  static const long long shift = [] {
    const char* text = std::getenv("PLIMO_CLOCK_SHIFT_SECONDS");
    return text != nullptr ? std::atoll(text) : 0LL;
  }();
  return shift;
}

using ClockGettime = int (*)(clockid_t, struct timespec*);

ClockGettime realClockGettime() {
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, struct timespec* value) {
  const int rc = realClockGettime()(id, value);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) value->tv_sec += shiftSeconds();
  return rc;
}

time_t time(time_t* out) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != nullptr) *out = now.tv_sec;
  return now.tv_sec;
}

int gettimeofday(struct timeval* value, void*) {
  struct timespec now {};
  const int rc = clock_gettime(CLOCK_REALTIME, &now);
  value->tv_sec = now.tv_sec;
  value->tv_usec = now.tv_nsec / 1000;
  return rc;
}

}  // extern "C"
