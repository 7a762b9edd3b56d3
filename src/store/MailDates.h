#pragma once
// Date texts of mail records and the date reader of the raw-header fall-back. The reader is our
// own: the C library's follows the locale, mail dates are English whatever the user's locale is.

#include <ctime>
#include <string>

namespace mail_dates {

// Local time as "%Y-%m-%d %H:%M:%S".
std::string timeToString(std::time_t t);
std::string nowToString();

// Reads `text` by `format` into `out` (not cleared first): the position after the text read, or
// null when it does not match. POSIX conversions in the POSIX locale, English names.
const char* strptime(const char* text, const char* format, std::tm* out);
// Reads a number of at most as many digits as `high` has, within low..high; the cursor moves past
// the digits read.
bool strptimeNumber(const char** cursor, int* out, int low, int high);

}  // namespace mail_dates
