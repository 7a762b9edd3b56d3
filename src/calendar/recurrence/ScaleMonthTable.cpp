/*
 * Writes and reads the text table of a lunisolar scale's months. encodeScaleMonths turns each
 * month into one letter and writes a header (first day, first year, month count and a hash of the
 * letters), then the letter lines and an end line. decodeScaleMonths reads that header back
 * through readHeader, joins the letter lines up to end, and checks their count and hash against
 * it. spell then rebuilds each month's number, year, year's first day and year length from the
 * letters alone. For that, the header's first day and year must be those of a year's first month.
 */
#include "calendar/recurrence/ScaleMonthTable.h"

#include <charconv>
#include <cstdint>
#include <sstream>

namespace calendar {

namespace {

constexpr char kMagic[] = "plimo scale months 1";
constexpr std::size_t kLettersPerLine = 72;
constexpr int kMonthsPerYear = 12;

// Only a length of 29 gives the short letter; every other length is written as a 30-day one. A
// leap month takes the upper-case form, so a 29-day leap month is 'A'.
char letterOf(const ScaleMonth& month) {
  const char letter = month.length == 29 ? 'a' : 'b';
  return month.leap ? static_cast<char>(letter - 'a' + 'A') : letter;
}

// Folds the letters in order, xor then multiply for each byte, so a reordered or altered body
// changes the check in all but rare collisions.
std::uint32_t checkOf(const std::string& letters) {
  std::uint32_t hash = 2166136261u;
  for (const char letter : letters) {
    hash ^= static_cast<unsigned char>(letter);
    hash *= 16777619u;
  }
  return hash;
}

// Accepts only text that is wholly one number of `Number`'s type: as from_chars reports, empty
// text, a trailing character, a leading space or '+', or an out-of-range value fails.
template <typename Number>
bool parseNumber(const std::string& text, Number& value) {
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  return result.ec == std::errc() && result.ptr == end && !text.empty();
}

// The value of the line "`key` value"; false when the line is another.
bool valueOf(const std::string& line, const std::string& key, std::string& value) {
  // The key must be followed by exactly one space at the line's start, and the value keeps
  // everything after that space.
  if (line.compare(0, key.size() + 1, key + " ") != 0) return false;
  value = line.substr(key.size() + 1);
  return true;
}

struct Header {
  std::int64_t firstDay = 0;
  int firstYear = 0;
  std::size_t months = 0;
  std::uint32_t check = 0;
};

bool readHeader(std::istream& in, const std::string& scale, Header& header, std::string& reason) {
  std::string line;
  std::string value;
  // The header lines must come in this fixed order; a line that is missing or out of place fails
  // here rather than being looked for further on.
  if (!std::getline(in, line) || line != kMagic) {
    reason = "the first line is not \"" + std::string(kMagic) + "\"";
    return false;
  }
  if (!std::getline(in, line) || !valueOf(line, "scale", value) || value != scale) {
    reason = "the table is not of the scale " + scale;
    return false;
  }
  // Evaluation stops at the first absent or unparsable line, so the fields after it keep their
  // defaults and the reason cannot say which line failed.
  const bool read = std::getline(in, line) && valueOf(line, "first-day", value) && parseNumber(value, header.firstDay) &&
                    std::getline(in, line) && valueOf(line, "first-year", value) &&
                    parseNumber(value, header.firstYear) && std::getline(in, line) && valueOf(line, "months", value) &&
                    parseNumber(value, header.months) && std::getline(in, line) && valueOf(line, "check", value) &&
                    parseNumber(value, header.check);
  if (!read) reason = "a header line (first-day, first-year, months, check) is missing or malformed";
  return read;
}

// The months the letters spell from the header's first month; false at a letter or a sequence of
// months no scale has.
bool spell(const Header& header, const std::string& letters, std::vector<ScaleMonth>& months, std::string& reason) {
  months.clear();
  months.reserve(letters.size());
  // Months are laid end to end: a first day of 100 and the letters "ab" give months starting at
  // 100 and 129.
  std::int64_t day = header.firstDay;
  for (const char letter : letters) {
    ScaleMonth month;
    month.firstDay = day;
    month.leap = letter == 'A' || letter == 'B';
    month.length = letter == 'a' || letter == 'A' ? 29 : 30;
    if (months.empty()) {
      if (month.leap) {
        reason = "the table does not begin with a year's first month";
        return false;
      }
      month.month = 1;
      month.year = header.firstYear;
      month.yearFirstDay = day;
    } else {
      const ScaleMonth& before = months.back();
      if (month.leap && before.leap) {
        reason = "two leap months follow each other at month " + std::to_string(months.size());
        return false;
      }
      // A leap month repeats the number of the month before it and never starts a year. After
      // month 4, 'B' is leap month 4 and a following 'a' is month 5.
      const bool newYear = !month.leap && before.month == kMonthsPerYear;
      month.month = month.leap ? before.month : newYear ? 1 : before.month + 1;
      month.year = newYear ? before.year + 1 : before.year;
      month.yearFirstDay = newYear ? day : before.yearFirstDay;
    }
    months.push_back(month);
    day += month.length;
  }
  // With the first-month test, this keeps the table to whole years, so each year length computed
  // below covers all of that year's months.
  if (months.empty() || months.back().month != kMonthsPerYear) {
    reason = "the table does not end with a year's last month";
    return false;
  }
  // Each month's year is as long as its months together.
  for (std::size_t first = 0; first < months.size();) {
    std::size_t end = first;
    while (end < months.size() && months[end].year == months[first].year) ++end;
    // A year's months are consecutive, so its length is the span from its first month's start to
    // its last month's endDay.
    const int yearLength = static_cast<int>(months[end - 1].endDay() - months[first].firstDay);
    for (std::size_t i = first; i < end; ++i) months[i].yearLength = yearLength;
    first = end;
  }
  return true;
}

}  // namespace

std::string encodeScaleMonths(const std::string& scale, const std::vector<ScaleMonth>& months) {
  std::string letters;
  letters.reserve(months.size());
  for (const ScaleMonth& month : months) letters += letterOf(month);
  std::ostringstream out;
  // With no months, the header gets 0 for the first day and year and no letter lines follow;
  // decoding that text fails in spell.
  out << kMagic << "\nscale " << scale << "\nfirst-day " << (months.empty() ? 0 : months.front().firstDay)
      << "\nfirst-year " << (months.empty() ? 0 : months.front().year) << "\nmonths " << months.size() << "\ncheck "
      << checkOf(letters) << "\n";
  // Lines are cut at 72 letters; decoding joins the lines whatever their lengths.
  for (std::size_t at = 0; at < letters.size(); at += kLettersPerLine) out << letters.substr(at, kLettersPerLine) << "\n";
  out << "end\n";
  return out.str();
}

bool decodeScaleMonths(const std::string& text, const std::string& scale, std::vector<ScaleMonth>& months,
                       std::string& reason) {
  std::istringstream in(text);
  Header header;
  if (!readHeader(in, scale, header, reason)) return false;
  std::string letters;
  std::string line;
  bool ended = false;
  // Letter lines may be empty or of any length. Reading stops at the first line that is exactly
  // "end", and nothing after it is read.
  while (std::getline(in, line)) {
    if (line == "end") {
      ended = true;
      break;
    }
    if (line.find_first_not_of("abAB") != std::string::npos) {
      reason = "a month's line holds a letter other than a, b, A or B";
      return false;
    }
    letters += line;
  }
  // The length test comes before the hash, so a short body is reported as truncated rather than as
  // a check mismatch.
  if (!ended || letters.size() != header.months) {
    reason = "the table is truncated: " + std::to_string(letters.size()) + " of " + std::to_string(header.months) +
             " months" + (ended ? "" : " and no end line");
    return false;
  }
  if (checkOf(letters) != header.check) {
    reason = "the months' check " + std::to_string(checkOf(letters)) + " differs from the header's " +
             std::to_string(header.check);
    return false;
  }
  return spell(header, letters, months, reason);
}

}  // namespace calendar
