#pragma once
// The months and years of a calendar scale (RSCALE, RFC 7529) as ICU's calendars give them, kept
// for the whole process: ICU works out a month of the Chinese or Korean scale astronomically (about
// a tenth of a millisecond each), so a month is asked of it once and every walk of every series of
// that scale reads it from here afterwards. The months of the Chinese and Korean scales are read
// instead from a table written at build time (ScaleMonthTable.h) in the folder readTablesFrom
// names, within the years it covers, when a few of its months spread over it agree with the
// running ICU; otherwise ICU is asked, with a warning that names the file and the reason.
//
// Months are numbered as RFC 7529 numbers them (a leap month is the number of the month before it,
// marked as leap: the Hebrew Adar I is 5L). Each month also has an ordinal: consecutive months of
// the scale, leap months included, have consecutive ordinals, so that "k months later" is
// arithmetic on ordinals.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace calendar {

// A scale's name as ICU's calendars and libical's list of scales write it (in lower case).
std::string scaleName(const std::string& rscale);

struct ScaleMonth {
  std::int64_t firstDay = 0;  // days since 1970-01-01
  int length = 0;             // days
  int month = 0;              // 1 for the first month of the year
  bool leap = false;
  int year = 0;  // the scale's year, counted without eras
  std::int64_t yearFirstDay = 0;
  int yearLength = 0;
  std::int64_t ordinal = 0;

  std::int64_t endDay() const { return firstDay + length; }  // the day after the month
  std::int64_t yearEndDay() const { return yearFirstDay + yearLength; }
};

class ScaleMonths {
 public:
  // The months of the scale `rscale` (in any case) shared by the process; null when ICU has no
  // calendar for it.
  static std::shared_ptr<ScaleMonths> of(const std::string& rscale);
  // The folder of the month tables that the shared months of every scale read (at their first
  // use after it is named); none until then.
  static void readTablesFrom(const std::string& folder);
  // Months of their own, not shared, reading the table in `folder` (none when it is empty).
  static std::unique_ptr<ScaleMonths> withTablesIn(const std::string& rscale, const std::string& folder);

  ~ScaleMonths();
  ScaleMonths(const ScaleMonths&) = delete;
  ScaleMonths& operator=(const ScaleMonths&) = delete;

  // The month holding the day `day` (days since 1970-01-01).
  ScaleMonth monthAt(std::int64_t day);
  // The month with the ordinal `ordinal`.
  ScaleMonth monthNumbered(std::int64_t ordinal);
  // The first month of the scale's year `year`.
  ScaleMonth firstMonthOf(int year);
  // The most days a month of the scale has.
  int longestMonth() const { return longestMonth_; }
  // Whether a month numbered `month` (leap or not) is one the scale can have at all.
  bool hasMonth(int month, bool leap) const;
  // How many days' fields were asked of ICU so far.
  std::size_t icuReadings();
  // Why the scale's month table is not used (empty while it is, or none is due).
  std::string tableRefusal();

 private:
  // What one reading of a day gives: its month's and year's first days and the month's number.
  struct DayFields {
    std::int64_t firstDay = 0;
    int month = 0;
    int icuMonth = 0;
    bool leap = false;
    int year = 0;
    std::int64_t yearFirstDay = 0;
    bool valid = false;
  };

  struct IcuCalendar;  // ICU's calendar of the scale

  ScaleMonths(std::unique_ptr<IcuCalendar> calendar, const std::string& rscale);
  static std::unique_ptr<ScaleMonths> open(const std::string& rscale);
  // Reads the scale's month table at the first use after its folder is known; the lock is held.
  void lockedLoadTable();
  // The table's months, with their ordinals; false (and a warning) when they cannot be used.
  bool takeTable(const std::string& path, std::vector<ScaleMonth>& months);
  // Whether ICU gives the month `month` of the table as the table does.
  bool agreesWithIcu(const ScaleMonth& month);
  // Reads the fields of `day` from ICU; the lock is held.
  DayFields read(std::int64_t day);
  // The month of `fields`, with its length and its year's: each is where the next month (or year)
  // begins, which a day the longest month (or year) on belongs to and tells.
  ScaleMonth complete(const DayFields& fields);
  ScaleMonth lockedMonthAt(std::int64_t day);
  // The month with the ordinal when it is kept (length 0 otherwise).
  ScaleMonth knownMonth(std::int64_t ordinal) const;
  void keep(const ScaleMonth& month);

  std::mutex mutex_;
  std::unique_ptr<IcuCalendar> calendar_;  // used under the lock only
  std::string name_;
  // The table's folder when the months are not the shared ones (empty: no table).
  bool ownFolder_ = false;
  std::string tableFolder_;
  bool tableSettled_ = false;     // the table was read (or refused, or none is due)
  std::vector<ScaleMonth> table_;  // consecutive months, ordinals consecutive too
  std::string tableRefusal_;
  std::size_t icuReadings_ = 0;
  bool hebrew_ = false;
  bool leapMonths_ = false;  // the Chinese and Korean scales: a leap month may follow any month
  // Scales whose years all have the same months number their months year x months + index; the
  // others (Chinese, Korean, Hebrew) count lunations from the month holding 1970-01-01.
  int monthsPerYear_ = 12;
  std::int64_t lunarAnchor_ = 0;
  double meanYear_ = 365.2425;
  int longestMonth_ = 31;
  int longestYear_ = 366;
  std::map<std::int64_t, ScaleMonth> byFirstDay_;
  std::map<std::int64_t, DayFields> readMonths_;  // by first day: months read, their length not yet known
  std::map<std::int64_t, int> yearLengths_;        // by first day
  std::unordered_map<std::int64_t, ScaleMonth> byOrdinal_;
};

}  // namespace calendar
