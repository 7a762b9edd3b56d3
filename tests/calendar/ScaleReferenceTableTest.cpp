// The rules of other calendar scales list what libical's own walk lists: every BY part with every
// scale libical knows, weekly, monthly and yearly, with and without COUNT, SKIP and INTERVAL. libical
// is the reference: its iterator walks each row in a child process whose every call runs under a
// CPU-time limit (some shapes crash it or keep it searching for minutes), and where it returns, the
// first dates it gives are the first the project's walk lists. Rows the judge refuses are not
// walked. PLIMO_SCALE_ONLY=<scale> walks the rows of one scale.
#include <gtest/gtest.h>
#include <libical/ical.h>
#include <signal.h>
#include <strings.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/IcalSupport.h"
#include "calendar/Recurrence.h"
#include "calendar/RecurrenceRuleCheck.h"

namespace {

constexpr int kCalls = 12;            // dates compared per row
constexpr std::size_t kParallel = 4;  // rows walked at once
constexpr int kCallTimedOut = 97;     // the child's exit status when a call ran over its limit
constexpr int kNoIterator = 96;       // libical found no first date (no reference for the row)
constexpr const char* kStart = "20261209T090000";

// Seconds of CPU time one iterator call may take.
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

// Rows whose libical walk is no reference. libical counts INTERVAL in another scale from another
// period than DTSTART's (RSCALE=HEBREW;FREQ=MONTHLY;INTERVAL=3 from the 29th of Kislev lists Shevat
// first, and a yearly INTERVAL=3 from 5787 lists 5792): those rows are checked by hand against RFC
// 5545's periods elsewhere. A weekly rule naming no month is the Gregorian rule, checked against
// the brute-force reading of RFC 5545 (libical lists Mondays for BYDAY=MO,TU;BYSETPOS=-1). A
// numbered BYDAY in a weekly rule names no day here, a reading the README names; libical drops the
// number. So does SKIP with BYYEARDAY: a day of the year past the year's end names no date here.
// The Gregorian scale's own rules are checked against the brute-force reading of RFC 5545 and 7529.
// With SKIP, libical is compared only where SKIP moves DTSTART's day or a BYMONTHDAY of every month:
// elsewhere it moves DTSTART's day although BYDAY names the days (Coptic BYDAY=1MO;SKIP=FORWARD
// lists a Sunday), drops a moved date BYMONTH does not name in a monthly rule, moves the Hebrew
// Elul 30 to Tishri 30 rather than Tishri 1, and takes the Chinese fifth month for 5L with FORWARD
// in a year whose leap month follows another month (2031); those rules are checked by hand.
bool comparable(const std::string& scale, const std::string& frequency, const std::string& part,
                const std::string& modifier) {
  if (::strcasecmp(scale.c_str(), "gregorian") == 0) return false;
  if (modifier.find("INTERVAL") != std::string::npos) return false;
  if (modifier.find("SKIP") != std::string::npos &&
      (::strcasecmp(scale.c_str(), "hebrew") == 0 ||
       (!part.empty() && (part.rfind("BYMONTHDAY=", 0) != 0 || part.find(';') != std::string::npos)))) {
    return false;
  }
  if (frequency != "WEEKLY") return true;
  const bool numbered = part.find("BYDAY=1") != std::string::npos || part.find("BYDAY=-") != std::string::npos ||
                        part.find("BYDAY=5") != std::string::npos;
  return part.find("BYMONTH=") != std::string::npos && !numbered;
}

void callTimedOut(int) { _exit(kCallTimedOut); }

// Arms the CPU-time limit of the next call.
void limitCall(double seconds) {
  struct itimerval limit {};
  limit.it_value.tv_sec = static_cast<time_t>(seconds);
  limit.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(limit.it_value.tv_sec)) * 1e6);
  setitimer(ITIMER_VIRTUAL, &limit, nullptr);
}

// The project's first dates of the rule, as libical writes floating times.
std::string listedDates(const std::string& rrule) {
  const std::int64_t start = calendar::wallClockSeconds(icaltime_from_string(kStart), nullptr);
  std::string dates;
  calendar::expandRecurrence(rrule, start, 0, {nullptr, false}, nullptr, {start, 253402300799}, {},
                             {CCalendarMgr::kMaxRecurrenceSteps, kCalls}, [&](std::int64_t occurrence) {
                               struct icaltimetype time = calendar::secondsToIcalTime(occurrence, nullptr, false);
                               time.zone = nullptr;
                               dates += icaltime_as_ical_string(time);
                               dates += '\n';
                             });
  return dates;
}

