// The rules of another calendar scale that libical's iterator walks (RuleWalk::kLibical): every BY
// part with every scale libical knows, with and without COUNT, SKIP and INTERVAL, each row walked
// in a child process whose every iterator call runs under a CPU-time limit, so that a crash or a
// long call fails the row rather than this process. Rows the judge refuses are not walked: the
// table proves that what the judge lets through to libical is safe.
//
// The same table is the memory proof under valgrind (see the README):
//   PLIMO_SCALE_CALL_SECONDS=60 valgrind --error-exitcode=99 build/release/tests/calendar/calendar_scale_tests
// A row whose child memcheck finds an error exits with 99 and fails. PLIMO_SCALE_ONLY=<scale> walks
// the rows of one scale, to split the run.
#include <gtest/gtest.h>
#include <libical/ical.h>
#include <signal.h>
#include <strings.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "calendar/RecurrenceRuleCheck.h"
#include "calendar/RecurrenceScale.h"

namespace {

constexpr int kCalls = 12;            // iterator calls per walk
constexpr std::size_t kParallel = 4;  // rows walked at once
constexpr int kCallTimedOut = 97;     // the child's exit status when a call ran over its limit

// Seconds of CPU time one iterator call may take (more under valgrind).
double callSeconds() {
  const char* text = std::getenv("PLIMO_SCALE_CALL_SECONDS");
  return text != nullptr ? std::atof(text) : 1.0;
}

std::vector<std::string> scales() {
  std::vector<std::string> names;
  icalarray* supported = icalrecurrencetype_rscale_supported_calendars();
  for (size_t i = 0; i < supported->num_elements; ++i) {
    names.emplace_back(*static_cast<const char**>(icalarray_element_at(supported, i)));
  }
  icalarray_free(supported);
  return names;
}

// Every BY part, alone and in the combinations whose dates a scale can lack.
const char* const kParts[] = {
    "",
    "BYMONTH=1",
    "BYMONTH=1,3,5,7,9,11",
    "BYMONTH=12",
    "BYMONTH=2L",
    "BYMONTH=5L",
    "BYMONTH=8L",
    "BYMONTH=12L",
    "BYMONTHDAY=1",
    "BYMONTHDAY=29",
    "BYMONTHDAY=30",
    "BYMONTHDAY=31",
    "BYMONTHDAY=-1",
    "BYMONTHDAY=-30",
    "BYMONTHDAY=1,5,10,15,20,25,29,30,31",
    "BYYEARDAY=1",
    "BYYEARDAY=355",
    "BYYEARDAY=366",
    "BYYEARDAY=-1",
    "BYYEARDAY=-366",
    "BYYEARDAY=1,100,200,300,354,355,366",
    "BYWEEKNO=1",
    "BYWEEKNO=53",
    "BYWEEKNO=-1",
    "BYDAY=MO",
    "BYDAY=1MO",
    "BYDAY=-1SU",
    "BYDAY=5FR",
    "BYDAY=53MO",
    "BYDAY=MO,TU,WE,TH,FR,SA,SU",
    "BYDAY=MO;BYSETPOS=1",
    "BYDAY=MO,TU;BYSETPOS=-1",
    "BYMONTHDAY=1,15;BYSETPOS=2",
    "BYHOUR=9,17;BYMINUTE=0,30",
    "BYSECOND=0,30",
    "BYMONTH=5L;BYMONTHDAY=30",
    "BYMONTH=2;BYMONTHDAY=30",
    "BYMONTH=12;BYMONTHDAY=30",
    "BYMONTH=1;BYDAY=MO",
    "BYMONTH=1;BYDAY=1MO",
    "BYMONTHDAY=13;BYDAY=FR",
    "BYMONTH=12;BYMONTHDAY=-1;BYDAY=SU",
    "BYYEARDAY=100;BYDAY=MO",
};

const char* const kFrequencies[] = {"WEEKLY", "MONTHLY", "YEARLY"};

const char* const kModifiers[] = {
    "", "COUNT=10", "SKIP=FORWARD", "SKIP=BACKWARD", "INTERVAL=2;SKIP=FORWARD", "INTERVAL=3",
};

void callTimedOut(int) { _exit(kCallTimedOut); }

// Arms the CPU-time limit of the next call.
void limitCall(double seconds) {
  struct itimerval limit {};
  limit.it_value.tv_sec = static_cast<time_t>(seconds);
  limit.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(limit.it_value.tv_sec)) * 1e6);
  setitimer(ITIMER_VIRTUAL, &limit, nullptr);
}

