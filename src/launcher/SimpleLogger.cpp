/*
 * Writes each log line to a file and to standard output through one process-wide logger, which is
 * made on first use and never freed. The constructor deletes an oversized file and then opens it
 * for appending. log stamps the text, flattens it to one line with appendOneLine and flushes both
 * outputs. logf formats into a buffer sized by a first vsnprintf pass, and installFailureLog
 * routes platform failure reports into log.
 */
#include "launcher/SimpleLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

#include "launcher/LauncherNames.h"
#include "platform/FailureLog.h"
#include "platform/OneLine.h"

CSimpleLogger* CSimpleLogger::getInstance() {
  // Never destroyed: lines may still be written while the process ends.
  static CSimpleLogger* instance = new CSimpleLogger();
  return instance;
}

void CSimpleLogger::installFailureLog() {
  getInstance();  // made before the hook is in place, so its own file calls never report into it
  platform::setFailureLogHook([](const std::string& line) { getInstance()->log(line); });
}

CSimpleLogger::CSimpleLogger() {
  struct stat info;
  // A file of exactly kMaxFileBytes is kept and only a larger one is removed; open then creates it
  // anew with mode 0600.
  if (::stat(launcher::kLogFile, &info) == 0 && info.st_size > kMaxFileBytes) ::unlink(launcher::kLogFile);
  const int fd = ::open(launcher::kLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  file_.reset(::fdopen(fd, "a"));
  // file_ did not take the descriptor, so it is closed here, and log then writes to standard
  // output only.
  if (!file_) ::close(fd);
}

CSimpleLogger::~CSimpleLogger() = default;

std::string CSimpleLogger::timeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // Spelled out rather than %X, so the stamp never depends on the locale.
  char stamp[64];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "[%Y.%m.%d %H:%M:%S]:", &local);
  return std::string(stamp, length);
}

void CSimpleLogger::log(const std::string& text) {
  std::string line = timeStamp();
  platform::appendOneLine(line, text);
  line += '\n';
  if (file_) {
    std::fwrite(line.data(), 1, line.size(), file_.get());
    std::fflush(file_.get());
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void CSimpleLogger::logf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  va_copy(copy, arguments);
  // This measuring pass runs on a copy because vsnprintf consumes the va_list that the second pass
  // still needs.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> text(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size(), format, arguments);
  va_end(arguments);
  log(text.data());
}

void showLauncherMessage(const std::string& caption, const std::string& text) {
  CSimpleLogger::getInstance()->log(caption + ": " + text);
  platform::tellStandardError(caption + ": " + text);
}
