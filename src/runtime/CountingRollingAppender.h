#pragma once
// The log's rolling file appender, counting the bytes it writes instead of asking the file's size
// after every record as log4cpp's own does (that lseek was a fifth of what a log line cost). It rolls
// at the same point: once the file holds at least the maximum size.

#include <log4cpp/RollingFileAppender.hh>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>

class CountingRollingAppender : public log4cpp::RollingFileAppender {
 public:
  CountingRollingAppender(const std::string& name, const std::string& fileName, std::size_t maxFileSize,
                          unsigned maxBackupIndex, bool append, mode_t mode);

  void rollOver() override;
  bool reopen() override;

 protected:
  void _append(const log4cpp::LoggingEvent& event) override;

 private:
  // The file's size as the kernel has it (0 when it cannot say).
  off_t sizeOnDisk() const;

  std::mutex mutex_;
  off_t size_ = 0;
};
