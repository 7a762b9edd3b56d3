#include "ferrix/EngineLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/time.h>

namespace ferrix {

namespace {

struct LogSettings {
  std::mutex mutex;
  int mode = 0;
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
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  char line[1200];
  const int length = std::snprintf(line, sizeof line, "%s.%03ld [%s] %s\n", stamp,
                                   static_cast<long>(now.tv_usec / 1000), levelName(level), message);
  if (length <= 0) return;
  const auto size = static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length) : sizeof line - 1;
  if (!s.path.empty()) {
    const int fd = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const ssize_t ignored = ::write(fd, line, size);
      (void)ignored;
      ::close(fd);
    }
  }
  if (s.mode == 1) std::fputs(line, stderr);
}

}  // namespace ferrix
