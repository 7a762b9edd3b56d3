#include "calendar/IcalSupport.h"

#include <unicode/timezone.h>
#include <unicode/ustring.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "runtime/FileUtil.h"
#include "runtime/Logger.h"

namespace calendar {

void ensureIcalReady(const std::string& installDir) {
  static std::once_flag once;
  std::call_once(once, [&installDir] {
    icaltimezone_set_builtin_tzdata(1);
    set_zone_directory(FileUtil::joinPath(installDir, "config/zoneinfo").c_str());
  });
}

void ensureIcalReady() { ensureIcalReady(FileUtil::getModuleDir()); }

std::string takeText(char* text) {
  if (text == nullptr) return std::string();
  std::string copy(text);
  icalmemory_free_buffer(text);
  return copy;
}

std::string componentText(icalcomponent* component) {
  return component != nullptr ? takeText(icalcomponent_as_ical_string_r(component)) : std::string();
}

std::string propertyText(icalproperty* property) {
  return property != nullptr ? takeText(icalproperty_as_ical_string_r(property)) : std::string();
}

icaltimezone* builtinZone(const std::string& tzid) {
  if (tzid.empty()) return nullptr;
  if (tzid == "UTC" || tzid == "GMT") return icaltimezone_get_utc_timezone();
  icaltimezone* zone = icaltimezone_get_builtin_timezone(tzid.c_str());
  if (zone == nullptr) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid.c_str());
  if (zone == nullptr || icaltimezone_get_tzid(zone) == nullptr) return nullptr;
  return zone;
}

namespace {

std::string ianaOfWindowsName(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString id;
  icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(name), nullptr, id, status);
  if (U_FAILURE(status) || id.isEmpty()) return std::string();
  std::string iana;
  id.toUTF8String(iana);
  return iana;
}

}  // namespace

icaltimezone* zoneOfTzid(icalcomponent* root, const std::string& tzid) {
  if (tzid.empty()) return nullptr;
  if (root != nullptr) {
    if (icaltimezone* own = icalcomponent_get_timezone(root, tzid.c_str())) return own;
  }
  if (icaltimezone* zone = builtinZone(tzid)) return zone;
  const std::string iana = ianaOfWindowsName(tzid);
  return iana.empty() ? nullptr : builtinZone(iana);
}

std::int64_t valueSeconds(icalcomponent* root, icalproperty* property, struct icaltimetype value,
                          const icaltimezone* localZone) {
  if (icaltime_is_null_time(value)) return 0;
  if (value.is_date || icaltime_is_utc(value)) {
    return icaltime_as_timet_with_zone(value, value.is_date ? localZone : icaltimezone_get_utc_timezone());
  }
  const icaltimezone* zone = localZone;
  if (icalparameter* tzid = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER)) {
    const char* name = icalparameter_get_tzid(tzid);
    if (icaltimezone* named = zoneOfTzid(root, name != nullptr ? name : "")) zone = named;
  }
  return icaltime_as_timet_with_zone(value, zone);
}

struct icaltimetype secondsToIcalTime(std::int64_t seconds, const icaltimezone* zone, bool isDate) {
  icaltimezone* target = zone != nullptr ? const_cast<icaltimezone*>(zone) : icaltimezone_get_utc_timezone();
  struct icaltimetype value = icaltime_from_timet_with_zone(static_cast<time_t>(seconds), isDate ? 1 : 0, target);
  // The conversion leaves the value marked as UTC whatever zone it converted into.
  if (!isDate) value = icaltime_set_timezone(&value, target);
  return value;
}

std::string localDateDigits(std::int64_t seconds, const icaltimezone* zone) {
  const struct icaltimetype date = secondsToIcalTime(seconds, zone, true);
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%04d%02d%02d", date.year, date.month, date.day);
  return digits;
}

bool isValidUtf8(const std::string& text) {
  // A size query without a buffer: ICU checks every sequence and reports the first invalid one.
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_CHAR_FOUND && text.size() < INT32_MAX;
}

std::string bareAddress(const std::string& text) {
  std::string address = text;
  const std::size_t open = address.rfind('<');
  if (open != std::string::npos) {
    const std::size_t close = address.find('>', open);
    address = address.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  std::transform(address.begin(), address.end(), address.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  address.erase(address.begin(), std::find_if(address.begin(), address.end(), notSpace));
  address.erase(std::find_if(address.rbegin(), address.rend(), notSpace).base(), address.end());
  if (address.compare(0, 7, "mailto:") == 0) address.erase(0, 7);
  return address.find('@') == std::string::npos ? std::string() : address;
}

}  // namespace calendar
