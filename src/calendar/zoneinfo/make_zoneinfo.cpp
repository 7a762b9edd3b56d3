// Build tool: writes the calendar's zone folder from the system's tzdata, in the layout that libical
// reads when it is switched to its own zone data: "zones.tab" (one "+DDDMMSS +DDDMMSS Name" line per
// zone) and one "<Name>.ics" VCALENDAR per zone holding its VTIMEZONE. Links (the "backward" names
// such as "US/Eastern") get a file of their own, so an invitation naming an old id still resolves.
//
// Usage: make_zoneinfo <tzdata folder> <output folder>

#include <libical/ical.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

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

// Zone names ("Z name ...") and links ("L target name") of tzdata.zi.
bool readNames(const std::string& folder, std::set<std::string>& zones, std::map<std::string, std::string>& links) {
  std::ifstream in(folder + "/tzdata.zi");
  if (!in) {
    std::cerr << "open " << folder << "/tzdata.zi: " << std::strerror(errno) << "\n";
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, first, second;
    fields >> kind >> first >> second;
    if (kind == "Z") zones.insert(first);
    if (kind == "L") links[second] = first;
  }
  return !zones.empty();
}

bool writeZone(const std::string& name, const std::string& outFolder) {
  icalcomponent* fetched = icaltzutil_fetch_timezone(name.c_str());
  if (fetched == nullptr) {
    std::cerr << "no zone data for " << name << "\n";
    return false;
  }
  ComponentPtr calendar(icalcomponent_new_vcalendar());
  icalcomponent_add_property(calendar.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(calendar.get(), icalproperty_new_prodid("-//TUVO//PLIMO2//EN"));
  icalcomponent_add_component(calendar.get(), fetched);
  const std::string path = outFolder + "/" + name + ".ics";
  const std::size_t slash = path.rfind('/');
  if (!makeDirs(path.substr(0, slash))) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << icalcomponent_as_ical_string(calendar.get());
  if (!out.flush()) {
    std::cerr << "write " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  return true;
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

  std::set<std::string> zones;
  std::map<std::string, std::string> links;
  if (!readNames(tzFolder, zones, links)) return 1;
  const std::map<std::string, std::string> coordinates = readCoordinates(tzFolder);

  std::ostringstream table;
  int failures = 0;
  auto add = [&](const std::string& name, const std::string& coordinateSource) {
    if (!writeZone(name, outFolder)) {
      ++failures;
      return;
    }
    const auto found = coordinates.find(coordinateSource);
    table << (found != coordinates.end() ? found->second : std::string("+0000000 +0000000")) << " " << name
          << "\n";
  };
  for (const std::string& zone : zones) add(zone, zone);
  for (const auto& [link, target] : links) {
    if (zones.count(link) == 0) add(link, target);
  }
  const std::string tablePath = outFolder + "/zones.tab";
  std::ofstream out(tablePath, std::ios::binary | std::ios::trunc);
  out << table.str();
  if (!out.flush()) {
    std::cerr << "write " << tablePath << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
