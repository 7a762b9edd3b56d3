#include "calendar/recurrence/ScaleMonthCache.h"

#include <strings.h>
#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "calendar/recurrence/ScaleMonthTable.h"
#include "runtime/Logger.h"

namespace calendar {

namespace {

constexpr double kMillisPerDay = 86400000.0;
// The mean lunation: the months of a lunar scale begin within a few days of a multiple of it after
// any other month's beginning, so that the count of months between two beginnings is their
// distance in lunations, rounded.
constexpr double kLunation = 29.530588853;
// A search for a month or a year moves by estimates and then month by month; it never needs more.
constexpr int kMostEstimates = 16;
constexpr int kMostSteps = 64;
// Months kept at most for a scale (about five thousand years, some megabytes).
constexpr std::int64_t kMostKept = 60000;
// Months of a table compared with ICU's when it is read: a table of another ICU differs in some
// month, and every later month's first day follows from the earlier ones' lengths.
constexpr int kTableSamples = 16;

std::mutex tableFolderMutex;
std::string sharedTableFolder;  // under tableFolderMutex

bool named(const std::string& rscale, const char* name) { return ::strcasecmp(rscale.c_str(), name) == 0; }

// ICU's calendar of the scale in UTC. The Gregorian calendar and the scales ICU builds on it
// (Buddhist, Japanese, ROC, ISO 8601) turn Julian before October 1582 unless told otherwise: RFC 5545
// and RFC 7529 read the Gregorian calendar proleptically, so the change goes to the earliest date
// ICU knows. (ICU's C API refuses that for the scales built on it; the class takes it.)
std::unique_ptr<icu::Calendar> openCalendar(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(
      icu::Calendar::createInstance(*icu::TimeZone::getGMT(), icu::Locale(("@calendar=" + name).c_str()), status));
  if (U_FAILURE(status) || calendar == nullptr) return nullptr;
  if (auto* gregorian = dynamic_cast<icu::GregorianCalendar*>(calendar.get())) {
    gregorian->setGregorianChange(-std::numeric_limits<double>::infinity(), status);
    if (U_FAILURE(status)) return nullptr;
  }
  return calendar;
}

}  // namespace

struct ScaleMonths::IcuCalendar {
  std::unique_ptr<icu::Calendar> calendar;
};

std::string scaleName(const std::string& rscale) {
  std::string name = rscale;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

std::unique_ptr<ScaleMonths> ScaleMonths::open(const std::string& rscale) {
  const std::string key = scaleName(rscale);
  std::unique_ptr<icu::Calendar> calendar = openCalendar(key);
  if (calendar == nullptr) return nullptr;
  return std::unique_ptr<ScaleMonths>(
      new ScaleMonths(std::make_unique<IcuCalendar>(IcuCalendar{std::move(calendar)}), key));
}

std::shared_ptr<ScaleMonths> ScaleMonths::of(const std::string& rscale) {
  static std::mutex registryMutex;
  static std::map<std::string, std::shared_ptr<ScaleMonths>> registry;
  const std::string key = scaleName(rscale);
  const std::lock_guard<std::mutex> lock(registryMutex);
  const auto found = registry.find(key);
  if (found != registry.end()) return found->second;
  std::shared_ptr<ScaleMonths> months = open(key);
  registry.emplace(key, months);
  return months;
}

void ScaleMonths::readTablesFrom(const std::string& folder) {
  const std::lock_guard<std::mutex> lock(tableFolderMutex);
  sharedTableFolder = folder;
}

std::unique_ptr<ScaleMonths> ScaleMonths::withTablesIn(const std::string& rscale, const std::string& folder) {
  std::unique_ptr<ScaleMonths> months = open(rscale);
  if (months != nullptr) {
    months->ownFolder_ = true;
    months->tableFolder_ = folder;
  }
  return months;
}

ScaleMonths::ScaleMonths(std::unique_ptr<IcuCalendar> calendar, const std::string& rscale)
    : calendar_(std::move(calendar)),
      name_(rscale),
      hebrew_(named(rscale, "hebrew")),
      leapMonths_(named(rscale, "chinese") || named(rscale, "dangi")) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Calendar* icu = calendar_->calendar.get();
  monthsPerYear_ = icu->getMaximum(UCAL_MONTH) + 1;
  longestMonth_ = icu->getMaximum(UCAL_DATE);
  longestYear_ = icu->getMaximum(UCAL_DAY_OF_YEAR);
  if (rscale.compare(0, 7, "islamic") == 0) meanYear_ = 354.36667;
  icu->setTime(0, status);
  lunarAnchor_ = 1 - icu->get(UCAL_DATE, status);
  if (U_FAILURE(status)) {
    monthsPerYear_ = 12;
    longestMonth_ = 31;
    longestYear_ = 366;
    lunarAnchor_ = 0;
  }
}

ScaleMonths::~ScaleMonths() = default;

bool ScaleMonths::hasMonth(int month, bool leap) const {
  if (hebrew_) return leap ? month == 5 : month >= 1 && month <= 12;
  if (leapMonths_) return month >= 1 && month <= 12;
  return !leap && month >= 1 && month <= monthsPerYear_;
}

ScaleMonths::DayFields ScaleMonths::read(std::int64_t day) {
  // Only the day's fields are asked: ICU works out a month's or a year's length of the Chinese
  // scale from new moons again, at several times the cost of the fields.
  icu::Calendar* icu = calendar_->calendar.get();
  UErrorCode status = U_ZERO_ERROR;
  ++icuReadings_;
  icu->setTime(static_cast<double>(day) * kMillisPerDay, status);
  DayFields fields;
  fields.icuMonth = icu->get(UCAL_MONTH, status);
  const int date = icu->get(UCAL_DATE, status);
  const int yearDay = icu->get(UCAL_DAY_OF_YEAR, status);
  fields.year = icu->get(UCAL_EXTENDED_YEAR, status);
  if (hebrew_) {
    // ICU counts Adar I (a leap month) as the sixth month of every year.
    fields.leap = fields.icuMonth == 5;
    fields.month = fields.icuMonth < 5 ? fields.icuMonth + 1 : fields.icuMonth;
  } else {
    fields.leap = icu->get(UCAL_IS_LEAP_MONTH, status) != 0;
    fields.month = fields.icuMonth + 1;
  }
  fields.firstDay = day - (date - 1);
  fields.yearFirstDay = day - (yearDay - 1);
  fields.valid = U_SUCCESS(status) && date >= 1 && date <= longestMonth_ && yearDay >= 1 && yearDay <= longestYear_;
  return fields;
}

ScaleMonth ScaleMonths::complete(const DayFields& fields) {
  ScaleMonth month;
  month.firstDay = fields.firstDay;
  month.month = fields.month;
  month.leap = fields.leap;
  month.year = fields.year;
  month.yearFirstDay = fields.yearFirstDay;
  // The next month begins within the longest month's span of this one's first day: a day that far
  // on lies in it (every month is longer than the difference of two months' lengths).
  const DayFields next = read(fields.firstDay + longestMonth_);
  if (next.valid) readMonths_.emplace(next.firstDay, next);
  month.length = static_cast<int>(next.firstDay - fields.firstDay);
  const auto knownYear = yearLengths_.find(fields.yearFirstDay);
  if (knownYear != yearLengths_.end()) {
    month.yearLength = knownYear->second;
  } else {
    const DayFields nextYear = read(fields.yearFirstDay + longestYear_);
    month.yearLength = static_cast<int>(nextYear.yearFirstDay - fields.yearFirstDay);
    if (nextYear.valid) yearLengths_.emplace(fields.yearFirstDay, month.yearLength);
  }
  if (!next.valid || month.length < 1 || month.length > longestMonth_ || month.yearLength < 1 ||
      month.yearLength > longestYear_) {
    return ScaleMonth{};
  }
  if (hebrew_ || leapMonths_) {
    month.ordinal = std::llround(static_cast<double>(month.firstDay - lunarAnchor_) / kLunation);
  } else {
    month.ordinal = static_cast<std::int64_t>(month.year) * monthsPerYear_ + fields.icuMonth;
  }
  return month;
}

void ScaleMonths::keep(const ScaleMonth& month) {
  // What is kept is bounded: a walk over more months than that reads some again.
  if (static_cast<std::int64_t>(byFirstDay_.size()) >= kMostKept) {
    byFirstDay_.clear();
    readMonths_.clear();
    yearLengths_.clear();
    byOrdinal_.clear();
  }
  byFirstDay_.emplace(month.firstDay, month);
  readMonths_.erase(month.firstDay);
  byOrdinal_.emplace(month.ordinal, month);
}

ScaleMonth ScaleMonths::knownMonth(std::int64_t ordinal) const {
  if (!table_.empty() && ordinal >= table_.front().ordinal && ordinal <= table_.back().ordinal) {
    return table_[static_cast<std::size_t>(ordinal - table_.front().ordinal)];
  }
  const auto found = byOrdinal_.find(ordinal);
  return found != byOrdinal_.end() ? found->second : ScaleMonth{};
}

ScaleMonth ScaleMonths::lockedMonthAt(std::int64_t day) {
  if (!table_.empty() && day >= table_.front().firstDay && day < table_.back().endDay()) {
    const auto after = std::upper_bound(table_.begin(), table_.end(), day,
                                        [](std::int64_t d, const ScaleMonth& month) { return d < month.firstDay; });
    return *std::prev(after);
  }
  auto after = byFirstDay_.upper_bound(day);
  if (after != byFirstDay_.begin()) {
    const ScaleMonth& before = std::prev(after)->second;
    if (day < before.endDay()) return before;
  }
  const auto pending = readMonths_.find(day);
  const DayFields fields = pending != readMonths_.end() ? pending->second : read(day);
  ScaleMonth month = fields.valid ? complete(fields) : ScaleMonth{};
  if (month.length == 0) {
    // A day ICU cannot read belongs to no month a rule names, and walks go on past it.
    month = ScaleMonth{};
    month.firstDay = month.yearFirstDay = day;
    month.length = month.yearLength = 1;
    month.ordinal = std::numeric_limits<std::int64_t>::min();
    return month;
  }
  keep(month);
  return month;
}

ScaleMonth ScaleMonths::monthAt(std::int64_t day) {
  const std::lock_guard<std::mutex> lock(mutex_);
  lockedLoadTable();
  return lockedMonthAt(day);
}

ScaleMonth ScaleMonths::monthNumbered(std::int64_t ordinal) {
  const std::lock_guard<std::mutex> lock(mutex_);
  lockedLoadTable();
  const ScaleMonth known = knownMonth(ordinal);
  if (known.length != 0) return known;
  const double meanMonth = hebrew_ || leapMonths_ ? kLunation : meanYear_ / monthsPerYear_;
  // A walk month by month finds the month before (or after) kept: the next is where it ends.
  const ScaleMonth before = knownMonth(ordinal - 1);
  if (before.length != 0) return lockedMonthAt(before.endDay());
  const ScaleMonth after = knownMonth(ordinal + 1);
  if (after.length != 0) return lockedMonthAt(after.firstDay - 1);
  ScaleMonth month = lockedMonthAt(0);
  // Jumps by the estimated distance while far, then steps month by month.
  const auto unread = [](const ScaleMonth& m) { return m.ordinal == std::numeric_limits<std::int64_t>::min(); };
  for (int jump = 0; jump < kMostEstimates && !unread(month) && std::llabs(ordinal - month.ordinal) > 1; ++jump) {
    const double distance = static_cast<double>(ordinal - month.ordinal) * meanMonth;
    month = lockedMonthAt(month.firstDay + static_cast<std::int64_t>(std::floor(distance)) + month.length / 2);
  }
  for (int step = 0; step < kMostSteps && !unread(month) && month.ordinal != ordinal; ++step) {
    month = lockedMonthAt(month.ordinal < ordinal ? month.endDay() : month.firstDay - 1);
  }
  return month;
}

ScaleMonth ScaleMonths::firstMonthOf(int year) {
  const std::lock_guard<std::mutex> lock(mutex_);
  lockedLoadTable();
  ScaleMonth month = lockedMonthAt(0);
  for (int jump = 0; jump < kMostEstimates && std::abs(year - month.year) > 1; ++jump) {
    const double distance = static_cast<double>(year - month.year) * meanYear_;
    month = lockedMonthAt(month.yearFirstDay + static_cast<std::int64_t>(std::floor(distance)) + 30);
  }
  for (int step = 0; step < kMostSteps && month.year != year; ++step) {
    month = lockedMonthAt(month.year < year ? month.yearEndDay() : month.yearFirstDay - 1);
  }
  return lockedMonthAt(month.yearFirstDay);
}

std::size_t ScaleMonths::icuReadings() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return icuReadings_;
}

