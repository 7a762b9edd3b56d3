// The log's appender must roll its files where log4cpp's own rolling appender does.
#include <gtest/gtest.h>
#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/RollingFileAppender.hh>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "runtime/CountingRollingAppender.h"

namespace {

std::string readOrMissing(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string("<missing>");
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct Folder {
  Folder() {
    char pattern[] = "/tmp/plimo-appender-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

// Records of random lengths through both appenders, from a log that already holds some bytes (it
// is appended to, as after a restart): every file, backups included, holds the same bytes.
TEST(CountingRollingAppender, RollsWhereLog4cppsRollingAppenderRolls) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Folder theirs, ours;
    const std::string name = "plimo.log";
    const std::string earlier(700 * seed, 'e');
    writeText(theirs.path + "/" + name, earlier);
    writeText(ours.path + "/" + name, earlier);
    constexpr std::size_t kMax = 4096;
    constexpr unsigned kBackups = 3;
    log4cpp::RollingFileAppender reference("reference", theirs.path + "/" + name, kMax, kBackups, true, 0600);
    CountingRollingAppender counting("counting", ours.path + "/" + name, kMax, kBackups, true, 0600);
    for (log4cpp::LayoutAppender* appender : {static_cast<log4cpp::LayoutAppender*>(&reference),
                                              static_cast<log4cpp::LayoutAppender*>(&counting)}) {
      auto* layout = new log4cpp::PatternLayout();
      layout->setConversionPattern("%m%n");
      appender->setLayout(layout);
    }
    std::mt19937 random(seed);
    for (int i = 0; i < 400; ++i) {
      const std::string message(random() % 300, static_cast<char>('a' + i % 26));
      const log4cpp::LoggingEvent event("rootCategory", message, "", log4cpp::Priority::INFO);
      reference.doAppend(event);
      counting.doAppend(event);
    }
    for (const std::string suffix : {"", ".1", ".2", ".3", ".4"}) {
      SCOPED_TRACE(name + suffix);
      EXPECT_EQ(readOrMissing(ours.path + "/" + name + suffix), readOrMissing(theirs.path + "/" + name + suffix));
    }
    EXPECT_NE(readOrMissing(ours.path + "/" + name + ".3"), "<missing>");  // it did roll, more than once
  }
}

}  // namespace
