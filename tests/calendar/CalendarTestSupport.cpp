#include "calendar/CalendarTestSupport.h"

#include <sys/stat.h>

#include <cstdlib>

#include "calendar/IcalSupport.h"

namespace caltest {

std::string fixturePath(const std::string& name) {
  return testsupport::sourceDir() + "/tests/calendar/fixtures/" + name;
}

std::string fixture(const std::string& name) { return testsupport::readFile(fixturePath(name)); }

void useStagedZoneData() { calendar::ensureIcalReady(testsupport::stageDir()); }

CalendarFolders::CalendarFolders() {
  useStagedZoneData();
  ::mkdir((install_ / "config").c_str(), 0700);
}

void CalendarFolders::stageConfig(const std::string& fixtureName, const std::string& name) {
  testsupport::writeFile(install_ / ("config/" + name), fixture(fixtureName));
}

CCalendarMgr::Options CalendarFolders::options(std::int64_t now) const {
  CCalendarMgr::Options options;
  options.installDir = install_.path();
  options.userDir = user_.path();
  options.clock = [now] { return now; };
  // The timer's threads only where a test drives them.
  options.runTimer = false;
  return options;
}

std::unique_ptr<CCalendarMgr> CalendarFolders::manager(const std::string& zone, std::int64_t now) const {
  return manager(options(now), zone);
}

std::unique_ptr<CCalendarMgr> CalendarFolders::manager(const CCalendarMgr::Options& options,
                                                       const std::string& zone) const {
  if (zone.empty()) {
    ::unsetenv("LOCAL_TIME_ZONE_ID");
  } else {
    ::setenv("LOCAL_TIME_ZONE_ID", zone.c_str(), 1);
  }
  return std::make_unique<CCalendarMgr>(options);
}

}  // namespace caltest
