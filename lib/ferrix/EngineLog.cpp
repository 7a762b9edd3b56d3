/*
 * Writes the engine's debug lines under one process-wide settings block guarded by a mutex.
 * configureLog sets the mode, the level and the file. engineLog drops any message above the level,
 * or any message with no file when mode is not 1. Otherwise it builds one line with a millisecond
 * timestamp and the level name, appends it to the file, and also writes it to standard error when
 * mode is 1. Holding the mutex for the whole write keeps lines from different threads in this
 * process from interleaving.
 */
#include "ferrix/EngineLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/time.h>

#include "platform/OneLine.h"

namespace ferrix {

namespace {

struct LogSettings {
  std::mutex mutex;
  int mode = 0;
  // A level of 0 logs nothing, because every LogLevel is at least 1.
  int level = 0;  // nothing until SetDebugMode
  std::string path;
};

LogSettings& settings() {
  static auto* instance = new LogSettings();  // never destroyed: watcher threads log while the process ends
  return *instance;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
  }
  return "?";
}

}  // namespace

void configureLog(int mode, int level, const char* path) {
  LogSettings& s = settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.mode = mode;
  s.level = level;
  s.path = path != nullptr ? path : "";
}

void engineLog(LogLevel level, const char* format, ...) {
  LogSettings& s = settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  // For example, level 3 lets Error, Warn and Info through and drops Debug.
  if (static_cast<int>(level) > s.level || (s.path.empty() && s.mode != 1)) return;

  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char message[1024];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 1023 bytes.
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  char prefix[64];
  const int length = std::snprintf(prefix, sizeof prefix, "%s.%03ld [%s] ", stamp,
                                   static_cast<long>(now.tv_usec / 1000), levelName(level));
  if (length <= 0) return;
  // A name or a server's text in the message cannot start a line of its own.
  std::string line(prefix, std::min(static_cast<std::size_t>(length), sizeof prefix - 1));
  platform::appendOneLine(line, message);
  if (!s.path.empty()) {
    // The file is opened and closed for each line, with O_APPEND and mode 0600 for a newly created
    // file. If it cannot be opened, the line is dropped without an error.
    const int fd = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string entry = line + "\n";
      const ssize_t ignored = ::write(fd, entry.data(), entry.size());
      (void)ignored;
      ::close(fd);
    }
  }
  if (s.mode == 1) platform::tellStandardError(line);
}

}  // namespace ferrix
