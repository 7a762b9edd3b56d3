#pragma once
// What the calendar's timed drivers share: wall-clock timing and the staged installation.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

// Runs `measure` (giving a trivially copyable `Figures`) in a child process of its own, so that it
// pays what a process reads once; false when the child failed.
template <class Figures, class Measure>
bool measureInChild(Figures& figures, Measure measure) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(pipeEnds[0]);
    const Figures measured = measure();
    const bool written = ::write(pipeEnds[1], &measured, sizeof measured) == static_cast<ssize_t>(sizeof measured);
    ::_exit(written ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  const bool read = ::read(pipeEnds[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace calbench