// Walks the rule as the listing does: from the first occurrence, and from a later start.
[[noreturn]] void walkInChild(const std::string& rrule, double seconds) {
  signal(SIGVTALRM, callTimedOut);
  struct icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
  for (const char* from : {"", "20310301T000000"}) {
    limitCall(seconds);
    icalrecur_iterator* iterator = icalrecur_iterator_new(rule, icaltime_from_string("20261209T090000"));
    // libical finds no first date from this start (the series lists nothing).
    if (iterator == nullptr) break;
    if (*from != '\0') icalrecur_iterator_set_start(iterator, icaltime_from_string(from));
    for (int call = 0; call < kCalls; ++call) {
      limitCall(seconds);
      const struct icaltimetype next = icalrecur_iterator_next(iterator);
      if (icaltime_is_null_time(next)) break;
    }
    limitCall(0);
    icalrecur_iterator_free(iterator);
  }
  if (rule.rscale != nullptr) icalmemory_free_buffer(rule.rscale);
  _exit(0);
}

// What went wrong with a row's child, from its status ("" when its walk ended well).
std::string faultOf(int status) {
  if (WIFSIGNALED(status)) return "the walk died of signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status)) return "the walk ended oddly";
  switch (WEXITSTATUS(status)) {
    case 0: return {};
    case kCallTimedOut: return "an iterator call ran over its limit";
    default: return "the walk exited with " + std::to_string(WEXITSTATUS(status));
  }
}

// Walks rows in child processes, a few at once.
class RowWalks {
 public:
  explicit RowWalks(double seconds) : seconds_(seconds) {}
  ~RowWalks() { finish(); }

  void start(const std::string& rrule) {
    while (running_.size() >= kParallel) reapOne();
    const pid_t child = fork();
    ASSERT_GE(child, 0) << "fork: " << rrule;
    if (child == 0) walkInChild(rrule, seconds_);
    running_.emplace_back(child, rrule);
  }
  void finish() {
    while (!running_.empty()) reapOne();
  }

 private:
  void reapOne() {
    int status = 0;
    const pid_t child = waitpid(-1, &status, 0);
    for (auto it = running_.begin(); it != running_.end(); ++it) {
      if (it->first != child) continue;
      const std::string fault = faultOf(status);
      EXPECT_TRUE(fault.empty()) << it->second << ": " << fault;
      running_.erase(it);
      return;
    }
    ADD_FAILURE() << "waitpid answered " << child;
    running_.clear();
  }

  double seconds_;
  std::vector<std::pair<pid_t, std::string>> running_;
};

// Walks a plain rule of the scale here, so that ICU's caches of its calendar (new moons, years)
// are filled once and every row's child inherits them instead of filling them again.
void warmUp(const std::string& scale) {
  for (const char* frequency : {"MONTHLY", "YEARLY;BYMONTHDAY=1,15"}) {
    const std::string rrule = "RSCALE=" + scale + ";FREQ=" + frequency;
    struct icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
    for (const char* from : {"", "20310301T000000"}) {
      icalrecur_iterator* iterator = icalrecur_iterator_new(rule, icaltime_from_string("20261209T090000"));
      if (iterator == nullptr) continue;
      if (*from != '\0') icalrecur_iterator_set_start(iterator, icaltime_from_string(from));
      for (int call = 0; call < 2 * kCalls; ++call) icalrecur_iterator_next(iterator);
      icalrecur_iterator_free(iterator);
    }
    if (rule.rscale != nullptr) icalmemory_free_buffer(rule.rscale);
  }
}

TEST(ScaleIteratorTable, EveryRuleHandedToLibicalIsWalkedSafely) {
  RowWalks walks(callSeconds());
  // PLIMO_SCALE_ONLY=<scale> walks the rows of one scale (a memcheck run may be split so).
  const char* only = std::getenv("PLIMO_SCALE_ONLY");
  int walked = 0;
  for (const std::string& scale : scales()) {
    if (only != nullptr && ::strcasecmp(only, scale.c_str()) != 0) continue;
    walks.finish();
    warmUp(scale);
    for (const char* frequency : kFrequencies) {
      for (const char* part : kParts) {
        for (const char* modifier : kModifiers) {
          std::string rrule = "RSCALE=" + scale + ";FREQ=" + frequency;
          if (*part != '\0') rrule += std::string(";") + part;
          if (*modifier != '\0') rrule += std::string(";") + modifier;
          if (!calendar::checkRecurrenceRule(rrule).accepted) continue;
          struct icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
          const bool handed = calendar::walkOf(rule) == calendar::RuleWalk::kLibical;
          if (rule.rscale != nullptr) icalmemory_free_buffer(rule.rscale);
          if (!handed) continue;
          ++walked;
          walks.start(rrule);
        }
      }
    }
  }
  walks.finish();
  // Most shapes of every scale are walked by libical.
  EXPECT_GT(walked, only != nullptr ? 100 : 1000);
}

}  // namespace
