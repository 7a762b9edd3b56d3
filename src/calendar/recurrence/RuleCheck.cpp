#include "calendar/recurrence/RuleCheck.h"

#include <libical/ical.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string_view>
#include <vector>

#include "calendar/recurrence/CalendarScales.h"
#include "calendar/recurrence/DateArithmetic.h"

namespace calendar {

namespace {

// libical marks a leap month of a BYMONTH value ("5L", RFC 7529) with this bit.
constexpr short kLeapMonth = 0x1000;
// Two parts of one rule are never this long: a longer number is out of every range.
constexpr std::size_t kMostDigits = 12;

// The parts with a list of numbers, and the values RFC 5545 gives each. libical keeps at most
// `arraySize` - 1 values of a list (the last place holds the list's end).
struct ListPart {
  const char* name;
  int lowest;    // of the values counted from the start
  int highest;
  bool fromEnd;  // -highest .. -lowest are values too
  std::size_t arraySize;
};

enum ListIndex { kBySecond, kByMinute, kByHour, kByMonthDay, kByYearDay, kByWeekNo, kByMonth, kBySetPos, kByDay };
constexpr std::size_t kListCount = 9;

const std::array<ListPart, kListCount>& listParts() {
  static const std::array<ListPart, kListCount> parts = {{
      {"BYSECOND", 0, 60, false, ICAL_BY_SECOND_SIZE},
      {"BYMINUTE", 0, 59, false, ICAL_BY_MINUTE_SIZE},
      {"BYHOUR", 0, 23, false, ICAL_BY_HOUR_SIZE},
      {"BYMONTHDAY", 1, 31, true, ICAL_BY_MONTHDAY_SIZE},
      {"BYYEARDAY", 1, 366, true, ICAL_BY_YEARDAY_SIZE},
      {"BYWEEKNO", 1, 53, true, ICAL_BY_WEEKNO_SIZE},
      {"BYMONTH", 1, 13, false, ICAL_BY_MONTH_SIZE},
      {"BYSETPOS", 1, 366, true, ICAL_BY_SETPOS_SIZE},
      {"BYDAY", 1, 53, true, ICAL_BY_DAY_SIZE},
  }};
  return parts;
}

// libical's array of the list part `index`.
const short* heldArray(std::size_t index, const struct icalrecurrencetype& rule) {
  switch (index) {
    case kBySecond: return rule.by_second;
    case kByMinute: return rule.by_minute;
    case kByHour: return rule.by_hour;
    case kByMonthDay: return rule.by_month_day;
    case kByYearDay: return rule.by_year_day;
    case kByWeekNo: return rule.by_week_no;
    case kByMonth: return rule.by_month;
    case kBySetPos: return rule.by_set_pos;
    default: return rule.by_day;
  }
}

struct WrittenTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool isDate = false;
  bool utc = false;
};

// The rule as its text says it, in libical's encoding where libical has one.
struct WrittenRule {
  icalrecurrencetype_frequency freq = ICAL_NO_RECURRENCE;
  bool hasUntil = false;
  WrittenTime until;
  int count = 0;
  int interval = 1;
  icalrecurrencetype_weekday weekStart = ICAL_MONDAY_WEEKDAY;
  std::array<bool, kListCount> has{};
  std::array<std::vector<short>, kListCount> lists;
  bool hasRscale = false;
  std::string rscale;
  bool hasSkip = false;
  icalrecurrencetype_skip skip = ICAL_SKIP_OMIT;
};

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(separator, from);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(from));
      return pieces;
    }
    pieces.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at the front of `text` (at least one) into `value`; false without a digit.
// A number too long for any range reads as LLONG_MAX.
bool takeDigits(std::string_view& text, long long& value) {
  std::size_t n = 0;
  value = 0;
  while (n < text.size() && isDigit(text[n])) {
    if (value <= LLONG_MAX / 10 - 10) value = value * 10 + (text[n] - '0');
    else value = LLONG_MAX;
    ++n;
  }
  text.remove_prefix(n);
  return n != 0;
}

// A whole value of digits only.
bool readUnsigned(std::string_view text, long long& value) { return takeDigits(text, value) && text.empty(); }

