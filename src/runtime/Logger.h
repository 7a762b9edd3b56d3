#pragma once
// The process-wide log, "plimo.log" under the user data directory's "logs" folder.
//
// Call sites use the LOG_* macros with a printf-style literal format. Every record ends with the
// call-site suffix "\t<" function "L" line "P" pid ">", where the function is the qualified name
// ("AccountManager::AccountManager"), derived at compile time from __PRETTY_FUNCTION__.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace log4cpp {
class Category;
}

namespace plimo_log {

// Severity as log4cpp numbers it.
enum Priority : int { Fatal = 0, Error = 300, Warn = 400, Info = 600, Debug = 700 };

struct FunctionName {
  const char* text;
  std::size_t length;
};

// Reduces a __PRETTY_FUNCTION__ text to the qualified function name: the return type, the parameter
// list, qualifiers and template arguments of the signature are dropped; a lambda reports the function
// it is written in; a leading unnamed namespace is dropped.
constexpr FunctionName functionName(const char* pretty) {
  std::size_t len = 0;
  while (pretty[len] != '\0') ++len;
  int depth = 0;
  std::size_t open = len;
  for (std::size_t i = 0; i < len; ++i) {
    const char c = pretty[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0 && !(i > 0 && pretty[i - 1] == '-')) {
      --depth;
    } else if (c == '(' && depth == 0) {
      const bool callOperator = i >= 8 && pretty[i - 1] == 'r' && pretty[i - 2] == 'o' &&
                                pretty[i - 3] == 't' && i + 1 < len && pretty[i + 1] == ')';
      if (callOperator) {
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  std::size_t start = 0;
  depth = 0;
  for (std::size_t i = open; i > 0; --i) {
    const char c = pretty[i - 1];
    if (c == '>') {
      ++depth;
    } else if (c == '<' && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i;
      break;
    }
  }
  while (start < open && (pretty[start] == '*' || pretty[start] == '&')) ++start;
  // Helpers in unnamed namespaces log under their plain names.
  constexpr char kAnonymous[] = "{anonymous}::";
  constexpr std::size_t kAnonymousLength = sizeof kAnonymous - 1;
  bool anonymous = open - start > kAnonymousLength;
  for (std::size_t i = 0; anonymous && i < kAnonymousLength; ++i) {
    anonymous = pretty[start + i] == kAnonymous[i];
  }
  if (anonymous) start += kAnonymousLength;
  return FunctionName{pretty + start, open - start};
}

}  // namespace plimo_log

class Logger {
 public:
  static Logger* getInstance();
  // Makes the failure reports of the file and platform layers (platform/FailureLog.h) ERROR records
  // of this log. The service calls it at start-up, once the user data directory is set.
  static void installFailureLog();

  // For a process whose user data directory is not yet accepted; called before anything logs. Until
  // openHeldLog, records are kept in memory with their time, and no file or folder is made: the log
  // lies under the user data directory, which is not known yet.
  static void holdUntilOpened();
  // Opens the log under the user data directory as it now is, and writes the records held so far
  // into it, in their order, before any later one.
  static void openHeldLog();
  // The start is refused and no log will be opened: the records held so far go to standard error.
  static void tellHeldOnStandardError();

  // Maps the command-line level: 1 FATAL, 4 ERROR, 5 WARN, 7 INFO, anything else DEBUG.
  void setLevel(int level);
  static int priorityForLevel(int level);
  void setPriority(int priority);
  int getPriority() const;

  // Formats the message and appends the call-site suffix. Use the LOG_* macros.
  void write(int priority, plimo_log::FunctionName function, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  // Puts what was logged so far on disk (the appender writes each record straight to the file, so
  // only the file system's cache stands between): for a process about to end with _exit. Never throws.
  void flush() noexcept;

  // The file the appender writes.
  const std::string& filePath() const { return path_; }
  std::uint32_t pid() const { return pid_; }

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  struct HeldRecords;

  Logger();
  ~Logger();
  // Makes the log's folder and file under the user data directory.
  void openFile();
  // Keeps the record while the log is held; false once it is open.
  bool hold(int priority, const std::string& message);

  log4cpp::Category& category_;
  std::uint32_t pid_;
  std::string path_;
  std::atomic<bool> holding_;
  std::unique_ptr<HeldRecords> held_;
};

#define PLIMO_LOG_AT(priority, ...)                                                             \
  do {                                                                                          \
    static constexpr ::plimo_log::FunctionName plimo_log_function_ =                            \
        ::plimo_log::functionName(__PRETTY_FUNCTION__);                                         \
    ::Logger::getInstance()->write((priority), plimo_log_function_, __LINE__, __VA_ARGS__);     \
  } while (0)

#define LOG_FATAL(...) PLIMO_LOG_AT(::plimo_log::Fatal, __VA_ARGS__)
#define LOG_ERROR(...) PLIMO_LOG_AT(::plimo_log::Error, __VA_ARGS__)
#define LOG_WARN(...) PLIMO_LOG_AT(::plimo_log::Warn, __VA_ARGS__)
#define LOG_INFO(...) PLIMO_LOG_AT(::plimo_log::Info, __VA_ARGS__)
#define LOG_DEBUG(...) PLIMO_LOG_AT(::plimo_log::Debug, __VA_ARGS__)

// Measures its scope and logs the time it took, in microseconds, at DEBUG when it ends.
class ScopeTimer {
 public:
  explicit ScopeTimer(std::string name);
  ~ScopeTimer();
  std::int64_t elapsedMicroseconds() const;
  void PrintCurrTimeCost() const;

  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

 private:
  std::int64_t start_;  // steady clock, nanoseconds
  std::string name_;
};
