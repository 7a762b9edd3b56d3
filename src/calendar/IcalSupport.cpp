/*
 * Sets up libical's zone data once per process and resolves a TZID to a zone: first the calendar's
 * own VTIMEZONE definitions, then libical's built-in zones, then a Windows zone name mapped
 * through ICU. ensureIcalReady must run before any zone look-up, since it loads the zone table and
 * records the zone folder under a lock. A ZoneScope is built from a parsed calendar and then
 * drives zone look-ups and valueSeconds. The remaining helpers take over libical's string buffers,
 * fold and unfold iCalendar lines, check times and UTF-8, and reduce mail addresses to a bare
 * form.
 */
#include "calendar/IcalSupport.h"

#include <unicode/timezone.h>
#include <unicode/ustring.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "calendar/recurrence/ScaleMonthCache.h"
#include "calendar/zoneinfo/CivilTime.h"
#include "calendar/zoneinfo/ZoneFacts.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"

namespace calendar {

namespace {

std::mutex zoneFolderLock;
// Empty until ensureIcalReady has run, so zoneFolder returns an empty string before that.
std::string chosenZoneFolder;  // under zoneFolderLock

}  // namespace

void ensureIcalReady(const std::string& installDir) {
  static std::once_flag once;
  // Only the first call does any work: a later call with a different installDir changes nothing.
  std::call_once(once, [&installDir] {
    const std::string folder = FileUtil::joinPath(installDir, "config/zoneinfo");
    {
      std::lock_guard<std::mutex> guard(zoneFolderLock);
      chosenZoneFolder = folder;
    }
    icaltimezone_set_builtin_tzdata(1);
    set_zone_directory(folder.c_str());
    // libical reads its table of zones on the first look-up, with no lock: threads that looked a
    // zone up while another read it would find none.
    icaltimezone_get_builtin_timezones();
    ScaleMonths::readTablesFrom(FileUtil::joinPath(installDir, "config/scalemonths"));
  });
}

std::string zoneFolder() {
  std::lock_guard<std::mutex> guard(zoneFolderLock);
  return chosenZoneFolder;
}

void ensureIcalReady() { ensureIcalReady(FileUtil::getModuleDir()); }

// Copies a libical-allocated buffer and frees it, so the caller owns only the std::string; a null
// buffer gives an empty string.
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

// The zone is tried first as a location name and then in its TZID spelling. A zone libical returns
// without a TZID counts as not found.
icaltimezone* builtinZone(const std::string& tzid) {
  if (tzid.empty()) return nullptr;
  if (tzid == "UTC" || tzid == "GMT") return icaltimezone_get_utc_timezone();
  icaltimezone* zone = icaltimezone_get_builtin_timezone(tzid.c_str());
  if (zone == nullptr) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid.c_str());
  if (zone == nullptr || icaltimezone_get_tzid(zone) == nullptr) return nullptr;
  return zone;
}

void ZoneFree::operator()(icaltimezone* zone) const {
  // Forgotten while the zone still holds its address: another zone may take it once it is freed.
  zoneinfo::forgetZoneFacts(zone);
  icaltimezone_free(zone, 1);
}

// Works on a clone, so the caller's VTIMEZONE stays in its own tree. The new zone holds the copy
// through icaltimezone_set_component.
ZonePtr zoneOfComponent(icalcomponent* vtimezone) {
  ComponentPtr definition(vtimezone != nullptr ? icalcomponent_new_clone(vtimezone) : nullptr);
  if (definition == nullptr) return nullptr;
  // Read while the copy is ours alone: once the zone is shared, libical moves its cursors.
  std::shared_ptr<const zoneinfo::ZoneFacts> facts = zoneinfo::readZoneFacts(definition.get());
  ZonePtr zone(icaltimezone_new());
  if (zone == nullptr || icaltimezone_set_component(zone.get(), definition.release()) == 0) return nullptr;
  zoneinfo::keepZoneFacts(zone.get(), std::move(facts));
  return zone;
}

namespace {

// Null status or an empty result gives an empty string, which callers read as no mapping.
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

namespace {

// Expanded VTIMEZONE definitions by their text; the zones live as long as the process. Bounded, so
// that a stream of invented definitions cannot grow it without end: past the bound a definition
// is expanded for its own text only.
constexpr std::size_t kMaxKeptDefinitions = 256;

// Keyed by the whole component text, so identical definitions from different calendars share one
// zone. From the 257th distinct text on, the zone goes into the caller's unkept list and lives
// only as long as that list.
icaltimezone* zoneOfDefinition(icalcomponent* vtimezone, std::vector<ZonePtr>& unkept) {
  static std::mutex lock;
  // Never destroyed: calendar threads may still read these zones while the process ends.
  static auto& kept = *new std::map<std::string, icaltimezone*>();
  // Serialised before taking the lock, so building the text does not hold up other threads.
  const std::string text = componentText(vtimezone);
  std::lock_guard<std::mutex> guard(lock);
  if (const auto found = kept.find(text); found != kept.end()) return found->second;
  ZonePtr zone = zoneOfComponent(vtimezone);
  if (zone == nullptr) return nullptr;
  if (kept.size() < kMaxKeptDefinitions) return kept[text] = zone.release();
  unkept.push_back(std::move(zone));
  return unkept.back().get();
}

}  // namespace

// Only the first VTIMEZONE for each TZID is used; later ones with the same TZID are skipped, as
// are those without a TZID.
ZoneScope::ZoneScope(icalcomponent* root, const icaltimezone* localZone) : local_(localZone) {
  if (root == nullptr) return;
  for (icalcomponent* vtimezone = icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT);
       vtimezone != nullptr; vtimezone = icalcomponent_get_next_component(root, ICAL_VTIMEZONE_COMPONENT)) {
    icalproperty* tzid = icalcomponent_get_first_property(vtimezone, ICAL_TZID_PROPERTY);
    const char* name = tzid != nullptr ? icalproperty_get_tzid(tzid) : nullptr;
    if (name == nullptr || own_.count(name) != 0) continue;
    if (icaltimezone* zone = zoneOfDefinition(vtimezone, unkept_)) own_[name] = zone;
  }
}