std::string ScaleMonths::tableRefusal() {
  const std::lock_guard<std::mutex> lock(mutex_);
  lockedLoadTable();
  return tableRefusal_;
}

void ScaleMonths::lockedLoadTable() {
  // Only the lunisolar scales' months cost ICU astronomy; the others' are arithmetic.
  if (tableSettled_ || !leapMonths_) return;
  std::string folder = tableFolder_;
  if (!ownFolder_) {
    const std::lock_guard<std::mutex> lock(tableFolderMutex);
    folder = sharedTableFolder;
    if (folder.empty()) return;  // a later use reads it once the folder is named
  }
  tableSettled_ = true;
  if (folder.empty()) return;
  std::vector<ScaleMonth> months;
  if (takeTable(folder + "/" + name_ + ".months", months)) table_ = std::move(months);
}

bool ScaleMonths::takeTable(const std::string& path, std::vector<ScaleMonth>& months) {
  const auto refuse = [&](const std::string& reason) {
    tableRefusal_ = path + ": " + reason;
    LOG_WARN("months of the scale %s: the table %s is not used, ICU works the months out: %s", name_.c_str(),
             path.c_str(), reason.c_str());
    return false;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse(std::string("it cannot be opened: ") + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return refuse("it cannot be read");
  std::string reason;
  if (!decodeScaleMonths(text.str(), name_, months, reason)) return refuse(reason);
  for (std::size_t i = 0; i < months.size(); ++i) {
    months[i].ordinal = std::llround(static_cast<double>(months[i].firstDay - lunarAnchor_) / kLunation);
    if (i > 0 && months[i].ordinal != months[i - 1].ordinal + 1) {
      return refuse("the months beginning on days " + std::to_string(months[i - 1].firstDay) + " and " +
                    std::to_string(months[i].firstDay) + " are not a lunation apart");
    }
  }
  for (int sample = 0; sample < kTableSamples; ++sample) {
    const std::size_t at = (months.size() - 1) * static_cast<std::size_t>(sample) / (kTableSamples - 1);
    if (!agreesWithIcu(months[at])) {
      return refuse("its month beginning on day " + std::to_string(months[at].firstDay) +
                    " (days since 1970-01-01) differs from the running ICU's");
    }
  }
  return true;
}

bool ScaleMonths::agreesWithIcu(const ScaleMonth& month) {
  const DayFields fields = read(month.firstDay);
  if (!fields.valid) return false;
  const ScaleMonth icu = complete(fields);
  return icu.firstDay == month.firstDay && icu.length == month.length && icu.month == month.month &&
         icu.leap == month.leap && icu.year == month.year && icu.yearFirstDay == month.yearFirstDay &&
         icu.yearLength == month.yearLength && icu.ordinal == month.ordinal;
}

}  // namespace calendar
