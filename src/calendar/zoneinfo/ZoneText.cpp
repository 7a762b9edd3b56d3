#include "calendar/zoneinfo/ZoneText.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "calendar/zoneinfo/CivilTime.h"
#include "calendar/zoneinfo/PosixTz.h"

namespace zoneinfo {

namespace {

struct Change {
  std::int64_t at = 0;
  int fromOffset = 0;
  int toOffset = 0;
  bool toDst = false;
  std::string toName;
};

struct Observance {
  Change kind;                     // its offsets and name; `at` is the first onset
  std::vector<std::int64_t> more;  // the later onsets (RDATEs)
  std::string rrule;               // or the rule that makes them
};

const std::int64_t kCoverageStart = daysFromCivil(kFirstCoveredYear, 1, 1) * kSecondsPerDay;
// The earliest start of an RRULE: libical's later releases stop expanding a rule after a hundred
// occurrences, which from here still reach past the covered years (and the five it adds).
const std::int64_t kEarliestRuleStart = daysFromCivil(2020, 1, 1) * kSecondsPerDay;
const std::int64_t kCoverageEnd = daysFromCivil(kLastCoveredYear + 1, 1, 1) * kSecondsPerDay;

bool sameKind(const Change& a, const Change& b) {
  return a.fromOffset == b.fromOffset && a.toOffset == b.toOffset && a.toDst == b.toDst && a.toName == b.toName;
}

Change changeOf(const RuleTransition& transition) {
  return Change{transition.at, transition.fromOffset, transition.toOffset, transition.toDst, transition.toName};
}

// The transitions of the file that change anything, in time order.
std::vector<Change> listedChanges(const TzifZone& zone) {
  std::vector<Change> changes;
  for (std::size_t i = 0; i < zone.transitionTimes.size(); ++i) {
    const LocalTimeType& before = zone.types[i == 0 ? 0 : zone.transitionTypes[i - 1]];
    const LocalTimeType& after = zone.types[zone.transitionTypes[i]];
    const Change change{zone.transitionTimes[i], before.utcOffset, after.utcOffset, after.isDst, after.abbreviation};
    const bool changesAnything =
        before.utcOffset != after.utcOffset || before.isDst != after.isDst || before.abbreviation != after.abbreviation;
    if (changesAnything) changes.push_back(change);
  }
  return changes;
}

// The local time in force at `at` under the footer rule.
Change ruleStateAt(const PosixTz& rule, std::int64_t at) {
  Change state{at, rule.stdOffset, rule.stdOffset, false, rule.stdName};
  const int year = civilFromSeconds(at).year;
  for (int y = year - 1; y <= year; ++y) {
    for (const RuleTransition& transition : ruleTransitionsOfYear(rule, y)) {
      if (transition.at <= at) state = changeOf(transition);
    }
  }
  state.fromOffset = state.toOffset;
  state.at = at;
  return state;
}

// The rule's transitions after `after` to the end of the covered years.
std::vector<Change> ruleChanges(const PosixTz& rule, std::int64_t after) {
  std::vector<Change> changes;
  const int firstYear = std::max(kFirstCoveredYear, civilFromSeconds(after).year);
  for (int year = firstYear; year <= kLastCoveredYear; ++year) {
    for (const RuleTransition& transition : ruleTransitionsOfYear(rule, year)) {
      if (transition.at > after && transition.at < kCoverageEnd) changes.push_back(changeOf(transition));
    }
  }
  return changes;
}

// The rule as two observances with yearly RRULEs from its first transition after `after`; none
// when iCalendar cannot say one of its dates.
std::vector<Observance> ruleObservances(const PosixTz& rule, std::int64_t after) {
  const std::string startRule = yearlyRule(rule.dstStart);
  const std::string endRule = yearlyRule(rule.dstEnd);
  if (startRule.empty() || endRule.empty()) return {};
  std::vector<Observance> observances;
  for (bool startsDst : {true, false}) {
    for (int year = civilFromSeconds(after).year; year <= kLastCoveredYear + 1 && observances.size() < 2; ++year) {
      bool found = false;
      for (const RuleTransition& transition : ruleTransitionsOfYear(rule, year)) {
        if (transition.startsDst != startsDst || transition.at <= after) continue;
        observances.push_back(Observance{changeOf(transition), {}, startsDst ? startRule : endRule});
        found = true;
        break;
      }
      if (found) break;
    }
  }
  if (observances.size() != 2) return {};
  std::sort(observances.begin(), observances.end(),
            [](const Observance& a, const Observance& b) { return a.kind.at < b.kind.at; });
  return observances;
}

// One observance per kind of change, in the order of their first onsets.
std::vector<Observance> groupedObservances(const std::vector<Change>& changes) {
  std::vector<Observance> observances;
  for (const Change& change : changes) {
    const auto same = std::find_if(observances.begin(), observances.end(),
                                   [&change](const Observance& o) { return sameKind(o.kind, change); });
    if (same == observances.end()) {
      observances.push_back(Observance{change, {}, {}});
    } else {
      same->more.push_back(change.at);
    }
  }
  return observances;
}

std::string icalOffsetText(int offset) {
  const int magnitude = std::abs(offset);
  char text[16];
  if (magnitude % 60 == 0) {
    std::snprintf(text, sizeof text, "%c%02d%02d", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  } else {
    std::snprintf(text, sizeof text, "%c%02d%02d%02d", offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60, magnitude % 60);
  }
  return text;
}

// RFC 5545: an onset is the wall-clock time before the change, in the offset it changes from.
std::string onsetText(std::int64_t at, int fromOffset) { return icalDateTime(civilFromSeconds(at + fromOffset)); }

void appendObservance(const Observance& observance, std::string& text) {
  const Change& kind = observance.kind;
  const char* component = kind.toDst ? "DAYLIGHT" : "STANDARD";
  text += std::string("BEGIN:") + component + "\r\n";
  text += "TZNAME:" + kind.toName + "\r\n";
  text += "TZOFFSETFROM:" + icalOffsetText(kind.fromOffset) + "\r\n";
  text += "TZOFFSETTO:" + icalOffsetText(kind.toOffset) + "\r\n";
  text += "DTSTART:" + onsetText(kind.at, kind.fromOffset) + "\r\n";
  if (!observance.rrule.empty()) text += "RRULE:" + observance.rrule + "\r\n";
  for (const std::int64_t at : observance.more) text += "RDATE:" + onsetText(at, kind.fromOffset) + "\r\n";
  text += std::string("END:") + component + "\r\n";
}

}  // namespace

bool zoneCalendarText(const std::string& name, const std::string& tzidPrefix, const TzifZone& zone,
                      std::string& text, std::string& error) {
  PosixTz rule;
  const bool hasRule = !zone.footer.empty();
  if (hasRule && !parsePosixTz(zone.footer, rule)) {
    error = name + ": footer rule \"" + zone.footer + "\" cannot be read";
    return false;
  }
  const std::vector<Change> listed = listedChanges(zone);
  // The local time in force when the covered years begin opens the definition; RFC 8536: without
  // transitions the footer rule holds at every time.
  Change opening;
  if (zone.transitionTimes.empty() && hasRule) {
    opening = ruleStateAt(rule, kCoverageStart);
  } else {
    const LocalTimeType& first = zone.types[0];
    opening = Change{kCoverageStart, first.utcOffset, first.utcOffset, first.isDst, first.abbreviation};
    for (const Change& change : listed) {
      if (change.at > kCoverageStart) break;
      opening = Change{kCoverageStart, change.toOffset, change.toOffset, change.toDst, change.toName};
    }
  }
  std::vector<Change> changes{opening};
  for (const Change& change : listed) {
    if (change.at > kCoverageStart && change.at < kCoverageEnd) changes.push_back(change);
  }
  const std::int64_t lastListed =
      zone.transitionTimes.empty() ? kCoverageStart : std::max(zone.transitionTimes.back(), kCoverageStart);
  // RFC 8536: from the last transition on, the footer rule decides, and the C library reads it so
  // even where the transition's own type says otherwise.
  if (hasRule && changes.size() > 1 && changes.back().at == lastListed) {
    const Change state = ruleStateAt(rule, lastListed);
    changes.back().toOffset = state.toOffset;
    changes.back().toDst = state.toDst;
    changes.back().toName = state.toName;
  }
  std::vector<Observance> ruled;
  if (hasRule && rule.hasDst) {
    const std::int64_t ruleStart = std::max(lastListed, kEarliestRuleStart);
    ruled = ruleObservances(rule, ruleStart);
    for (const Change& change : ruleChanges(rule, lastListed)) {
      if (ruled.empty() || change.at <= ruleStart) changes.push_back(change);
    }
  }
  std::vector<Observance> observances = groupedObservances(changes);
  observances.insert(observances.end(), ruled.begin(), ruled.end());

  text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//TUVO//PLIMO2//EN\r\nBEGIN:VTIMEZONE\r\n";
  text += "TZID:" + tzidPrefix + name + "\r\n";
  text += "X-LIC-LOCATION:" + name + "\r\n";
  for (const Observance& observance : observances) appendObservance(observance, text);
  text += "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";
  return true;
}

}  // namespace zoneinfo