icaltimezone* ZoneScope::zoneOf(const std::string& tzid) const {
  if (tzid.empty()) return nullptr;
  if (const auto own = own_.find(tzid); own != own_.end()) return own->second;
  if (icaltimezone* zone = builtinZone(tzid)) return zone;
  const std::string iana = ianaOfWindowsName(tzid);
  return iana.empty() ? nullptr : builtinZone(iana);
}

// A null time gives 0. A UTC time ignores any TZID, and a DATE is always read in the local zone. A
// TZID that resolves to no zone falls back to the local zone.
std::int64_t valueSeconds(const ZoneScope& zones, icalproperty* property, struct icaltimetype value) {
  if (icaltime_is_null_time(value)) return 0;
  if (icaltime_is_utc(value) && !value.is_date) return wallClockSeconds(value, nullptr);
  if (value.is_date) return wallClockSeconds(value, zones.local());
  const icaltimezone* zone = zones.local();
  if (icalparameter* tzid = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER)) {
    const char* name = icalparameter_get_tzid(tzid);
    if (icaltimezone* named = zones.zoneOf(name != nullptr ? name : "")) zone = named;
  }
  return wallClockSeconds(value, zone);
}

// Unfolds first, so refolding text that is already folded does not fold it twice. Each fold adds
// three octets, which the reserve allows for.
std::string refoldLines(const std::string& text) {
  constexpr std::size_t kLineOctets = 75;
  const std::string joined = unfoldLines(text);
  std::string out;
  out.reserve(joined.size() + joined.size() / kLineOctets * 3 + 3);
  const auto isContinuation = [&joined](std::size_t at) {
    return (static_cast<unsigned char>(joined[at]) & 0xC0) == 0x80;
  };
  std::size_t lineStart = 0;
  while (lineStart < joined.size()) {
    std::size_t lineEnd = joined.find('\n', lineStart);
    lineEnd = lineEnd == std::string::npos ? joined.size() : lineEnd + 1;
    std::size_t at = lineStart;
    // Example: a line of 80 octets plus CR LF (82) is cut after 75 octets, then the remaining 5
    // octets and CR LF (7) fit.
    while (lineEnd - at > kLineOctets + 2) {  // room for the line's own CR LF
      std::size_t cut = at + kLineOctets;
      while (cut > at + 1 && isContinuation(cut)) --cut;
      out.append(joined, at, cut - at);
      out += "\r\n ";
      at = cut;
    }
    out.append(joined, at, lineEnd - at);
    lineStart = lineEnd;
  }
  return out;
}

// The year is not range-checked. A second of 60 is accepted for a leap second.
bool isRealTime(const struct icaltimetype& value) {
  if (value.month < 1 || value.month > 12 || value.day < 1) return false;
  if (value.day > zoneinfo::daysInMonth(value.year, value.month)) return false;
  if (value.is_date) return true;
  return value.hour >= 0 && value.hour < 24 && value.minute >= 0 && value.minute < 60 && value.second >= 0 &&
         value.second <= 60;
}

// Handles both CR LF and bare LF breaks. Only the break and the single space or tab after it are
// dropped.
std::string unfoldLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 2 < text.size() && text[i + 1] == '\n' && (text[i + 2] == ' ' || text[i + 2] == '\t')) {
      i += 2;
      continue;
    }
    if (c == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

// Gives the calendar date of `seconds` in `zone` as eight digits, for example 20240305.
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
  // A buffer-overflow status is the expected result of a size query and counts as valid. The size
  // bound keeps the int32_t length cast from wrapping.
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
  // Trimming happens after the brackets are removed, so "< a@x >" still yields "a@x".
  address.erase(address.begin(), std::find_if(address.begin(), address.end(), notSpace));
  address.erase(std::find_if(address.rbegin(), address.rend(), notSpace).base(), address.end());
  if (address.compare(0, 7, "mailto:") == 0) address.erase(0, 7);
  return address.find('@') == std::string::npos ? std::string() : address;
}

}  // namespace calendar
