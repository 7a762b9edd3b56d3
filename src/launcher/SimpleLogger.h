#pragma once
// The launcher's own small log: "logs/SimpleLogger.log" beside the launcher, and the standard output.
// One line per call, "[%Y.%m.%d %H:%M:%S]:" and the text, its control characters spelled out
// (platform/OneLine.h). A file over one mebibyte is deleted when the
// logger is made (once per process); a file that cannot be opened loses its lines silently.

#include <cstdio>
#include <memory>
#include <string>

class CSimpleLogger {
 public:
  static constexpr long long kMaxFileBytes = 1048576;

  // Made on the first call; the launcher has one thread, so no lock.
  static CSimpleLogger* getInstance();
  // Makes the failure reports of the file and platform layers (platform/FailureLog.h) lines of this
  // log; called at start, once the log folder exists.
  static void installFailureLog();

  virtual ~CSimpleLogger();
  CSimpleLogger(const CSimpleLogger&) = delete;
  CSimpleLogger& operator=(const CSimpleLogger&) = delete;

  void log(const std::string& text);
  // printf-style convenience over log().
  void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The time stamp of a line written now, e.g. "[2026.12.14 17:03:54]:".
  static std::string timeStamp();

 protected:
  CSimpleLogger();

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, FileCloser> file_;
};

// The launcher's stand-in for a message box: the caption and text go to the log and to stderr.
void showLauncherMessage(const std::string& caption, const std::string& text);
