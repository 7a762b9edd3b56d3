#include "calendar/zoneinfo/SystemOffsets.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "calendar/zoneinfo/CivilTime.h"
#include "calendar/zoneinfo/TzifFile.h"
#include "calendar/zoneinfo/ZoneText.h"

namespace zoneinfo {

namespace {

constexpr std::int64_t kNoon = 43200;

// Sets environment variables for its lifetime and puts back what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
    tzset();
  }

  void set(const std::string& name, const std::string& value) {
    const bool first = std::none_of(saved_.begin(), saved_.end(), [&name](const auto& s) { return s.first == name; });
    if (first) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv(name.c_str(), value.c_str(), 1);
    if (name == "TZ") tzset();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

int libraryOffset(std::int64_t at) {
  const time_t time = static_cast<time_t>(at);
  struct tm local {};
  if (localtime_r(&time, &local) == nullptr) return std::numeric_limits<int>::min();
  return static_cast<int>(local.tm_gmtoff);
}

void addTransition(std::int64_t at, std::vector<OffsetSample>& samples) {
  samples.push_back({at - 1, libraryOffset(at - 1)});
  samples.push_back({at, libraryOffset(at)});
}

// The first second after `from` whose offset differs from that at `from`, knowing `to` differs.
std::int64_t firstChangeAfter(std::int64_t from, std::int64_t to) {
  const int before = libraryOffset(from);
  while (to - from > 1) {
    const std::int64_t middle = from + (to - from) / 2;
    (libraryOffset(middle) == before ? from : to) = middle;
  }
  return to;
}

// The noons of days [firstDay, endDay) as samples, and the changes between two of them (found by
// halving) with the seconds around each.
void sweepNoons(std::int64_t firstDay, std::int64_t endDay, std::vector<OffsetSample>& samples) {
  for (std::int64_t day = firstDay; day < endDay; ++day) {
    const std::int64_t at = day * kSecondsPerDay + kNoon;
    const int offset = libraryOffset(at);
    if (day > firstDay && samples.back().offset != offset) {
      addTransition(firstChangeAfter(at - kSecondsPerDay, at), samples);
    }
    samples.push_back({at, offset});
  }
}

bool fileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::string logOffsetText(int offset) {
  char text[16];
  const int magnitude = std::abs(offset);
  std::snprintf(text, sizeof text, "%c%02d:%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60,
                magnitude % 60);
  return text;
}

}  // namespace

bool systemOffsetSamples(const std::string& tzdataFolder, const std::string& name,
                         std::vector<OffsetSample>& samples, std::string& error) {
  TzifZone zone;
  if (!readTzifFile(tzdataFolder + "/" + name, zone, error)) return false;
  const std::int64_t firstDay = daysFromCivil(kFirstCoveredYear, 1, 1);
  const std::int64_t endDay = daysFromCivil(kLastCoveredYear + 1, 1, 1);
  // The noon days before the last transition are read from the zone itself; the rest from its rule
  // (unless a file of the rule's name would shadow it).
  std::int64_t ruleDay = endDay;
  if (!zone.footer.empty() && !fileExists(tzdataFolder + "/" + zone.footer)) {
    const std::int64_t last = zone.transitionTimes.empty() ? firstDay * kSecondsPerDay : zone.transitionTimes.back();
    const std::int64_t lastDay = (last - kNoon) / kSecondsPerDay + 1;  // its first noon at or after `last`
    ruleDay = std::clamp(lastDay, firstDay, endDay);
  }
  samples.clear();
  samples.reserve(static_cast<std::size_t>(endDay - firstDay) + 2 * zone.transitionTimes.size() + 1024);
  ScopedEnvironment environment;
  environment.set("TZDIR", tzdataFolder);
  environment.set("TZ", ":" + name);
  sweepNoons(firstDay, ruleDay, samples);
  std::vector<OffsetSample> listed;
  for (const std::int64_t at : zone.transitionTimes) {
    if (at > firstDay * kSecondsPerDay && at < endDay * kSecondsPerDay) addTransition(at, listed);
  }
  if (ruleDay < endDay) {
    environment.set("TZ", zone.footer);
    const std::size_t ruleStart = samples.size();
    sweepNoons(ruleDay, endDay, samples);
    // The rule span read with the zone itself at its first and last samples: the same offsets, or
    // this C library does not apply the footer as read here.
    environment.set("TZ", ":" + name);
    for (const std::size_t index : {ruleStart, ruleStart + 1, ruleStart + 2, samples.size() - 1}) {
      if (index < samples.size() && libraryOffset(samples[index].at) != samples[index].offset) {
        error = name + ": the C library's offsets past the last transition are not those of its footer rule \"" +
                zone.footer + "\"";
        return false;
      }
    }
  }
  // The samples are in time order but for the listed transitions, which are placed among them.
  const std::size_t swept = samples.size();
  samples.insert(samples.end(), listed.begin(), listed.end());
  std::inplace_merge(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(swept), samples.end(),
                     [](const OffsetSample& a, const OffsetSample& b) { return a.at < b.at; });
  return true;
}

std::vector<std::string> offsetMismatches(const std::vector<OffsetSample>& samples,
                                          const std::function<int(std::int64_t)>& offsetAt, std::size_t most) {
  std::vector<std::string> mismatches;
  for (const OffsetSample& sample : samples) {
    const int given = offsetAt(sample.at);
    if (given == sample.offset) continue;
    if (mismatches.size() == most) break;
    const CivilTime time = civilFromSeconds(sample.at);
    char when[64];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d UTC", time.year, time.month, time.day, time.hour,
                  time.minute, time.second);
    mismatches.push_back(std::string(when) + ": " + logOffsetText(sample.offset) + " expected, " + logOffsetText(given) +
                         " given");
  }
  return mismatches;
}

bool tzdataNames(const std::string& tzdataFolder, std::map<std::string, std::string>& zoneOfName,
                 std::string& error) {
  const std::string path = tzdataFolder + "/tzdata.zi";
  std::ifstream in(path);
  if (!in) {
    error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  zoneOfName.clear();
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, first, second;
    fields >> kind >> first >> second;
    if (kind == "Z") zoneOfName[first] = first;
    if (kind == "L") zoneOfName.emplace(second, first);
  }
  if (zoneOfName.empty()) error = path + ": no zone named";
  return !zoneOfName.empty();
}

}  // namespace zoneinfo
