// The log record layout must write what log4cpp's pattern layout writes for the same pattern, but
// for a message's control characters, which it spells out so that each record stays one line.
#include <gtest/gtest.h>
#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>

#include <string>

#include "runtime/LogLineLayout.h"

namespace {

struct Record {
  unsigned seconds;
  unsigned micros;
  log4cpp::Priority::Value priority;
  const char* ndc;
  const char* message;
  // What the record shows of the message, when not the message itself.
  const char* shown = nullptr;
};

TEST(LogLineLayout, WritesWhatThePatternLayoutWrites) {
  log4cpp::PatternLayout pattern;
  pattern.setConversionPattern(LogLineLayout::kLogLinePattern);
  LogLineLayout layout;
  // Seconds repeat and go back, as the records of several threads may.
  const Record records[] = {
      {1797268537, 0, log4cpp::Priority::DEBUG, "", "notify front 1/20 folder 3\t<CFolder::f L1P2>"},
      {1797268537, 999999, log4cpp::Priority::INFO, "", "100% done, %s %d kept as written"},
      {1797268538, 5000, log4cpp::Priority::WARN, "ctx", "two\nlines", "two\\nlines"},
      {1797268536, 123456, log4cpp::Priority::ERROR, "", ""},
      {0, 1000, log4cpp::Priority::FATAL, "", "epoch"},
      {1797268538, 42000, log4cpp::Priority::NOTICE, "", "\xe8\xae\xa4\xe8\xaf\x81"},
  };
  for (const Record& r : records) {
    log4cpp::LoggingEvent event("rootCategory", r.message, r.ndc, r.priority);
    event.timeStamp = log4cpp::TimeStamp(r.seconds, r.micros);
    log4cpp::LoggingEvent shown("rootCategory", r.shown != nullptr ? r.shown : r.message, r.ndc, r.priority);
    shown.timeStamp = event.timeStamp;
    EXPECT_EQ(layout.format(event), pattern.format(shown)) << r.message;
  }
}

}  // namespace