// Writes libical's first dates of the rule, one a line, to `out`.
[[noreturn]] void walkInChild(const std::string& rrule, double seconds, int out) {
  // The project's walk runs here too, and first: ICU's Chinese and Korean calendars share caches of
  // years in a process, which libical's walk fills otherwise than the project's.
  const std::string listed = listedDates(rrule);
  signal(SIGVTALRM, callTimedOut);
  struct icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
  limitCall(seconds);
  icalrecur_iterator* iterator = icalrecur_iterator_new(rule, icaltime_from_string(kStart));
  if (iterator == nullptr) _exit(kNoIterator);
  std::string dates;
  for (int call = 0; call < kCalls; ++call) {
    limitCall(seconds);
    const struct icaltimetype next = icalrecur_iterator_next(iterator);
    if (icaltime_is_null_time(next)) break;
    dates += icaltime_as_ical_string(next);
    dates += '\n';
  }
  limitCall(0);
  dates += "--\n" + listed;
  if (write(out, dates.data(), dates.size()) != static_cast<ssize_t>(dates.size())) _exit(1);
  _exit(0);
}

// libical's dates with a date given twice (a day SKIP moved onto one the rule names) given once, as
// a recurrence set holds each instance once; when libical gave as many as were asked for, as many
// of the project's are compared.
std::string distinctDates(const std::string& dates) {
  std::string distinct;
  std::string last;
  int given = 0;
  for (std::size_t from = 0; from < dates.size();) {
    const std::size_t end = dates.find('\n', from);
    const std::string date = dates.substr(from, end - from);
    from = end + 1;
    ++given;
    if (date == last) continue;
    distinct += date + '\n';
    last = date;
  }
  return distinct;
}

// The first `lines` lines of `text`.
std::string firstLines(const std::string& text, std::size_t lines) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < lines && end < text.size(); ++n) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

struct Row {
  pid_t child;
  int pipe;
  std::string rrule;
};

// Walks rows in child processes, a few at once, and compares each with the project's walk.
class RowWalks {
 public:
  explicit RowWalks(double seconds) : seconds_(seconds) {}
  ~RowWalks() { finish(); }

  void start(const std::string& rrule) {
    while (running_.size() >= kParallel) reapOne();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << "fork: " << rrule;
    if (child == 0) {
      close(ends[0]);
      walkInChild(rrule, seconds_, ends[1]);
    }
    close(ends[1]);
    running_.push_back({child, ends[0], rrule});
  }
  void finish() {
    while (!running_.empty()) reapOne();
  }
  int compared() const { return compared_; }
  int unanswered() const { return unanswered_; }

 private:
  void reapOne() {
    int status = 0;
    const pid_t child = waitpid(-1, &status, 0);
    for (auto it = running_.begin(); it != running_.end(); ++it) {
      if (it->child != child) continue;
      std::string reference;
      char buffer[4096];
      for (ssize_t n; (n = read(it->pipe, buffer, sizeof buffer)) > 0;) reference.append(buffer, static_cast<std::size_t>(n));
      close(it->pipe);
      const std::size_t split = reference.find("--\n");
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && split != std::string::npos) {
        ++compared_;
        const std::string given = reference.substr(0, split);
        const std::string expected = distinctDates(given);
        std::string listed = reference.substr(split + 3);
        // Where libical was stopped after as many dates as were asked for, as many are compared; so
        // too where it gave up a rule without COUNT early (its search for a leap month stops after
        // some centuries: the Chinese 8L of 2606).
        if (std::count(given.begin(), given.end(), '\n') == kCalls || it->rrule.find("COUNT") == std::string::npos) {
          listed = firstLines(listed, static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n')));
        }
        EXPECT_EQ(listed, expected) << it->rrule;
      } else {
        ++unanswered_;
      }
      running_.erase(it);
      return;
    }
    ADD_FAILURE() << "waitpid answered " << child;
    running_.clear();
  }

  double seconds_;
  std::vector<Row> running_;
  int compared_ = 0;
  int unanswered_ = 0;
};

TEST(ScaleReferenceTable, EveryRuleOfAnotherScaleListsAsLibicalWalksIt) {
  RowWalks walks(callSeconds());
  // PLIMO_SCALE_RULE=<rule> compares that rule alone.
  if (const char* rule = std::getenv("PLIMO_SCALE_RULE")) {
    walks.start(rule);
    walks.finish();
    std::printf("%s", listedDates(rule).c_str());
    return;
  }
  const char* only = std::getenv("PLIMO_SCALE_ONLY");
  for (const std::string& scale : scales()) {
    if (only != nullptr && ::strcasecmp(only, scale.c_str()) != 0) continue;
    for (const char* frequency : kFrequencies) {
      for (const char* part : kParts) {
        for (const char* modifier : kModifiers) {
          std::string rrule = "RSCALE=" + scale + ";FREQ=" + frequency;
          if (*part != '\0') rrule += std::string(";") + part;
          if (*modifier != '\0') rrule += std::string(";") + modifier;
          if (!calendar::checkRecurrenceRule(rrule).accepted || !comparable(scale, frequency, part, modifier)) continue;
          walks.start(rrule);
        }
      }
    }
  }
  walks.finish();
  std::printf("%d rows compared, %d without an answer from libical\n", walks.compared(), walks.unanswered());
  EXPECT_GT(walks.compared(), only != nullptr ? 100 : 1000);
}

}  // namespace
