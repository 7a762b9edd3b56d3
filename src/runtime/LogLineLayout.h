#pragma once
// The log file's record layout.

#include <log4cpp/Layout.hh>

#include <string>

// Writes a record as log4cpp's PatternLayout does with kLogLinePattern, byte for byte, without its
// per-record cost (a stream, a time format parsed and a local time computed for every record); a
// thread's date and time text is made once per second. One thing differs: a record is one line
// whatever its message holds, the message's control characters spelled out (platform/OneLine.h),
// so that no text the service logs can start a record of its own.
class LogLineLayout : public log4cpp::Layout {
 public:
  static constexpr const char* kLogLinePattern = "%d{%Y-%m-%d %H:%M:%S:%l}:%p%x: %m%n%n";

  std::string format(const log4cpp::LoggingEvent& event) override;

  // The record's line without its line ends.
  static std::string line(const log4cpp::LoggingEvent& event);
};
