/*
 * Replaces a folder entry by writing a temporary file beside it and renaming it over the entry.
 * The constructor creates the temporary file, write appends to it, and commit syncs, closes,
 * renames and optionally syncs the folder, in that order. Each step records only the first failure
 * through fail, and later steps do nothing once error_ is set, so a caller can write everything
 * and check commit's result once. removeDeadWritersTemporaries reads writer numbers from
 * per-process temporary names and deletes those whose process is gone.
 */
#include "platform/ReplacementFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>
#include <utility>

#include "platform/FailureLog.h"
#include "platform/FolderBelow.h"
#include "platform/OwnedFd.h"

namespace platform {

namespace {

// O_CREAT with O_EXCL refuses any existing entry, and O_NOFOLLOW refuses a final link, so a
// successful open always made a new file.
constexpr int kTemporaryFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr char kTemporaryMark[] = ".tmp";

std::string randomTemporaryOf(const std::string& name) {
  // One generator per thread, seeded once, so concurrent writers share no state and need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[24];
  // %016llx pads to 16 digits, so the suffix is always 20 characters and fits the 24 bytes with
  // its terminator.
  std::snprintf(suffix, sizeof suffix, "%s%016llx", kTemporaryMark, static_cast<unsigned long long>(random()));
  return name + suffix;
}

std::string processTemporaryOf(const std::string& name, pid_t pid) {
  return name + kTemporaryMark + std::to_string(pid);
}

// The folder that holds `path` ("." for a bare name).
std::string folderOfPath(const std::string& path) {
  // For example, "a/b/c" gives "a/b", "/c" gives "/" and "c" gives ".".
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The writer's number in `entry` when it is a temporary name TemporaryName::OfProcess gives `name`,
// else 0. Only the number as it is written (no sign, no leading zero) counts.
pid_t writerOf(const std::string& entry, const std::string& name) {
  const std::string prefix = name + kTemporaryMark;
  // The entry must be longer than the prefix, which also keeps digits below from being empty
  // before front() is read.
  if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::string digits = entry.substr(prefix.size());
  // Eleven or more digits cannot fit an int, and a leading zero would let "7" and "07" name the
  // same writer; "f.tmp0" is refused here.
  if (digits.size() > 10 || digits.front() == '0') return 0;
  long long number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  // For example, "f.tmp2147483648" parses to 2147483648, which is above INT_MAX and gives 0.
  return number > 0 && number <= INT_MAX ? static_cast<pid_t>(number) : 0;
}

// Whether a process of that number runs (or has not been waited for): one of another user's
// answers EPERM.
bool processRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

int writeAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    // After a short write of 3 of 10 bytes, done becomes 3 and the next call asks for the
    // remaining 7.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

ReplacementFile::ReplacementFile(int folderFd, std::string folder, std::string name, mode_t mode,
                                 TemporaryName naming)
    : folderFd_(folderFd), folder_(std::move(folder)), name_(std::move(name)) {
  create(mode, naming);
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  // created_ keeps a failed open from removing an entry this object never made; after the rename
  // the temporary name no longer exists.
  if (created_ && !committed_) ::unlinkat(folderFd_, temporary_.c_str(), 0);
}

std::string ReplacementFile::why() const {
  return error_ == 0 ? std::string() : callFailureText(failedCall_, failedSubject_, error_);
}

std::string ReplacementFile::shown(const std::string& entry) const {
  return folder_.empty() ? entry : (folder_.back() == '/' ? folder_ + entry : folder_ + "/" + entry);
}

void ReplacementFile::fail(const char* call, const std::string& subject, int error) {
  // Keeping only the first failure means a later close or rename error cannot hide the write error
  // that led to it.
  if (error_ != 0) return;
  error_ = error;
  failedCall_ = call;
  failedSubject_ = subject;
}

void ReplacementFile::create(mode_t mode, TemporaryName naming) {
  if (naming == TemporaryName::OfProcess) {
    temporary_ = processTemporaryOf(name_, ::getpid());
    fd_ = ::openat(folderFd_, temporary_.c_str(), kTemporaryFlags, mode);
    // A link there is removed itself, never what it leads to.
    if (fd_ < 0 && errno == EEXIST && ::unlinkat(folderFd_, temporary_.c_str(), 0) == 0) {
      fd_ = ::openat(folderFd_, temporary_.c_str(), kTemporaryFlags, mode);
    }
  } else {
    // Only EEXIST tries another random name; any other open error ends the loop at once.
    for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
      temporary_ = randomTemporaryOf(name_);
      fd_ = ::openat(folderFd_, temporary_.c_str(), kTemporaryFlags, mode);
      if (fd_ < 0 && errno != EEXIST) break;
    }
  }
  if (fd_ < 0) {
    fail("open", shown(temporary_), errno);
    return;
  }
  created_ = true;
  // The open's mode is reduced by the umask, so fchmod sets it exactly; created_ is already set,
  // so a failure here still lets the destructor remove the file.
  if (::fchmod(fd_, mode) != 0) fail("fchmod", shown(temporary_), errno);
}

void ReplacementFile::write(const void* data, std::size_t size) {
  if (error_ != 0 || fd_ < 0) return;
  const int error = writeAll(fd_, data, size);
  if (error != 0) fail("write", shown(temporary_), error);
}

int ReplacementFile::commit(Durability durability) {
  // If there is no open file and no error, the file was already committed, and EBADF is returned.
  if (error_ != 0 || fd_ < 0) return error_ != 0 ? error_ : EBADF;
  const bool sync = durability == Durability::Synced;
  if (sync && ::fsync(fd_) != 0) fail("fsync", shown(temporary_), errno);
  // The file is closed even after a failed fsync, and fd_ is cleared so the destructor does not
  // close it again.
  if (::close(fd_) != 0) fail("close", shown(temporary_), errno);
  fd_ = -1;
  if (error_ != 0) return error_;
  if (::renameat(folderFd_, temporary_.c_str(), folderFd_, name_.c_str()) != 0) {
    fail("rename", shown(temporary_) + ", " + shown(name_), errno);
    return error_;
  }
  committed_ = true;
  return sync ? syncFolder() : 0;
}

int ReplacementFile::syncFolder() {
  // With AT_FDCWD, folder_ is empty and name_ may hold a path, so the folder is taken from name_.
  const std::string folder = folder_.empty() ? folderOfPath(name_) : folder_;
  const OwnedFd opened(folderFd_ != AT_FDCWD ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int dir = folderFd_ != AT_FDCWD ? folderFd_ : opened.get();
  if (dir < 0) {
    fail("open", folder, errno);
  } else if (::fsync(dir) != 0) {
    fail("fsync", folder, errno);
  }
  return error_;
}

int removeDeadWritersTemporaries(int folderFd, const std::string& folder, const std::vector<std::string>& names,
                                 std::string* why) {
  std::vector<std::string> entries;
  const int listed = listEntries(folderFd, folder, &entries, why);
  if (listed != 0) return listed;
  int result = 0;
  for (const std::string& entry : entries) {
    for (const std::string& name : names) {
      const pid_t writer = writerOf(entry, name);
      // This process's own temporaries are skipped because it may be writing them right now.
      if (writer == 0 || writer == ::getpid() || processRuns(writer)) continue;
      // ENOENT means the file was removed by someone else, and that is not an error. Only the
      // first other failure sets result and why, and the remaining entries are still tried.
      if (::unlinkat(folderFd, entry.c_str(), 0) != 0 && errno != ENOENT && result == 0) {
        result = errno;
        if (why != nullptr) *why = callFailureText("unlink", folder + "/" + entry, result);
      }
    }
  }
  return result;
}

}  // namespace platform
