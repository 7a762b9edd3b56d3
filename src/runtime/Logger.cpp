#include "runtime/Logger.h"

#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/NDC.hh>
#include <log4cpp/Priority.hh>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <vector>

#include "platform/FailureLog.h"
#include "platform/OneLine.h"
#include "runtime/CountingRollingAppender.h"
#include "runtime/FileUtil.h"
#include "runtime/LogLineLayout.h"
#include "runtime/UserPath.h"

namespace {

constexpr std::size_t kMaxFileSize = 10485760;
constexpr unsigned kBackupFiles = 10;

// A start that logs without end before its folder is accepted keeps its first records only.
constexpr std::size_t kMostHeldRecords = 10000;

// Set by holdUntilOpened, read when the log is made.
std::atomic<bool>& holdAtStart() {
  static std::atomic<bool> hold{false};
  return hold;
}

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Logger* Logger::getInstance() {
  // Checked without the lock on every log call, so the pointer is atomic.
  static std::atomic<Logger*> instance{nullptr};
  static std::mutex creation;
  Logger* logger = instance.load(std::memory_order_acquire);
  if (logger == nullptr) {
    std::lock_guard<std::mutex> lock(creation);
    logger = instance.load(std::memory_order_relaxed);
    if (logger == nullptr) {
      logger = new Logger();
      instance.store(logger, std::memory_order_release);
    }
  }
  return logger;
}

void Logger::installFailureLog() {
  // Made first, without the hook: the log's own folder may be what fails, and a report from
  // inside the constructor would wait for the instance being built.
  getInstance();
  platform::setFailureLogHook([](const std::string& line) { LOG_ERROR("%s", line.c_str()); });
}

struct Logger::HeldRecords {
  std::mutex lock;
  std::deque<log4cpp::LoggingEvent> records;
  std::size_t dropped = 0;
};

void Logger::holdUntilOpened() { holdAtStart().store(true, std::memory_order_release); }

void Logger::openHeldLog() {
  Logger* logger = getInstance();
  HeldRecords& held = *logger->held_;
  std::size_t dropped = 0;
  {
    // Under the lock, so that a record written meanwhile waits and follows the held ones.
    std::lock_guard<std::mutex> lock(held.lock);
    if (!logger->holding_.load(std::memory_order_acquire)) return;
    logger->openFile();
    for (const log4cpp::LoggingEvent& record : held.records) logger->category_.callAppenders(record);
    held.records.clear();
    dropped = held.dropped;
    logger->holding_.store(false, std::memory_order_release);
  }
  if (dropped != 0) LOG_WARN("%zu records of the start were not kept, only the first %zu", dropped, kMostHeldRecords);
}

void Logger::tellHeldOnStandardError() {
  Logger* logger = getInstance();
  HeldRecords& held = *logger->held_;
  std::lock_guard<std::mutex> lock(held.lock);
  for (const log4cpp::LoggingEvent& record : held.records) platform::tellStandardError(LogLineLayout::line(record));
  held.records.clear();
}

Logger::Logger()
    : category_(log4cpp::Category::getInstance("rootCategory")),
      pid_(static_cast<std::uint32_t>(::getpid())),
      holding_(holdAtStart().load(std::memory_order_acquire)),
      held_(std::make_unique<HeldRecords>()) {
  category_.setPriority(plimo_log::Debug);
  if (!holding_) openFile();
}

Logger::~Logger() = default;

void Logger::openFile() {
  const std::string folder = FileUtil::joinPath(get_user_path(), "logs");
  FileUtil::makeDirs(folder);
  path_ = FileUtil::joinPath(folder, "plimo.log");
  // 0600 rather than 0644: the log names accounts and servers.
  auto* appender = new CountingRollingAppender("rollingfileAppender", path_, kMaxFileSize, kBackupFiles, true, 0600);
  appender->setLayout(new LogLineLayout());
  category_.addAppender(appender);
}

bool Logger::hold(int priority, const std::string& message) {
  std::lock_guard<std::mutex> lock(held_->lock);
  if (!holding_.load(std::memory_order_acquire)) return false;
  if (held_->records.size() < kMostHeldRecords) {
    held_->records.emplace_back(category_.getName(), message, log4cpp::NDC::get(), priority);
  } else {
    ++held_->dropped;
  }
  return true;
}

void Logger::flush() noexcept {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // nothing to put on disk, and nowhere to report it
  ::fsync(fd);
  ::close(fd);
}

int Logger::priorityForLevel(int level) {
  switch (level) {
    case 1:
      return plimo_log::Fatal;
    case 4:
      return plimo_log::Error;
    case 5:
      return plimo_log::Warn;
    case 7:
      return plimo_log::Info;
    default:
      return plimo_log::Debug;
  }
}

void Logger::setLevel(int level) { setPriority(priorityForLevel(level)); }

void Logger::setPriority(int priority) { category_.setPriority(priority); }

int Logger::getPriority() const { return category_.getPriority(); }

void Logger::write(int priority, plimo_log::FunctionName function, int line, const char* format,
                   ...) {
  if (!category_.isPriorityEnabled(priority)) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string message;
  if (needed < 0) {
    message = format;  // an encoding error in the arguments: keep at least the text
  } else if (static_cast<std::size_t>(needed) < sizeof small) {
    message.assign(small, static_cast<std::size_t>(needed));
  } else {
    std::vector<char> large(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(large.data(), large.size(), format, copy);
    message.assign(large.data(), static_cast<std::size_t>(needed));
  }
  va_end(copy);
  message += "\t<";
  message.append(function.text, function.length);
  message += 'L';
  message += std::to_string(line);
  message += 'P';
  message += std::to_string(pid_);
  message += '>';
  if (holding_.load(std::memory_order_acquire) && hold(priority, message)) return;
  category_.log(priority, message);
}

ScopeTimer::ScopeTimer(std::string name) : start_(steadyNanoseconds()), name_(std::move(name)) {}

ScopeTimer::~ScopeTimer() {
  try {
    PrintCurrTimeCost();
  } catch (...) {
    // A destructor never throws; a report that cannot be written is dropped.
  }
}

std::int64_t ScopeTimer::elapsedMicroseconds() const {
  return (steadyNanoseconds() - start_) / 1000;
}

void ScopeTimer::PrintCurrTimeCost() const {
  static constexpr plimo_log::FunctionName kName{"PrintCurrTimeCost", 17};
  Logger::getInstance()->write(plimo_log::Debug, kName, __LINE__,
                               "It took me %lld microseconds, %s()",
                               static_cast<long long>(elapsedMicroseconds()), name_.c_str());
}
