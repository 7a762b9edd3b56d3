#pragma once
// The log file's record layout.

#include <log4cpp/Layout.hh>

#include <string>

// Writes a record as log4cpp's PatternLayout does with kLogLinePattern, byte for byte, without its
// per-record cost (a stream, a time format parsed and a local time computed for every record); a
// thread's date and time text is made once per second.
class LogLineLayout : public log4cpp::Layout {
 public:
  static constexpr const char* kLogLinePattern = "%d{%Y-%m-%d %H:%M:%S:%l}:%p%x: %m%n%n";

  std::string format(const log4cpp::LoggingEvent& event) override;
};
