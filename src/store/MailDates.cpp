/*
 * Formats times as local "YYYY-MM-DD HH:MM:SS" text and parses dates with its own strptime. parse
 * walks the format, matching blanks and literal characters, and hands each conversion to
 * conversion. That reads English day or month names, AM/PM, or a range-checked number through
 * strptimeNumber. Composite conversions such as %D or %c recurse into parse with their expansion
 * and share one Century record, so %C and %y combine in either order. Only the fields a conversion
 * names are written; every other tm field keeps what the caller passed in.
 */
#include "store/MailDates.h"

#include <cctype>
#include <cstring>

namespace mail_dates {

namespace {

const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

const char* skipSpace(const char* text) {
  while (*text != '\0' && isSpace(*text)) ++text;
  return text;
}

// The index of the name at the cursor (full name first, then its first three letters), moving the
// cursor past it; -1 when none matches.
int readName(const char** cursor, const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    const std::size_t length = std::strlen(names[i]);
    if (strncasecmp(*cursor, names[i], length) == 0) {
      *cursor += length;
      return i;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (strncasecmp(*cursor, names[i], 3) == 0) {
      *cursor += 3;
      return i;
    }
  }
  return -1;
}

// This counts the digits of a non-negative value (9999 gives 4, 0 gives 1) and so caps how many
// digits a number conversion may read.
int digitCount(int value) {
  int digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

struct Century {
  int century = -1;  // from %C
  int yearInCentury = -1;  // from %y
};

const char* parse(const char* text, const char* format, std::tm* out, Century& century);

const char* conversion(const char* text, char c, std::tm* out, Century& century) {
  int value = 0;
  switch (c) {
    case '%':
      return *text == '%' ? text + 1 : nullptr;
    case 'D':
    case 'x':
      return parse(text, "%m/%d/%y", out, century);
    case 'R':
      return parse(text, "%H:%M", out, century);
    case 'T':
    case 'X':
      return parse(text, "%H:%M:%S", out, century);
    case 'c':
      return parse(text, "%x %X", out, century);
    case 'r':
      return parse(text, "%I:%M:%S %p", out, century);
    case 'n':
    case 't':
      return skipSpace(text);
    case 'a':
    case 'A': {
      const int day = readName(&text, kDays, 7);
      if (day < 0) return nullptr;
      out->tm_wday = day;
      return text;
    }
    case 'b':
    case 'B':
    case 'h': {
      const int month = readName(&text, kMonths, 12);
      if (month < 0) return nullptr;
      out->tm_mon = month;
      return text;
    }
    case 'p': {
      int add;
      if (strncasecmp(text, "AM", 2) == 0) {
        add = 0;
      } else if (strncasecmp(text, "PM", 2) == 0) {
        add = 12;
      } else {
        return nullptr;
      }
      // %p refuses an hour above 12; 12 becomes 0 first, so "12 AM" gives 0, "12 PM" gives 12 and
      // "03 PM" gives 15.
      if (out->tm_hour > 12) return nullptr;
      if (out->tm_hour == 12) out->tm_hour = 0;
      out->tm_hour += add;
      return text + 2;
    }
    default:
      break;
  }
  struct Range {
    char c;
    int low, high;
  };
  // These are the accepted ranges of the numeric conversions; a letter neither listed here nor
  // handled above makes the parse fail.
  static const Range kRanges[] = {{'C', 0, 99}, {'d', 1, 31},  {'e', 1, 31}, {'H', 0, 23}, {'k', 0, 23},
                                  {'I', 1, 12}, {'l', 1, 12},  {'j', 1, 366}, {'m', 1, 12}, {'M', 0, 59},
                                  {'S', 0, 61}, {'U', 0, 53},  {'W', 0, 53}, {'w', 0, 6},  {'Y', 0, 9999},
                                  {'y', 0, 99}};
  const Range* range = nullptr;
  for (const Range& r : kRanges) {
    if (r.c == c) range = &r;
  }
  if (range == nullptr) return nullptr;
  // Numbers may be preceded by blanks, as the portable implementation allows.
  text = skipSpace(text);
  if (!strptimeNumber(&text, &value, range->low, range->high)) return nullptr;
  switch (c) {
    case 'C':
      century.century = value;
      // %C and %y combine in whichever order they come: %C=20 with %y=24 gives tm_year 2024 - 1900
      // = 124.
      if (century.yearInCentury >= 0) out->tm_year = value * 100 + century.yearInCentury - 1900;
      break;
    case 'd':
    case 'e':
      out->tm_mday = value;
      break;
    case 'H':
    case 'k':
      out->tm_hour = value;
      break;
    case 'I':
    case 'l':
      out->tm_hour = value == 12 ? 0 : value;
      break;
    case 'j':
      out->tm_yday = value - 1;
      break;
    case 'm':
      out->tm_mon = value - 1;
      break;
    case 'M':
      out->tm_min = value;
      break;
    case 'S':
      out->tm_sec = value;
      break;
    case 'U':
    case 'W':
      break;  // read and checked; the week number alone sets no field
    case 'w':
      out->tm_wday = value;
      break;
    case 'Y':
      out->tm_year = value - 1900;
      break;
    case 'y':
      century.yearInCentury = value;
      if (century.century >= 0) {
        out->tm_year = century.century * 100 + value - 1900;
      } else {
        // Without %C, 00-68 means 2000-2068 and 69-99 means 1969-1999: "24" gives tm_year 124, and
        // "85" gives 85.
        out->tm_year = value <= 68 ? value + 100 : value;
      }
      break;
    default:
      return nullptr;
  }
  return text;
}

const char* parse(const char* text, const char* format, std::tm* out, Century& century) {
  while (*format != '\0') {
    // A failed conversion leaves text null; the next format character stops the parse, and a
    // failure on the last one is returned as null as it stands.
    if (text == nullptr) return nullptr;
    const char f = *format++;
    if (isSpace(f)) {
      text = skipSpace(text);
      continue;
    }
    if (f != '%') {
      if (*text != f) return nullptr;
      ++text;
      continue;
    }
    char c = *format++;
    // E and O modifiers are skipped, and the conversion letter after them is read as plain.
    if (c == 'E' || c == 'O') c = *format++;
    if (c == '\0') return nullptr;
    text = conversion(text, c, out, century);
  }
  return text;
}

}  // namespace

std::string timeToString(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[20];
  // Twenty bytes hold the 19 characters plus the terminator; a year longer than four digits does
  // not fit and yields empty text.
  if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local) == 0) return std::string();
  return buffer;
}

std::string nowToString() { return timeToString(std::time(nullptr)); }

// At most as many digits as high has are read, stopping before a digit that would push the value
// past high: with high 12, "123" reads 12 and leaves "3". The cursor moves even when the value
// then fails low, as "0" does for %d.
bool strptimeNumber(const char** cursor, int* out, int low, int high) {
  const char* p = *cursor;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  const int maxDigits = digitCount(high);
  int value = 0;
  int digits = 0;
  while (std::isdigit(static_cast<unsigned char>(*p)) && digits < maxDigits && value * 10 <= high) {
    value = value * 10 + (*p - '0');
    ++digits;
    ++p;
  }
  *cursor = p;
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// A null argument gives null with out untouched; each call starts a fresh Century, so no %C or %y
// from an earlier call carries over.
const char* strptime(const char* text, const char* format, std::tm* out) {
  if (text == nullptr || format == nullptr || out == nullptr) return nullptr;
  Century century;
  return parse(text, format, out, century);
}

}  // namespace mail_dates