bool readSigned(std::string_view text, bool signAllowed, long long& value) {
  int sign = 1;
  if (signAllowed && !text.empty() && (text.front() == '+' || text.front() == '-')) {
    sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  if (!takeDigits(text, value) || !text.empty()) return false;
  value *= sign;
  return true;
}

icalrecurrencetype_weekday weekdayOf(std::string_view text) {
  static const char* const kNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  const std::string name = upper(text);
  for (int i = 0; i < 7; ++i) {
    if (name == kNames[i]) return static_cast<icalrecurrencetype_weekday>(ICAL_SUNDAY_WEEKDAY + i);
  }
  return ICAL_NO_WEEKDAY;
}

icalrecurrencetype_frequency frequencyOf(std::string_view text) {
  static const std::pair<const char*, icalrecurrencetype_frequency> kNames[] = {
      {"SECONDLY", ICAL_SECONDLY_RECURRENCE}, {"MINUTELY", ICAL_MINUTELY_RECURRENCE},
      {"HOURLY", ICAL_HOURLY_RECURRENCE},     {"DAILY", ICAL_DAILY_RECURRENCE},
      {"WEEKLY", ICAL_WEEKLY_RECURRENCE},     {"MONTHLY", ICAL_MONTHLY_RECURRENCE},
      {"YEARLY", ICAL_YEARLY_RECURRENCE}};
  const std::string name = upper(text);
  for (const auto& entry : kNames) {
    if (name == entry.first) return entry.second;
  }
  return ICAL_NO_RECURRENCE;
}

using dates::daysInMonth;
using dates::isLeapYear;

int fixedNumber(std::string_view text, std::size_t from, std::size_t length) {
  int value = 0;
  for (std::size_t i = from; i < from + length; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// UNTIL: a date (YYYYMMDD) or a date-time (YYYYMMDDTHHMMSS, in UTC with a final Z), each field in
// its range: libical keeps any digits and moves a 13th month into the next year, and reads year 0
// as no end at all. A leap second (60) would be read as the next minute.
std::string readUntil(std::string_view text, WrittenTime& time) {
  const std::string quoted = "UNTIL " + std::string(text);
  const bool shapeOk = [&] {
    if (text.size() != 8 && text.size() != 15 && text.size() != 16) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool fits = i == 8 ? text[i] == 'T' : i == 15 ? text[i] == 'Z' : isDigit(text[i]);
      if (!fits) return false;
    }
    return true;
  }();
  if (!shapeOk) return quoted + " is no date (YYYYMMDD) or date-time (YYYYMMDDTHHMMSS[Z])";
  time.year = fixedNumber(text, 0, 4);
  time.month = fixedNumber(text, 4, 2);
  time.day = fixedNumber(text, 6, 2);
  time.isDate = text.size() == 8;
  time.utc = text.size() == 16;
  if (time.year < 1) return quoted + ": the year 0 does not exist";
  if (time.month < 1 || time.month > 12) return quoted + ": the month is outside 1..12";
  if (time.day < 1 || time.day > daysInMonth(time.year, time.month)) return quoted + ": that month has no such day";
  if (time.isDate) return {};
  time.hour = fixedNumber(text, 9, 2);
  time.minute = fixedNumber(text, 11, 2);
  time.second = fixedNumber(text, 13, 2);
  if (time.hour > 23 || time.minute > 59 || time.second > 59) {
    return quoted + ": the time is outside 00:00:00..23:59:59";
  }
  return {};
}

std::string rangeText(const ListPart& part) {
  std::string text = std::to_string(part.lowest) + ".." + std::to_string(part.highest);
  if (part.fromEnd) text += " or -" + std::to_string(part.highest) + "..-" + std::to_string(part.lowest);
  return text;
}

std::string readNumberList(std::size_t index, std::string_view value, bool rscale, WrittenRule& rule) {
  const ListPart& part = listParts()[index];
  for (std::string_view item : split(value, ',')) {
    // Built only for a fault: a list may hold hundreds of values.
    const std::string_view written = item;
    const auto quoted = [&] { return std::string(part.name) + " value \"" + std::string(written) + "\""; };
    if (item.empty()) return std::string(part.name) + " has an empty value";
    // A leap month (RFC 7529) belongs to a rule with RSCALE only.
    bool leap = false;
    if (index == kByMonth && (item.back() == 'L' || item.back() == 'l')) {
      if (!rscale) return quoted() + ": a leap month needs RSCALE";
      leap = true;
      item.remove_suffix(1);
    }
    long long number = 0;
    if (!readSigned(item, part.fromEnd, number)) return quoted() + " is no number";
    const long long magnitude = number < 0 ? -number : number;
    if (magnitude < part.lowest || magnitude > part.highest) return quoted() + " is outside " + rangeText(part);
    rule.lists[index].push_back(static_cast<short>(leap ? (number | kLeapMonth) : number));
  }
  return {};
}

// BYDAY: weekdays, each with an optional number 1..53 (from the end when negative).
std::string readDays(std::string_view value, WrittenRule& rule) {
  for (std::string_view item : split(value, ',')) {
    const std::string_view written = item;
    const auto quoted = [&] { return "BYDAY value \"" + std::string(written) + "\""; };
    if (item.empty()) return "BYDAY has an empty value";
    int sign = 1;
    const bool hasSign = item.front() == '+' || item.front() == '-';
    if (hasSign) {
      sign = item.front() == '-' ? -1 : 1;
      item.remove_prefix(1);
    }
    long long number = 0;
    const bool numbered = takeDigits(item, number);
    if (hasSign && !numbered) return quoted() + " has a sign without a number";
    const icalrecurrencetype_weekday day = weekdayOf(item);
    if (day == ICAL_NO_WEEKDAY) return quoted() + " is no weekday (SU, MO, TU, WE, TH, FR, SA) with an optional number";
    if (numbered && (number < 1 || number > 53)) return quoted() + ": a numbered weekday takes 1..53 or -53..-1";
    rule.lists[kByDay].push_back(static_cast<short>(sign * (static_cast<int>(day) + 8 * static_cast<int>(number))));
  }
  return {};
}

std::string readPart(const std::string& name, std::string_view value, bool rscale, WrittenRule& rule) {
  const std::string quoted = name + " \"" + std::string(value) + "\"";
  if (name == "FREQ") {
    rule.freq = frequencyOf(value);
    return rule.freq == ICAL_NO_RECURRENCE ? quoted + " is no frequency" : std::string();
  }
  if (name == "UNTIL") {
    rule.hasUntil = true;
    return readUntil(value, rule.until);
  }
  if (name == "COUNT" || name == "INTERVAL") {
    // libical keeps COUNT in an int and INTERVAL in a short: a larger number would be read as
    // another one.
    const long long most = name == "COUNT" ? INT_MAX : SHRT_MAX;
    long long number = 0;
    if (!readUnsigned(value, number)) return quoted + " is no number";
    if (number < 1 || number > most) return quoted + " is outside 1.." + std::to_string(most);
    (name == "COUNT" ? rule.count : rule.interval) = static_cast<int>(number);
    return {};
  }
  if (name == "WKST") {
    rule.weekStart = weekdayOf(value);
    return rule.weekStart == ICAL_NO_WEEKDAY ? quoted + " is no weekday" : std::string();
  }
  if (name == "RSCALE") {
    rule.hasRscale = true;
    rule.rscale = std::string(value);
    return isKnownScale(rule.rscale) ? std::string() : quoted + " is no calendar scale libical knows";
  }
  if (name == "SKIP") {
    rule.hasSkip = true;
    const std::string skip = upper(value);
    rule.skip = skip == "OMIT"       ? ICAL_SKIP_OMIT
                : skip == "BACKWARD" ? ICAL_SKIP_BACKWARD
                : skip == "FORWARD"  ? ICAL_SKIP_FORWARD
                                     : ICAL_SKIP_UNDEFINED;
    return rule.skip == ICAL_SKIP_UNDEFINED ? quoted + " is none of OMIT, BACKWARD, FORWARD" : std::string();
  }
  for (std::size_t i = 0; i < kListCount; ++i) {
    if (name != listParts()[i].name) continue;
    rule.has[i] = true;
    const std::string fault = i == kByDay ? readDays(value, rule) : readNumberList(i, value, rscale, rule);
    if (!fault.empty()) return fault;
    if (rule.lists[i].size() >= listParts()[i].arraySize) {
      return name + " lists " + std::to_string(rule.lists[i].size()) + " values; at most " +
             std::to_string(listParts()[i].arraySize - 1) + " are held";
    }
    return {};
  }
  return "unknown part " + name;
}

// Splits the text into its parts and reads each; "" or the first fault found.
std::string readWritten(const std::string& text, WrittenRule& rule) {
  if (text.empty()) return "the rule is empty";
  std::vector<std::string_view> parts = split(text, ';');
  // A final ";" is common and harmless; any other empty part is not (libical stops reading there).
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  // RSCALE may follow the parts that depend on it.
  const bool rscale = std::any_of(parts.begin(), parts.end(), [](std::string_view part) {
    return upper(part.substr(0, part.find('='))) == "RSCALE";
  });
  std::vector<std::string> seen;
  for (std::string_view part : parts) {
    if (part.empty()) return "the rule has an empty part";
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) return "part \"" + std::string(part) + "\" has no value";
    const std::string name = upper(part.substr(0, equals));
    const std::string_view value = part.substr(equals + 1);
    if (name.empty()) return "part \"" + std::string(part) + "\" has no name";
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return name + " is given twice";
    seen.push_back(name);
    if (value.empty()) return name + " has no value";
    // RFC 5545's grammar has no blank inside a value (libical skips some and stops at others).
    if (value.find_first_of(" \t") != std::string_view::npos) {
      return name + " \"" + std::string(value) + "\" holds a blank";
    }
    const std::string fault = readPart(name, value, rscale, rule);
    if (!fault.empty()) return fault;
  }
  if (rule.freq == ICAL_NO_RECURRENCE) return "FREQ is missing";
  if (rule.hasUntil && rule.count != 0) return "COUNT and UNTIL are both given";
  if (rule.hasSkip && !rule.hasRscale) return "SKIP is given without RSCALE";
  // RFC 5545 leaves these parts out of these frequencies, and libical refuses them there.
  if (rule.has[kByWeekNo] && rule.freq != ICAL_YEARLY_RECURRENCE) return "BYWEEKNO belongs to yearly rules only";
  if (rule.has[kByYearDay] && (rule.freq == ICAL_DAILY_RECURRENCE || rule.freq == ICAL_WEEKLY_RECURRENCE ||
                               rule.freq == ICAL_MONTHLY_RECURRENCE)) {
    return "BYYEARDAY does not belong to daily, weekly or monthly rules";
  }
  if (rule.has[kByMonthDay] && rule.freq == ICAL_WEEKLY_RECURRENCE) return "BYMONTHDAY does not belong to weekly rules";
  return {};
}

// libical's reading, freed when done (RSCALE is a copy of its own).
class IcalReading {
 public:
  explicit IcalReading(const std::string& text) {
    icalerror_clear_errno();
    rule_ = icalrecurrencetype_from_string(text.c_str());
    failed_ = rule_.freq == ICAL_NO_RECURRENCE || icalerrno != ICAL_NO_ERROR;
    icalerror_clear_errno();
  }
  ~IcalReading() {
    if (rule_.rscale != nullptr) icalmemory_free_buffer(rule_.rscale);
  }
  IcalReading(const IcalReading&) = delete;
  IcalReading& operator=(const IcalReading&) = delete;

  bool failed() const { return failed_; }
  const struct icalrecurrencetype& rule() const { return rule_; }

 private:
  struct icalrecurrencetype rule_ {};
  bool failed_ = true;
};

std::vector<short> heldList(std::size_t index, const struct icalrecurrencetype& rule) {
  const ListPart& part = listParts()[index];
  const short* values = heldArray(index, rule);
  std::vector<short> held;
  for (std::size_t i = 0; i < part.arraySize && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) held.push_back(values[i]);
  std::sort(held.begin(), held.end());
  return held;
}

// The first part libical holds otherwise than written; "" when it holds them all.
std::string differingPart(const WrittenRule& written, const struct icalrecurrencetype& held) {
  if (held.freq != written.freq) return "FREQ";
  if (held.interval != written.interval) return "INTERVAL";
  if (held.count != written.count) return "COUNT";
  const struct icaltimetype& until = held.until;
  if (written.hasUntil != !icaltime_is_null_time(until)) return "UNTIL";
  if (written.hasUntil) {
    const WrittenTime& w = written.until;
    if (until.year != w.year || until.month != w.month || until.day != w.day || (until.is_date != 0) != w.isDate ||
        (!w.isDate && (until.hour != w.hour || until.minute != w.minute || until.second != w.second ||
                       (icaltime_is_utc(until) != 0) != w.utc))) {
      return "UNTIL";
    }
  }
  if (held.week_start != written.weekStart) return "WKST";
  for (std::size_t i = 0; i < kListCount; ++i) {
    std::vector<short> values = written.lists[i];
    std::sort(values.begin(), values.end());
    if (heldList(i, held) != values) return listParts()[i].name;
  }
  if ((held.rscale != nullptr) != written.hasRscale ||
      (written.hasRscale && ::strcasecmp(held.rscale, written.rscale.c_str()) != 0)) {
    return "RSCALE";
  }
  if (held.skip != written.skip) return "SKIP";
  return {};
}

}  // namespace

RuleVerdict checkRecurrenceRule(const std::string& rrule) {
  RuleVerdict verdict;
  WrittenRule written;
  verdict.fault = readWritten(rrule, written);
  if (!verdict.fault.empty()) return verdict;
  const IcalReading reading(rrule);
  if (reading.failed()) {
    verdict.fault = "libical refuses the rule";
    return verdict;
  }
  const std::string differing = differingPart(written, reading.rule());
  if (!differing.empty()) {
    verdict.fault = "libical reads " + differing + " otherwise than written";
    return verdict;
  }
  verdict.fault = scaleShapeFault(reading.rule());
  if (!verdict.fault.empty()) return verdict;
  verdict.accepted = true;
  return verdict;
}

}  // namespace calendar
