/*
 * Helpers for the calendar tests: fixture paths and text, recurrence-rule text builders,
 * per-thread CPU time, managers over private temporary folders, and ways to run work under a time
 * limit or in a forked child. CalendarFolders loads the staged zone data and creates config/ in
 * its constructor, so stageConfig can write there at once. options() pins the clock to one instant
 * and turns the timer off. manager() sets LOCAL_TIME_ZONE_ID in the process environment before it
 * builds the manager, so the zone is shared by everything in the process that reads it later.
 * expandWithinBound wraps one expandRecurrence call in runWithinBound and threadCpuSeconds.
 * inChild and reportOfChild fork so that a body's crash or exit ends only the child, and
 * reportOfChild returns the child's text through a pipe.
 */
#include "calendar/CalendarTestSupport.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "calendar/IcalSupport.h"

namespace caltest {

std::string fixturePath(const std::string& name) {
  return testsupport::sourceDir() + "/tests/calendar/fixtures/" + name;
}

std::string fixture(const std::string& name) { return testsupport::readFile(fixturePath(name)); }

void useStagedZoneData() { calendar::ensureIcalReady(testsupport::stageDir()); }

// Example: name "BYMONTH" with values {1,3} writes ";BYMONTH=1,3", since the comma goes before
// every value but the first.
void appendRuleValues(std::ostream& out, const char* name, const std::vector<int>& values) {
  if (values.empty()) return;
  out << ";" << name << "=";
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
}

void appendRuleDays(std::ostream& out, const std::vector<std::pair<int, int>>& days) {
  // Index 0 is Sunday, matching the weekday in each pair's second member, so second members must
  // lie in 0..6.
  static const char* const kNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  if (days.empty()) return;
  out << ";BYDAY=";
  for (std::size_t i = 0; i < days.size(); ++i) {
    out << (i ? "," : "");
    // Example: {{2,1},{0,2}} gives ";BYDAY=2MO,TU", and an ordinal of -1 keeps its sign, as in
    // "-1FR".
    if (days[i].first != 0) out << days[i].first;
    out << kNames[days[i].second];
  }
}

double threadCpuSeconds() {
  // CLOCK_THREAD_CPUTIME_ID counts only the calling thread's CPU time, so time spent waiting or
  // sleeping does not add to it.
  struct timespec now {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Example: 2 s and 500000000 ns give 2.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

CalendarFolders::CalendarFolders() {
  // The constructor creates config/ with mode 0700 so that stageConfig can write into it straight
  // away.
  useStagedZoneData();
  ::mkdir((install_ / "config").c_str(), 0700);
}

void CalendarFolders::stageConfig(const std::string& fixtureName, const std::string& name) {
  testsupport::writeFile(install_ / ("config/" + name), fixture(fixtureName));
}

CCalendarMgr::Options CalendarFolders::options(std::int64_t now) const {
  CCalendarMgr::Options options;
  options.installDir = install_.path();
  options.userDir = user_.path();
  // The lambda holds its own copy of `now`, so every call of the manager's clock returns that same
  // instant, such as kDefaultNow.
  options.clock = [now] { return now; };
  // The timer's threads only where a test drives them.
  options.runTimer = false;
  return options;
}

std::unique_ptr<CCalendarMgr> CalendarFolders::manager(const std::string& zone, std::int64_t now) const {
  return manager(options(now), zone);
}

std::unique_ptr<CCalendarMgr> CalendarFolders::manager(const CCalendarMgr::Options& options,
                                                       const std::string& zone) const {
  // An empty zone removes the variable and any other zone overwrites it. The setting stays in the
  // process environment after the manager is built.
  if (zone.empty()) {
    ::unsetenv("LOCAL_TIME_ZONE_ID");
  } else {
    ::setenv("LOCAL_TIME_ZONE_ID", zone.c_str(), 1);
  }
  return std::make_unique<CCalendarMgr>(options);
}

void runWithinBound(const std::string& what, std::chrono::seconds bound, std::function<void()> body) {
  // The promise is owned through a shared_ptr that the detached thread also holds, so a body that
  // outlives this call can still set it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // The thread is detached because a hung body could never be joined, and destroying a std::thread
  // that is still joinable calls std::terminate.
  std::thread([done, body = std::move(body)] {
    body();
    done->set_value();
  }).detach();
  // Example: with a 5 s bound, a body that ends after 1 s returns here. A body still running at 5
  // s prints "did not return within 5 s" and aborts the whole process.
  if (finished.wait_for(bound) == std::future_status::ready) return;
  std::fprintf(stderr, "FAILED: %s did not return within %lld s\n", what.c_str(), static_cast<long long>(bound.count()));
  // The message is flushed before abort, which does not flush stdio streams.
  std::fflush(stderr);
  std::abort();
}

TimedExpansion expandWithinBound(const std::string& rrule, std::int64_t dtStart, calendar::RecurrenceClock clock,
                                 calendar::RecurrenceWindow window, std::chrono::seconds bound,
                                 const std::function<void(std::int64_t)>& take, calendar::RecurrenceMemo* memo) {
  TimedExpansion timed;
  // The lambda captures by reference. That holds because this call either sees the body finish
  // before `timed` is returned or aborts the process.
  runWithinBound(rrule, bound, [&] {
    // Both readings are taken on the worker thread, because the thread clock measures only the
    // thread that calls it.
    const double before = threadCpuSeconds();
    // The manager's own step and occurrence limits bound the expansion, so a test sees the same
    // cut-off the manager applies.
    timed.result = calendar::expandRecurrence(rrule, dtStart, 0, clock, clock.zone, window, {},
                                              {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
                                              take, memo);
    timed.cpuSeconds = threadCpuSeconds() - before;
  });
  return timed;
}

int inChild(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The child ends with _exit, skipping atexit handlers and the flushing of stdio buffers it
    // copied from the parent, so nothing runs or prints twice.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Example: a child killed by SIGABRT (6) gives -6, a body that calls exit(3) gives 3, and a body
  // that returns gives 0.
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

std::string reportOfChild(const std::function<std::string()>& body) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    const std::string report = body();
    std::size_t written = 0;
    while (written < report.size()) {
      const ssize_t n = ::write(pipeEnds[1], report.data() + written, report.size() - written);
      // A write error or a zero-byte write stops the loop, leaving a shorter report.
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::string report;
  char buffer[4096];
  // The read loop ends at end-of-file, which comes only once every write end is closed: the
  // child's when it exits, the parent's by the close above.
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The value appended is the raw wait status, not a decoded exit code or signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report += "\nthe child ended with status " + std::to_string(status);
  return report;
}

}  // namespace caltest
