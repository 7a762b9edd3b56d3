/*
 * Keeps a running byte count of the log file, seeded from the file's real size at construction and
 * re-read after every roll or reopen. _append therefore only compares the counter with the limit.
 * One mutex orders writes, rolls and reopens, so the counter always describes the descriptor being
 * written.
 */
#include "runtime/CountingRollingAppender.h"

#include <log4cpp/Layout.hh>
#include <unistd.h>

CountingRollingAppender::CountingRollingAppender(const std::string& name, const std::string& fileName,
                                                 std::size_t maxFileSize, unsigned maxBackupIndex, bool append,
                                                 mode_t mode)
    : log4cpp::RollingFileAppender(name, fileName, maxFileSize, maxBackupIndex, append, mode), size_(sizeOnDisk()) {}

off_t CountingRollingAppender::sizeOnDisk() const {
  // No open descriptor or a failed seek reads as size 0.
  const off_t end = _fd >= 0 ? ::lseek(_fd, 0, SEEK_END) : -1;
  return end < 0 ? 0 : end;
}

void CountingRollingAppender::rollOver() {
  std::lock_guard<std::mutex> lock(mutex_);
  log4cpp::RollingFileAppender::rollOver();
  size_ = sizeOnDisk();
}

bool CountingRollingAppender::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool reopened = log4cpp::RollingFileAppender::reopen();
  size_ = sizeOnDisk();
  return reopened;
}

void CountingRollingAppender::_append(const log4cpp::LoggingEvent& event) {
  // Formatted before taking the lock, so layout work does not hold up other threads.
  const std::string message(_getLayout().format(event));
  std::lock_guard<std::mutex> lock(mutex_);
  const ssize_t written = ::write(_fd, message.data(), message.length());
  // A failed or empty write adds nothing to the count.
  if (written > 0) size_ += written;
  if (static_cast<std::size_t>(size_) >= _maxFileSize) {
    log4cpp::RollingFileAppender::rollOver();
    size_ = sizeOnDisk();
  }
}
