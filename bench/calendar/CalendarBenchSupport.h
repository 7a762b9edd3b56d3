#pragma once
// What the calendar's timed drivers share: wall-clock timing and the staged installation.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace calbench {

using Clock = std::chrono::steady_clock;

inline double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The fastest of `runs` runs of `body`, in milliseconds.
template <class Body>
double bestOf(int runs, Body body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    body();
    best = std::min(best, millisecondsSince(start));
  }
  return best;
}

// The staged installation: PLIMO_STAGE_DIR, else the build's own stage folder.
inline std::string stageDir() {
  const char* stage = std::getenv("PLIMO_STAGE_DIR");
  return stage != nullptr ? stage : PLIMO_STAGE_DIR_DEFAULT;
}

// The CPU time the whole process has used, in seconds (the timer's threads included).
inline double processCpuSeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace calbench
