/*
 * Turns day numbers into a scale's calendar fields and back with an ICU calendar chosen by the
 * locale keyword "@calendar=<scale>". The calendar is kept in GMT, so each day starts at a whole
 * multiple of kMillisPerDay. If building it fails, calendar_ stays null; of() then returns zeroed
 * fields and dayOf() returns the int64 minimum. Each call rewrites that one calendar's time or
 * fields before reading it. utcText() formats instants through a static Gregorian Days built on
 * its first call.
 */
#include "calendar/IcuDayReference.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cstdio>
#include <limits>

namespace icuref {

namespace {

constexpr double kMillisPerDay = 86400000.0;

}  // namespace

struct Days::Calendar {
  std::unique_ptr<icu::Calendar> icu;
};

Days::Days(const std::string& scale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale(("@calendar=" + scale).c_str());
  std::unique_ptr<icu::Calendar> icu(icu::Calendar::createInstance(*icu::TimeZone::getGMT(), locale, status));
  // A failure leaves calendar_ null, which valid() reports.
  if (U_FAILURE(status) || icu == nullptr) return;
  // The C API refuses this for the scales built on the Gregorian calendar; the class takes it.
  if (auto* gregorian = dynamic_cast<icu::GregorianCalendar*>(icu.get())) {
    gregorian->setGregorianChange(-std::numeric_limits<double>::infinity(), status);
    if (U_FAILURE(status)) return;
  }
  calendar_ = std::make_unique<Calendar>(Calendar{std::move(icu)});
}

Days::~Days() = default;

DayFields Days::of(std::int64_t day) {
  if (calendar_ == nullptr) return DayFields{};
  icu::Calendar& icu = *calendar_->icu;
  UErrorCode status = U_ZERO_ERROR;
  icu.setTime(static_cast<double>(day) * kMillisPerDay, status);
  DayFields fields;
  fields.extendedYear = icu.get(UCAL_EXTENDED_YEAR, status);
  fields.month = icu.get(UCAL_MONTH, status);
  fields.leapMonth = icu.get(UCAL_IS_LEAP_MONTH, status) != 0;
  fields.date = icu.get(UCAL_DATE, status);
  fields.dayOfYear = icu.get(UCAL_DAY_OF_YEAR, status);
  fields.weekday = icu.get(UCAL_DAY_OF_WEEK, status);
  if (U_FAILURE(status)) return DayFields{};
  return fields;
}

std::int64_t Days::dayOf(int extendedYear, int month, int date) {
  if (calendar_ == nullptr) return std::numeric_limits<std::int64_t>::min();
  icu::Calendar& icu = *calendar_->icu;
  UErrorCode status = U_ZERO_ERROR;
  // clear() drops the time and fields an earlier call left, so only these three fields fix the
  // date. ICU's month is one lower than the argument: March, 3, becomes 2.
  icu.clear();
  icu.set(UCAL_EXTENDED_YEAR, extendedYear);
  icu.set(UCAL_MONTH, month - 1);
  icu.set(UCAL_DATE, date);
  const double millis = icu.getTime(status);
  if (U_FAILURE(status)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(millis / kMillisPerDay);
}

std::string utcText(std::int64_t instant) {
  static Days gregorian("gregorian");
  // Floor division, so instants before 1970 fall on the earlier day: -1 gives -((1 + 86399) /
  // 86400) = -1, and `second` below is -1 + 86400 = 86399, written 23:59:59.
  const std::int64_t day = instant >= 0 ? instant / 86400 : -((-instant + 86399) / 86400);
  const std::int64_t second = instant - day * 86400;
  const DayFields f = gregorian.of(day);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.extendedYear, f.month + 1, f.date,
                static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
  return text;
}

}  // namespace icuref
