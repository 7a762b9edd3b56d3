// Build tool: writes the calendar's zone folder from the system's tzdata, in the layout that libical
// reads when it is switched to its own zone data: "zones.tab" (one "+DDDMMSS +DDDMMSS Name" line per
// zone) and one "<Name>.ics" VCALENDAR per zone holding its VTIMEZONE. Links (the "backward" names
// such as "US/Eastern") get a file of their own, so an invitation naming an old id still resolves.
//
// Beside them, "earlier/<Name>.ics" holds the zone as libical's own conversion of the compiled zone
// (icaltzutil) defines it, which is what the zone files held before they were written here: the
// calendar reads events stored in those days again with both (ZoneRecompute.h).
//
// Each file is read back through libical and its offsets are held to the C library's over the
// covered years (SystemOffsets.h): a difference fails the tool, and zones.tab, the build's mark
// that the folder is complete, is written only when every zone agrees.
//
// Usage: make_zoneinfo <tzdata folder> <output folder>

#include <libical/ical.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "calendar/zoneinfo/IcalOffset.h"
#include "calendar/zoneinfo/SystemOffsets.h"
#include "calendar/zoneinfo/TzifFile.h"
#include "calendar/zoneinfo/ZoneText.h"

namespace {

// libical's prefix of the TZIDs of its own zones; it sets the TZID of a zone it loads to this
// prefix and the zone's name whatever the file says, so the files say the same.
constexpr char kTzidPrefix[] = "/freeassociation.sourceforge.net/";

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

struct ZoneFree {
  void operator()(icaltimezone* zone) const { icaltimezone_free(zone, 1); }
};
using ZonePtr = std::unique_ptr<icaltimezone, ZoneFree>;

bool makeDirs(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      std::cerr << "mkdir " << prefix << ": " << std::strerror(errno) << "\n";
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) {
    std::cerr << "write " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  return true;
}

// "+DDMM[SS]" or "+DDDMM[SS]" as zone.tab writes them, turned into libical's "+DDDMMSS".
std::string libicalCoordinate(const std::string& text, std::size_t degreeDigits) {
  if (text.size() < 1 + degreeDigits + 2) return "+0000000";
  std::string degrees = text.substr(1, degreeDigits);
  if (degrees.size() == 2) degrees = "0" + degrees;
  const std::string minutes = text.substr(1 + degreeDigits, 2);
  const std::string seconds = text.size() >= 1 + degreeDigits + 4 ? text.substr(1 + degreeDigits + 2, 2) : "00";
  return text.substr(0, 1) + degrees + minutes + seconds;
}

// Coordinates by zone name from zone1970.tab and zone.tab ("+4043-07400" forms).
std::map<std::string, std::string> readCoordinates(const std::string& folder) {
  std::map<std::string, std::string> coordinates;
  for (const char* file : {"zone.tab", "zone1970.tab"}) {
    std::ifstream in(folder + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string countries, position, name;
      if (!(fields >> countries >> position >> name)) continue;
      const std::size_t split = position.find_first_of("+-", 1);
      if (split == std::string::npos) continue;
      coordinates[name] = libicalCoordinate(position.substr(0, split), 2) + " " +
                          libicalCoordinate(position.substr(split), 3);
    }
  }
  return coordinates;
}

// The zone of the VTIMEZONE in `text`, as libical reads it; null when it does not parse.
ZonePtr zoneOfText(const std::string& text) {
  const ComponentPtr calendar(icalparser_parse_string(text.c_str()));
  icalcomponent* vtimezone =
      calendar ? icalcomponent_get_first_component(calendar.get(), ICAL_VTIMEZONE_COMPONENT) : nullptr;
  if (vtimezone == nullptr) return nullptr;
  ZonePtr zone(icaltimezone_new());
  if (!zone || icaltimezone_set_component(zone.get(), icalcomponent_new_clone(vtimezone)) == 0) return nullptr;
  return zone;
}

// libical's own conversion of the compiled zone, as the earlier zone files held it.
bool writeEarlierZone(const std::string& name, const std::string& outFolder) {
  icalcomponent* fetched = icaltzutil_fetch_timezone(name.c_str());
  if (fetched == nullptr) {
    std::cerr << "libical has no conversion of " << name << "\n";
    return false;
  }
  ComponentPtr calendar(icalcomponent_new_vcalendar());
  icalcomponent_add_property(calendar.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(calendar.get(), icalproperty_new_prodid("-//TUVO//PLIMO2//EN"));
  icalcomponent_add_component(calendar.get(), fetched);
  const std::string path = outFolder + "/earlier/" + name + ".ics";
  return makeDirs(path.substr(0, path.rfind('/'))) && writeFile(path, icalcomponent_as_ical_string(calendar.get()));
}

// Writes the zone's file and holds what libical reads from it to the C library's offsets.
bool writeZone(const std::string& tzFolder, const std::string& name, const std::string& outFolder) {
  std::string error;
  zoneinfo::TzifZone data;
  std::string text;
  if (!zoneinfo::readTzifFile(tzFolder + "/" + name, data, error) ||
      !zoneinfo::zoneCalendarText(name, kTzidPrefix, data, text, error)) {
    std::cerr << error << "\n";
    return false;
  }
  const std::string path = outFolder + "/" + name + ".ics";
  if (!makeDirs(path.substr(0, path.rfind('/'))) || !writeFile(path, text)) return false;
  const ZonePtr zone = zoneOfText(text);
  if (!zone) {
    std::cerr << path << ": libical does not read it as a VTIMEZONE\n";
    return false;
  }
  std::vector<zoneinfo::OffsetSample> samples;
  if (!zoneinfo::systemOffsetSamples(tzFolder, name, samples, error)) {
    std::cerr << error << "\n";
    return false;
  }
  const std::vector<std::string> mismatches =
      zoneinfo::offsetMismatches(samples, [&zone](std::int64_t at) { return zoneinfo::libicalOffsetAt(zone.get(), at); }, 5);
  for (const std::string& mismatch : mismatches) std::cerr << path << ": " << mismatch << "\n";
  return mismatches.empty();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::cerr << "usage: make_zoneinfo <tzdata folder> <output folder>\n";
    return 2;
  }
  const std::string tzFolder = argv[1];
  const std::string outFolder = argv[2];
  if (!makeDirs(outFolder)) return 1;
  // icaltzutil reads the compiled zone files of TZDIR, and only while libical's own zone data is
  // off (its default).
  if (setenv("TZDIR", tzFolder.c_str(), 1) != 0) {
    std::cerr << "setenv TZDIR: " << std::strerror(errno) << "\n";
    return 1;
  }

  std::map<std::string, std::string> zoneOfName;
  std::string error;
  if (!zoneinfo::tzdataNames(tzFolder, zoneOfName, error)) {
    std::cerr << error << "\n";
    return 1;
  }
  const std::map<std::string, std::string> coordinates = readCoordinates(tzFolder);
  std::ostringstream table;
  int failures = 0;
  for (const auto& [name, zone] : zoneOfName) {
    if (!writeZone(tzFolder, name, outFolder) || !writeEarlierZone(name, outFolder)) {
      ++failures;
      continue;
    }
    const auto found = coordinates.count(name) != 0 ? coordinates.find(name) : coordinates.find(zone);
    table << (found != coordinates.end() ? found->second : std::string("+0000000 +0000000")) << " " << name << "\n";
  }
  if (failures != 0) {
    std::cerr << failures << " of " << zoneOfName.size() << " zones differ from the system's zone data\n";
    return 1;
  }
  return writeFile(outFolder + "/zones.tab", table.str()) ? 0 : 1;
}
