#pragma once
// Shared set-up of the calendar tests: a private installation folder (its config/ with the files a
// test stages) and user folder, a manager built over them in a chosen local zone, and the fixtures.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/Recurrence.h"
#include "support/TestSupport.h"

namespace caltest {

constexpr std::int64_t kDay = 86400;
// The first run's first calendar, shown.
constexpr int kWorkCalendar = 1;

// The text of tests/calendar/fixtures/<name>.
std::string fixture(const std::string& name);
std::string fixturePath(const std::string& name);

// Zone data from the staged installation, fixed for the whole test process.
void useStagedZoneData();

// What `body` reports when run in a child process of its own (forked), whose text is the whole
// report; a child that did not end by itself reports that too.
std::string reportOfChild(const std::function<std::string()>& body);

class CalendarFolders {
 public:
  CalendarFolders();
  // Copies a fixture into the installation's config/ under `name`.
  void stageConfig(const std::string& fixtureName, const std::string& name);
  CCalendarMgr::Options options(std::int64_t now = kDefaultNow) const;
  // A manager over these folders with LOCAL_TIME_ZONE_ID = `zone` ("" leaves it unset).
  std::unique_ptr<CCalendarMgr> manager(const std::string& zone = "Asia/Shanghai",
                                        std::int64_t now = kDefaultNow) const;
  std::unique_ptr<CCalendarMgr> manager(const CCalendarMgr::Options& options, const std::string& zone) const;

  const std::string& installDir() const { return install_.path(); }
  const std::string& userDir() const { return user_.path(); }
  std::string dbPath() const { return user_ / "calendars.db"; }

  // 2026-06-15 12:00:00Z.
  static constexpr std::int64_t kDefaultNow = 1781524800;

 private:
  testsupport::TempDir install_;
  testsupport::TempDir user_;
};

// Runs `body` in a child process and waits for it; the child's exit status (or -signal).
int inChild(const std::function<void()>& body);

// Runs `body` on a thread of its own and waits for it at most `bound`; a body still running then
// ends the test program with a message naming `what` (its thread cannot be stopped): a case that
// hangs fails instead of stalling the suite.
void runWithinBound(const std::string& what, std::chrono::seconds bound, std::function<void()> body);

// The CPU time the calling thread has used, in seconds: the bound of a case whose work must stay
// small (a search that runs on for seconds fails it).
double threadCpuSeconds();

// One expansion of a rule at the manager's bounds, run within `bound` (runWithinBound), and the CPU
// time it took.
struct TimedExpansion {
  calendar::RecurrenceResult result;
  double cpuSeconds = 0;
};
TimedExpansion expandWithinBound(const std::string& rrule, std::int64_t dtStart, calendar::RecurrenceClock clock,
                                 calendar::RecurrenceWindow window, std::chrono::seconds bound,
                                 const std::function<void(std::int64_t)>& take,
                                 calendar::RecurrenceMemo* memo = nullptr);

// Appends ";NAME=v1,v2,..." to a rule's text; nothing where `values` is empty.
void appendRuleValues(std::ostream& out, const char* name, const std::vector<int>& values);

// Appends ";BYDAY=2MO,TU,..." for (ordinal, weekday 0 Sunday) pairs, ordinal 0 written bare; nothing
// where `days` is empty.
void appendRuleDays(std::ostream& out, const std::vector<std::pair<int, int>>& days);

}  // namespace caltest
