/*
 * Builds each log record as one line: date and time, milliseconds, priority, context and message,
 * followed by two line ends. The seconds text is cached per thread, so localtime runs again only
 * when a record's second differs from the previous record's on that thread.
 */
#include "runtime/LogLineLayout.h"

#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/Priority.hh>

#include <cstdio>
#include <ctime>

#include "platform/OneLine.h"

namespace {

// "YYYY-mm-dd HH:MM:SS:" in local time for a second, kept for the records of that second.
struct SecondText {
  // -1 marks the cache as not yet filled.
  long long second = -1;
  char text[32] = {};
  int length = 0;
};

const SecondText& secondText(long long second) {
  thread_local SecondText cached;
  if (cached.second != second) {
    const std::time_t time = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&time, &local);
    // For four-digit years the format gives 20 characters, well inside the 32-byte buffer.
    cached.length = static_cast<int>(std::strftime(cached.text, sizeof cached.text, "%Y-%m-%d %H:%M:%S:", &local));
    cached.second = second;
  }
  return cached;
}

}  // namespace

std::string LogLineLayout::format(const log4cpp::LoggingEvent& event) {
  std::string text = line(event);
  text += "\n\n";
  return text;
}

std::string LogLineLayout::line(const log4cpp::LoggingEvent& event) {
  const SecondText& time = secondText(event.timeStamp.getSeconds());
  const std::string& priority = log4cpp::Priority::getPriorityName(event.priority);
  std::string line;
  line.reserve(static_cast<std::size_t>(time.length) + priority.size() + event.ndc.size() + event.message.size() + 12);
  line.append(time.text, static_cast<std::size_t>(time.length));
  char millis[8];
  // %03d pads to three digits, so 7 ms becomes "007".
  const int millisLength = std::snprintf(millis, sizeof millis, "%03d", event.timeStamp.getMilliSeconds());
  line.append(millis, static_cast<std::size_t>(millisLength));
  line += ':';
  line += priority;
  platform::appendOneLine(line, event.ndc);
  line += ": ";
  platform::appendOneLine(line, event.message);
  return line;
}
