#include "platform/FailureLog.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::atomic<FailureLogHook> installedHook{nullptr};

// A hook that itself fails a file call must not report into itself without end.
thread_local bool reporting = false;

thread_local std::string lastLine;

std::string errorText(int error) {
  char buffer[256];
  // The GNU strerror_r: returns the text, in `buffer` or a static one.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

FailureLogHook setFailureLogHook(FailureLogHook hook) { return installedHook.exchange(hook); }

void logFailure(const std::string& line) {
  const FailureLogHook hook = installedHook.load();
  if (hook == nullptr || reporting) return;
  struct Reporting {
    int savedErrno = errno;
    Reporting() { reporting = true; }
    ~Reporting() {
      reporting = false;
      errno = savedErrno;
    }
  } scope;
  hook(line);
}

std::string callFailureText(const char* call, const std::string& subject, int error) {
  return std::string(call) + "(" + subject + ") failed: " + errorText(error);
}

void logCallFailure(const char* call, const std::string& subject, int error) {
  const int savedErrno = errno;
  lastLine = callFailureText(call, subject, error);
  if (installedHook.load() != nullptr) logFailure(lastLine);
  errno = savedErrno;
}

void logCallFailure(const char* call, const std::string& first, const std::string& second, int error) {
  logCallFailure(call, first + ", " + second, error);
}

std::string lastCallFailure() { return lastLine; }

void clearLastCallFailure() { lastLine.clear(); }

}  // namespace platform
