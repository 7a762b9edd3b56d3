#pragma once
// A reference for dates in any year that shares none of the product's calendar arithmetic: ICU's
// calendar of a scale read one day at a time. ICU's Gregorian calendar, and the scales built on it
// (Buddhist, Japanese, ROC, ISO 8601), switch to the Julian calendar before October 1582; here they
// are made proleptic (the change put at the earliest date ICU knows), the calendar that RFC 5545
// and RFC 7529 use in every year.

#include <cstdint>
#include <memory>
#include <string>

namespace icuref {

// A day's fields in a scale; months as ICU numbers them (from 0).
struct DayFields {
  int extendedYear = 0;
  int month = 0;
  bool leapMonth = false;
  int date = 0;
  int dayOfYear = 0;
  int weekday = 0;  // 1 Sunday .. 7 Saturday, as ICU numbers them
};

class Days {
 public:
  // The calendar of the scale `scale` ("gregorian", "hebrew", ... as libical lists them), in UTC.
  explicit Days(const std::string& scale);
  ~Days();
  Days(const Days&) = delete;
  Days& operator=(const Days&) = delete;

  bool valid() const { return calendar_ != nullptr; }
  // The fields of the day `day` (days since 1970-01-01).
  DayFields of(std::int64_t day);
  // The day (days since 1970-01-01) of a date of the scale, the month numbered from 1; only for a
  // scale without leap months (the Gregorian one above all).
  std::int64_t dayOf(int extendedYear, int month, int date);

 private:
  struct Calendar;
  std::unique_ptr<Calendar> calendar_;
};

// "1700-03-01T09:00:00Z": an instant written from the proleptic Gregorian fields ICU gives it.
std::string utcText(std::int64_t instant);

}  // namespace icuref
