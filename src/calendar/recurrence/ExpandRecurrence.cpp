#include "calendar/recurrence/ExpandRecurrence.h"

#include <algorithm>
#include <utility>

#include "calendar/recurrence/DailyAndFinerRules.h"
#include "calendar/recurrence/RuleCheck.h"
#include "calendar/recurrence/TimeLine.h"
#include "calendar/recurrence/WalkChoice.h"
#include "calendar/recurrence/WeeklyAndCoarserRules.h"
#include "runtime/StrUtil.h"

namespace calendar {

namespace {

// Records that the rule is refused, so that later expansions need not read it again.
void rememberRefused(RecurrenceMemo* memo) {
  if (memo != nullptr) memo->refused = true;
}

// Parses a rule; false (and libical's error state cleared) when libical rejects it.
bool parseRule(const std::string& rrule, struct icalrecurrencetype& rule) {
  icalerror_clear_errno();
  rule = icalrecurrencetype_from_string(rrule.c_str());
  const bool accepted = rule.freq != ICAL_NO_RECURRENCE && icalerrno == ICAL_NO_ERROR;
  icalerror_clear_errno();
  return accepted;
}

// libical's reading of a rule holds its own copy of RSCALE's value, freed with the reading.
class ScaleNameFree {
 public:
  explicit ScaleNameFree(struct icalrecurrencetype& rule) : rule_(rule) {}
  ~ScaleNameFree() {
    if (rule_.rscale != nullptr) icalmemory_free_buffer(rule_.rscale);
    rule_.rscale = nullptr;
  }
  ScaleNameFree(const ScaleNameFree&) = delete;
  ScaleNameFree& operator=(const ScaleNameFree&) = delete;

 private:
  struct icalrecurrencetype& rule_;
};

}  // namespace

std::set<std::string> excludedDates(const std::string& exDate) {
  std::set<std::string> dates;
  if (exDate.empty()) return dates;
  for (const std::string& item : StrUtil::split(exDate, ",")) {
    if (!item.empty()) dates.insert(item);
  }
  return dates;
}

bool startsNearWindow(const std::string& rrule, bool allDay) {
  struct icalrecurrencetype rule {};
  const ScaleNameFree scaleName(rule);
  if (!parseRule(rrule, rule)) return false;
  switch (walkOf(rule)) {
    case RuleWalk::kPeriods:
      return rule.count <= 0;
    default:
      return !stepsCountedFromFirst(stepRule(rule), allDay);
  }
}

namespace {

RecurrenceResult expandWindow(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                              RecurrenceClock clock, const icaltimezone* dateZone, RecurrenceWindow window,
                              const ExcludedDates& excluded, RecurrenceLimits limits,
                              const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo) {
  RecurrenceResult result;
  if (rrule.empty() || dtStart < kFirstSecond || dtStart > kLastSecond) return result;
  // A refused rule is read once for a series.
  if (memo != nullptr && memo->refused) return result;
  // The judge alone decides which rules are refused: what it accepts, a walk lists.
  struct icalrecurrencetype rule {};
  const ScaleNameFree scaleName(rule);
  if (!checkRecurrenceRule(rrule).accepted || !parseRule(rrule, rule)) {
    rememberRefused(memo);
    return result;
  }
  const icaltimezone* zone = clock.zone != nullptr ? clock.zone : icaltimezone_get_utc_timezone();
  if (duration < 0) duration = 0;
  switch (walkOf(rule)) {
    case RuleWalk::kPeriods: {
      const struct icalrecurrencetype walked = periodRule(rule);
      const PeriodWalkRule walkRule{&walked, untilSeconds(rule.until, zone)};
      return expandPeriods(walkRule, dtStart, duration, {zone, clock.allDay}, dateZone, window, excluded, limits,
                           take, memo);
    }
    default:
      // Daily and finer rules are computed: libical's iterator looks for their next occurrence step by
      // step inside one call (a minute at a time for a minutely rule), for as long as none comes.
      return expandSteps(stepRule(rule), dtStart, duration, {zone, clock.allDay}, dateZone, window, excluded, limits,
                         take, memo);
  }
}

}  // namespace

RecurrenceResult expandRecurrence(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                                  RecurrenceClock clock, const icaltimezone* dateZone, RecurrenceWindow window,
                                  const std::set<std::string>& excluded, RecurrenceLimits limits,
                                  const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo) {
  return expandRecurrenceExcluding(rrule, dtStart, duration, clock, dateZone, window,
                                   ExcludedDates(excluded, dateZone), limits, take, memo);
}

RecurrenceResult expandRecurrenceExcluding(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                                           RecurrenceClock clock, const icaltimezone* dateZone,
                                           RecurrenceWindow window, const ExcludedDates& excluded,
                                           RecurrenceLimits limits, const std::function<void(std::int64_t)>& take,
                                           RecurrenceMemo* memo) {
  // The window is walked in pieces between the spans of excluded dates: a run of excluded dates is
  // passed over as a whole. The first piece lists what still lasts at the window's start; a later
  // one lists only what starts in it, as what lasts into it started in an earlier piece or on an
  // excluded date.
  const auto& spans = excluded.spans();
  auto span = std::lower_bound(spans.begin(), spans.end(), window.start,
                               [](const std::pair<std::int64_t, std::int64_t>& s, std::int64_t at) {
                                 return s.second < at;
                               });
  if (span == spans.end() || span->first > window.end) {
    return expandWindow(rrule, dtStart, duration, clock, dateZone, window, excluded, limits, take, memo);
  }
  // Each piece goes on from where the count of the piece before got. The first piece brings the
  // series' memo up to date, the later ones a copy of it: the series keeps the point its window
  // needs, not one for each piece, and learns where the walk ends when a later piece gets there.
  RecurrenceMemo pieces = memo != nullptr ? *memo : RecurrenceMemo{};
  RecurrenceMemo* pieceMemo = memo != nullptr ? memo : &pieces;
  RecurrenceResult total;
  RecurrenceWindow piece{window.start, std::max(window.start, span->first - 1)};
  std::int64_t lasting = duration;
  for (;;) {
    RecurrenceLimits left = limits;
    left.maxOccurrences = limits.maxOccurrences - total.taken;
    const RecurrenceResult walked =
        expandWindow(rrule, dtStart, lasting, clock, dateZone, piece, excluded, left, take, pieceMemo);
    if (pieceMemo == memo) {
      pieces = *memo;
      pieceMemo = &pieces;
    }
    total.ruleAccepted = walked.ruleAccepted;
    total.capped = total.capped || walked.capped;
    total.overflowed = walked.overflowed;
    total.steps += walked.steps;
    total.countedOver += walked.countedOver;
    total.taken += walked.taken;
    total.offered += walked.offered;
    if (!walked.ruleAccepted || walked.overflowed) break;
    if (span == spans.end() || span->second >= window.end) break;
    lasting = 0;
    piece.start = span->second + 1;
    ++span;
    piece.end = span == spans.end() || span->first > window.end ? window.end : span->first - 1;
  }
  if (memo != nullptr && pieces.ended && !memo->ended) {
    memo->ended = true;
    memo->capped = pieces.capped;
    memo->endAt = pieces.endAt;
  }
  return total;
}

}  // namespace calendar