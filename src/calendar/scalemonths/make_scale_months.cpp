// Build tool: writes the month table of a lunisolar scale (ScaleMonthTable.h) from the installed
// ICU, the months the calendar would otherwise ask ICU for one by one in every process: the whole
// years of the scale from the one holding January 1 of the first Gregorian year named to the one
// holding December 31 of the last.
//
// The table is read back before it is written and held to the months it was made from: a month
// the letters cannot spell fails the tool, and the file appears (by a rename) only when complete.
//
// Usage: make_scale_months <scale> <first Gregorian year> <last Gregorian year> <output file>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "calendar/recurrence/DateArithmetic.h"
#include "calendar/recurrence/ScaleMonthCache.h"
#include "calendar/recurrence/ScaleMonthTable.h"

namespace {

bool sameMonth(const calendar::ScaleMonth& a, const calendar::ScaleMonth& b) {
  return a.firstDay == b.firstDay && a.length == b.length && a.month == b.month && a.leap == b.leap &&
         a.year == b.year && a.yearFirstDay == b.yearFirstDay && a.yearLength == b.yearLength;
}

// The months of the scale's whole years over the Gregorian years, as ICU gives them; empty when
// ICU cannot read one.
std::vector<calendar::ScaleMonth> readMonths(calendar::ScaleMonths& scale, int firstYear, int lastYear) {
  std::vector<calendar::ScaleMonth> months;
  const std::int64_t lastDay = calendar::dates::daysFromCivil(lastYear, 12, 31);
  calendar::ScaleMonth month = scale.monthAt(calendar::dates::daysFromCivil(firstYear, 1, 1));
  month = scale.monthAt(month.yearFirstDay);
  while (month.firstDay <= lastDay || (!months.empty() && month.year == months.back().year)) {
    if (month.length == 0 || month.ordinal == std::numeric_limits<std::int64_t>::min()) return {};
    months.push_back(month);
    month = scale.monthAt(month.endDay());
  }
  return months;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::cerr << "usage: make_scale_months <scale> <first Gregorian year> <last Gregorian year> <output file>\n";
    return 2;
  }
  const std::string scale = argv[1];
  const int firstYear = std::atoi(argv[2]);
  const int lastYear = std::atoi(argv[3]);
  const std::string output = argv[4];
  const std::unique_ptr<calendar::ScaleMonths> icu = calendar::ScaleMonths::withTablesIn(scale, "");
  if (icu == nullptr || firstYear > lastYear) {
    std::cerr << "make_scale_months: no ICU calendar for the scale " << scale << " or no years\n";
    return 1;
  }
  const std::vector<calendar::ScaleMonth> months = readMonths(*icu, firstYear, lastYear);
  if (months.empty()) {
    std::cerr << "make_scale_months: ICU cannot read a month of the scale " << scale << "\n";
    return 1;
  }
  const std::string text = calendar::encodeScaleMonths(scale, months);
  std::vector<calendar::ScaleMonth> spelled;
  std::string reason;
  if (!calendar::decodeScaleMonths(text, scale, spelled, reason)) {
    std::cerr << "make_scale_months: the table of " << scale << " cannot be read back: " << reason << "\n";
    return 1;
  }
  for (std::size_t i = 0; i < months.size(); ++i) {
    if (i >= spelled.size() || !sameMonth(months[i], spelled[i])) {
      std::cerr << "make_scale_months: the table of " << scale << " spells the month beginning on day "
                << months[i].firstDay << " otherwise than ICU gives it\n";
      return 1;
    }
  }
  const std::string partial = output + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "make_scale_months: cannot write " << partial << "\n";
      return 1;
    }
  }
  if (std::rename(partial.c_str(), output.c_str()) != 0) {
    std::perror(("make_scale_months: rename " + partial).c_str());
    return 1;
  }
  return 0;
}
