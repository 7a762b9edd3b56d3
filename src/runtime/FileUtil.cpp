#include "runtime/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/FailureLog.h"
#include "platform/FolderBelow.h"
#include "platform/HeldFolderBelow.h"
#include "platform/Machine.h"
#include "platform/OwnFileBelow.h"
#include "platform/OwnPath.h"
#include "platform/OwnedFd.h"
#include "platform/Process.h"
#include "platform/ReplacementFile.h"
#include "runtime/StrUtil.h"
#include "runtime/UserPath.h"

namespace {

constexpr int kCannotWrite = -1000;

using platform::logCallFailure;

// A path names one file in its own bytes only: these conversions never substitute a character (the
// substitute would name another file, one anybody may have made). A path one form cannot hold fails
// with EILSEQ, reported as the call that could not be made on it.
bool narrowPath(const char* call, const std::wstring& path, std::string* narrow) {
  if (StrUtil::wideToUtf8Exact(path, narrow)) return true;
  logCallFailure(call, StrUtil::wideToUtf8(path), EILSEQ);  // the report's copy alone is approximate
  errno = EILSEQ;
  return false;
}

bool widePath(const char* call, const std::string& path, std::wstring* wide) {
  if (StrUtil::utf8ToWideExact(path, wide)) return true;
  logCallFailure(call, path, EILSEQ);
  errno = EILSEQ;
  return false;
}

// Writes all of `data` to `fd` (shown as `path`): false, logged, when a write fails.
bool writeAll(int fd, const std::string& path, const char* data, std::size_t size) {
  const int error = platform::writeAll(fd, data, size);
  if (error != 0) logCallFailure("write", path, error);
  return error == 0;
}

// The folder that holds the path ("." for a bare name).
std::string folderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The folder that will hold `path`, for calls relative to it: below the user data folder, reached
// from there without following a link (platform::FolderBelow), with the entry's name; elsewhere (a
// file the user chose, or the installation's) the working directory and the whole path. False when
// the folder is refused or cannot be opened (logged, errno set; "...: not written" for a refusal).
bool folderToWriteIn(const std::string& path, platform::HeldFolder* folder, std::string* name) {
  std::string why;
  const int error = platform::holdFolderBelow(get_user_path(), folderOf(path), folder, &why);
  if (error == EXDEV) {
    folder->reset();
    *name = path;
    return true;
  }
  if (error != 0) {
    platform::logFailureBelow(error, why, "written");
    errno = error;
    return false;
  }
  const std::string::size_type slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  return true;
}

// The descriptor of a folder `folderToWriteIn` answered, for calls relative to it.
int folderFdOf(const platform::HeldFolder& folder) { return folder ? folder->get() : AT_FDCWD; }

// A file that replaces `target` when committed: platform::ReplacementFile in the folder
// folderToWriteIn opens, each failure logged as the call that failed (so that a caller several
// layers up can name it). Dropped uncommitted, it leaves nothing behind.
class ReplacementFile {
 public:
  ReplacementFile(const std::string& target, unsigned mode) {
    if (!folderToWriteIn(target, &folder_, &name_)) return;
    file_.emplace(folderFdOf(folder_), folder_ ? folderOf(target) : std::string(), name_,
                  static_cast<mode_t>(mode));
    reportFailure();
  }

  bool ok() const { return file_ && file_->error() == 0; }
  void write(const char* data, std::size_t size) {
    if (!ok()) return;
    file_->write(data, size);
    reportFailure();
  }
  bool commit(FileUtil::Durability durability = FileUtil::Durability::Synced) {
    if (!ok()) return false;
    // InPlace never comes here.
    file_->commit(durability == FileUtil::Durability::Synced ? platform::Durability::Synced
                                                             : platform::Durability::Unsynced);
    reportFailure();
    // A failed sync of the folder is logged; the replacement itself has happened.
    return file_->replaced();
  }

 private:
  void reportFailure() const {
    if (file_->error() != 0) logCallFailure(file_->failedCall(), file_->failedSubject(), file_->error());
  }

  platform::HeldFolder folder_;  // the target's folder below the user data folder; none elsewhere
  std::string name_;             // the target as named relative to the folder (elsewhere: its path)
  std::optional<platform::ReplacementFile> file_;  // none when the folder could not be opened
};

struct Entry {
  std::string name;
  bool folder;
  std::time_t modified;
};

// The entries of a folder other than "." and "..", in name order; symbolic links are not followed.
bool listFolder(const std::string& folder, std::vector<Entry>& entries) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    // A folder that is not there is an answer, not a failure.
    if (errno != ENOENT) logCallFailure("opendir", folder, errno);
    return false;
  }
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::lstat((folder + "/" + name).c_str(), &info) != 0) continue;
    entries.push_back(Entry{name, S_ISDIR(info.st_mode), info.st_mtime});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

// Windows wildcards: "*.*" means every name; case does not matter.
bool wildcardMatch(const std::string& pattern, const std::string& name) {
  const std::string effective = pattern == "*.*" ? std::string("*") : pattern;
  return ::fnmatch(effective.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}


}  // namespace

std::string FileUtil::joinPath(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  const bool firstEnds = first.back() == '/';
  const bool secondStarts = second.front() == '/';
  if (firstEnds && secondStarts) return first + second.substr(1);
  if (firstEnds || secondStarts) return first + second;
  return first + "/" + second;
}

bool FileUtil::makeDirs(const std::string& path) {
  // Below the user data folder each folder is made in the one above it, reached through no link.
  const platform::FolderBelow below(get_user_path(), path, platform::MissingBelow::Made);
  if (below.error() != EXDEV && below.error() != ENOENT) {
    platform::logFailureBelow(below.error(), below.why(), "made");
    return below.error() == 0;
  }
  std::string folder = path;
  if (folder.empty() || folder.back() != '/') folder += '/';
  for (std::size_t slash = folder.find('/'); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    if (prefix.empty()) continue;  // the root of an absolute path
    struct stat info {};
    if (::stat(prefix.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      logCallFailure("mkdir", prefix, ENOTDIR);
      return false;
    }
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      logCallFailure("mkdir", prefix, errno);
      return false;
    }
  }
  return true;
}

bool FileUtil::writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  ReplacementFile file(path, mode);
  file.write(data.data(), data.size());
  return file.commit();
}

namespace {

// 1 written, 0 failed (logged), -1 no such file.
int writeOver(const std::string& path, const void* data, std::size_t length) {
  platform::HeldFolder folder;
  std::string name;
  if (!folderToWriteIn(path, &folder, &name)) return errno == ENOENT ? -1 : 0;
  const int fd = ::openat(folderFdOf(folder), name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    logCallFailure("open", path, errno);
    return 0;
  }
  bool written = writeAll(fd, path, static_cast<const char*>(data), length);
  if (::close(fd) != 0 && written) {
    logCallFailure("close", path, errno);
    written = false;
  }
  return written ? 1 : 0;
}

}  // namespace

int FileUtil::writeFile(const std::string& path, const void* data, std::size_t length, Durability durability) {
  if (durability == Durability::InPlace) {
    const int over = writeOver(path, data, length);
    if (over >= 0) return over == 1 ? 0 : kCannotWrite;
    durability = Durability::Deferred;
  }
  ReplacementFile file(path, 0600);
  file.write(static_cast<const char*>(data), length);
  return file.commit(durability) ? 0 : kCannotWrite;
}

namespace {

// Opens each path in turn (read-only: folders too) and runs `step` on it, which answers the name of
// a call that failed (errno set) or nullptr. False at the first failure, logged and put in `failure`.
bool syncEach(const std::vector<std::string>& paths, std::string* failure, const std::function<const char*(int)>& step) {
  for (const std::string& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const char* call = fd < 0 ? "open" : step(fd);
    const int error = call != nullptr ? errno : 0;
    if (fd >= 0) ::close(fd);
    if (call != nullptr) {
      logCallFailure(call, path, error);
      if (failure != nullptr) *failure = platform::callFailureText(call, path, error);
      return false;
    }
  }
  return true;
}

}  // namespace

bool FileUtil::syncFilesOf(const std::vector<std::string>& files, std::string* failure) {
  std::vector<std::string> targets = files;
  for (const std::string& file : files) {
    const std::string folder = folderOf(file);
    if (std::find(targets.begin() + static_cast<std::ptrdiff_t>(files.size()), targets.end(), folder) == targets.end()) {
      targets.push_back(folder);
    }
  }
  return syncEach(targets, failure, [](int fd) { return ::fsync(fd) == 0 ? nullptr : "fsync"; });
}

bool FileUtil::syncFileSystemsOf(const std::vector<std::string>& paths, std::string* failure) {
  std::vector<dev_t> synced;
  return syncEach(paths, failure, [&synced](int fd) -> const char* {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return "fstat";
    if (std::find(synced.begin(), synced.end(), info.st_dev) != synced.end()) return nullptr;
    // Linux reports a failed write-back of any file of the file system here (since 5.8).
    if (::syncfs(fd) != 0) return "syncfs";
    synced.push_back(info.st_dev);
    return nullptr;
  });
}

int FileUtil::writeTextFile(const std::string& path, const std::string& text) {
  return writeFile(path, text.data(), text.size());
}

int FileUtil::writeFileW(const std::wstring& path, const void* data, std::size_t length) {
  std::string narrow;
  if (!narrowPath("writeFile", path, &narrow)) return kCannotWrite;
  return writeFile(narrow, data, length);
}

namespace {

enum class Missing { Reported, Unreported };

// platform::openOwnFileBelow the user data folder (no link followed anywhere below it), with what it
// refuses or cannot open named in the log (a missing file too, unless `missing` says otherwise);
// errno is kept.
int openOwnFileBelowUserFolder(const std::string& path, struct stat* info, Missing missing) {
  std::string why;
  const int fd = platform::openOwnFileBelow(get_user_path(), path, &why, info);
  if (fd >= 0) return fd;
  const int error = errno;
  if (error != ENOENT || missing == Missing::Reported) {
    platform::logFailure(error == EPERM || error == ELOOP ? why + ": not read" : why);
  }
  errno = error;
  return -1;
}

// Reads what is left of the file open on `fd` (shown as `path`) into `out`, and closes it. False
// (out untouched) when a read fails.
bool readToEnd(int fd, const std::string& path, std::string& out) {
  const platform::OwnedFd file(fd);
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logCallFailure("read", path, errno);
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  out.swap(content);
  return true;
}

}  // namespace

bool FileUtil::readWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Callers ask for files that may not be there yet; only other failures are worth a line.
    if (errno != ENOENT) logCallFailure("open", path, errno);
    return false;
  }
  return readToEnd(fd, path, out);
}

bool FileUtil::readOwnFile(const std::string& path, std::string& out) {
  const int fd = openOwnFileBelowUserFolder(path, nullptr, Missing::Unreported);
  return fd >= 0 && readToEnd(fd, path, out);
}

int FileUtil::openOwnFile(const std::string& path, struct stat* info) {
  return openOwnFileBelowUserFolder(path, info, Missing::Reported);
}

void FileUtil::readFile(const std::string& path, std::string& out) {
  std::string content;
  if (!readWholeFile(path, content)) return;
  out.append(content, 0, content.find('\0'));
}

void FileUtil::readOwnFileText(const std::string& path, std::string& out) {
  std::string content;
  if (!readOwnFile(path, content)) return;
  out.append(content, 0, content.find('\0'));
}

std::size_t FileUtil::readFileBytes(const std::string& path, std::string& out) {
  std::string content;
  if (!readWholeFile(path, content)) return 0;
  out.swap(content);
  return out.size();
}

std::size_t FileUtil::readFileW(const std::wstring& path, std::string& out) {
  std::string narrow;
  if (!narrowPath("readFile", path, &narrow)) return 0;
  return readFileBytes(narrow, out);
}

std::string FileUtil::readEncMode() {
  std::ifstream in("config/enc.mode", std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  if (!line.empty() && line.back() == '\r') line.pop_back();  // written on Windows in text mode
  return line;
}

namespace {

// Copies the file open on `fd` (shown as `source`, its status `info`) to `destination` with its
// permission bits, replacing it whole; closes `fd`.
bool copyOpenFile(int fd, const std::string& source, const struct stat& info, const std::string& destination) {
  const platform::OwnedFd in(fd);
  ReplacementFile out(destination, info.st_mode & 07777);
  char buffer[64 * 1024];
  bool readFailed = false;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logCallFailure("read", source, errno);
      readFailed = true;
    }
    if (n <= 0) break;
    out.write(buffer, static_cast<std::size_t>(n));
  }
  return !readFailed && out.commit();
}

}  // namespace

bool FileUtil::copyFile(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    logCallFailure("open", source, errno);
    return false;
  }
  struct stat info {};
  if (::fstat(in, &info) != 0 || S_ISDIR(info.st_mode)) {
    // A folder cannot be copied as a file: say so as reading it would.
    logCallFailure(S_ISDIR(info.st_mode) ? "read" : "fstat", source, S_ISDIR(info.st_mode) ? EISDIR : errno);
    ::close(in);
    return false;
  }
  return copyOpenFile(in, source, info, destination);
}

bool FileUtil::copyOwnFile(const std::string& source, const std::string& destination) {
  struct stat info {};
  const int in = openOwnFile(source, &info);
  return in >= 0 && copyOpenFile(in, source, info, destination);
}

bool FileUtil::copyDirectory(const std::string& source, const std::string& destination) {
  std::vector<Entry> entries;
  if (!listFolder(source, entries) || !makeDirs(destination)) return false;
  bool copied = true;
  for (const Entry& entry : entries) {
    const std::string child = joinPath(source, entry.name);
    const std::string target = joinPath(destination, entry.name);
    copied = (entry.folder ? copyDirectory(child, target) : copyFile(child, target)) && copied;
  }
  return copied;
}

bool FileUtil::fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool FileUtil::fileExistsW(const std::wstring& path) {
  std::string narrow;
  return narrowPath("stat", path, &narrow) && fileExists(narrow);
}

namespace {

// The move of an older data folder walks both trees by descriptors and follows no link on either
// side: a link planted in the destination (by a user who could once write there) would otherwise
// take the user's files into a folder of theirs, and one in the source would bring theirs in. A
// link is named in the log and left where it is.

// Copies the file `name` of the folder open on `fromFd` (`source`) to a new entry of that name in the
// folder open on `toFd` (`target`), never replacing one, then removes the source: a move across file
// systems. A copy that fails half-way is removed again. EEXIST when the destination exists (nothing
// is done), else 0: a failure is logged here.
int copyToOtherFileSystem(int fromFd, int toFd, const std::string& name, const std::string& source,
                          const std::string& target) {
  const platform::OwnedFd in(::openat(fromFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (in.get() < 0 || ::fstat(in.get(), &info) != 0) {
    logCallFailure(in.get() < 0 ? "open" : "fstat", source, errno);
    return 0;
  }
  const platform::OwnedFd out(
      ::openat(toFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 07777));
  if (out.get() < 0) {
    if (errno == EEXIST) return EEXIST;
    logCallFailure("open", target, errno);
    return 0;
  }
  ssize_t sent = 0;
  do {
    sent = ::sendfile(out.get(), in.get(), nullptr, std::size_t{1} << 30);
  } while (sent > 0 || (sent < 0 && errno == EINTR));
  const char* failedCall = sent < 0 ? "sendfile" : (::fsync(out.get()) != 0 ? "fsync" : nullptr);
  if (failedCall != nullptr) {
    logCallFailure(failedCall, target, errno);
    ::unlinkat(toFd, name.c_str(), 0);
    return 0;
  }
  if (::unlinkat(fromFd, name.c_str(), 0) != 0) logCallFailure("unlink", source, errno);
  return 0;
}

// Moves the entry `name` that is no folder, never replacing one in the destination.
void moveEntryBetween(int fromFd, int toFd, const std::string& name, const std::string& source,
                      const std::string& target) {
  int error = ::renameat2(fromFd, name.c_str(), toFd, name.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  if (error == EXDEV) error = copyToOtherFileSystem(fromFd, toFd, name, source, target);
  if (error == EEXIST && platform::isSymbolicLink(toFd, name)) {
    platform::logFailureBelow(ELOOP, target + " is a symbolic link", "moved into");
  } else if (error != 0 && error != EEXIST) {  // an existing destination is kept on purpose
    logCallFailure("rename", source, target, error);
  }
}

// Moves what the folder open on `fromFd` (`source`) holds into the folder `target`, made when
// missing, which is `base` or lies in it and is opened from `base` as FolderBelow opens it. What
// cannot move stays, and so do the folders holding it.
void moveFolderContent(int fromFd, const std::string& source, const std::string& base, const std::string& target) {
  const platform::FolderBelow into(base, target, platform::MissingBelow::Made);
  if (into.error() != 0) {
    platform::logFailureBelow(into.error(), into.why(), "moved into");
    return;
  }
  std::vector<std::string> names;
  std::string why;
  if (platform::listEntries(fromFd, source, &names, &why) != 0) {
    platform::logFailure(why);
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = FileUtil::joinPath(source, name);
    const std::string inside = FileUtil::joinPath(target, name);
    struct stat info {};
    if (::fstatat(fromFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      logCallFailure("fstatat", child, errno);
    } else if (S_ISLNK(info.st_mode)) {
      platform::logFailureBelow(ELOOP, child + " is a symbolic link", "moved");
    } else if (!S_ISDIR(info.st_mode)) {
      moveEntryBetween(fromFd, into.fd(), name, child, inside);
    } else {
      const platform::OwnedFd folder(platform::openFolderNoFollow(fromFd, name));
      if (folder.get() < 0) {
        logCallFailure("open", child, errno);
        continue;
      }
      moveFolderContent(folder.get(), child, base, inside);
      ::unlinkat(fromFd, name.c_str(), AT_REMOVEDIR);  // stays when anything could not move
    }
  }
}

}  // namespace

int FileUtil::moveDirectory(const std::string& source, const std::string& destination) {
  // The destination itself is the user data folder: the links above it are the start's to judge.
  if (::mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST) {
    logCallFailure("mkdir", destination, errno);
    return 2;
  }
  const platform::FolderBelow into(destination, destination);
  if (into.error() != 0) {
    const bool link = platform::isSymbolicLink(AT_FDCWD, destination);
    platform::logFailureBelow(link ? ELOOP : into.error(), link ? destination + " is a symbolic link" : into.why(),
                              "moved into");
    return 2;
  }
  const platform::OwnedFd from(platform::openFolderNoFollow(AT_FDCWD, source));
  if (from.get() < 0) {
    const int error = errno;
    if ((error == ELOOP || error == ENOTDIR) && platform::isSymbolicLink(AT_FDCWD, source)) {
      platform::logFailureBelow(ELOOP, source + " is a symbolic link", "moved");
    } else if (error != ENOENT) {  // a folder that is not there is an answer, not a failure
      logCallFailure("open", source, error);
    }
    return 1;
  }
  moveFolderContent(from.get(), source, destination, destination);
  ::rmdir(source.c_str());  // stays when anything could not move
  return 0;
}

namespace {

// What a call below the user data folder answered, logged, as FileUtil's callers take it.
int reportedBelow(int result, const std::string& why, const char* notDone) {
  platform::logFailureBelow(result, why, notDone);
  return platform::isRefusalBelow(result) ? EPERM : result;
}

// The errno of a call that failed, logged unless the entry is missing; 0 for one that did not.
int callResult(bool failed, const char* call, const std::string& path) {
  const int error = failed ? errno : 0;
  if (error != 0 && error != ENOENT) logCallFailure(call, path, error);
  return error;
}

std::string lastNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether `folder` is named for the first time as lying outside the user data folder: once a folder
// is named, the log is not filled with it at every mail stored there.
bool firstTimeOutside(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> named;
  std::lock_guard<std::mutex> lock(mutex);
  return named.insert(folder).second;
}

}  // namespace

int FileUtil::deleteDirectory(const std::string& path) {
  std::string why;
  return reportedBelow(platform::removeTreeBelow(get_user_path(), path, &why), why, "removed");
}

platform::OwnedFd FileUtil::openStoredFolder(const std::string& folder, const char* notDone) {
  platform::FolderBelow below(get_user_path(), folder);
  if (below.error() == 0) return below.releaseFd();
  if (below.error() != EXDEV) {
    errno = reportedBelow(below.error(), below.why(), notDone);
    return platform::OwnedFd();
  }
  if (firstTimeOutside(folder)) platform::logFailure(below.why() + ": opened by its path");
  platform::OwnedFd fd(platform::openFolderNoFollow(AT_FDCWD, folder));
  if (fd.get() < 0) errno = callResult(true, "open", folder);
  return fd;
}

platform::HeldFolder FileUtil::holdStoredFolder(const std::string& folder, const char* notDone) {
  platform::HeldFolder held;
  if (platform::holdFolderBelow(get_user_path(), folder, &held, nullptr) == 0) return held;
  // Refused, missing or elsewhere: reported and opened (or not) as openStoredFolder does.
  platform::OwnedFd opened = openStoredFolder(folder, notDone);
  if (opened.get() < 0) return nullptr;
  return std::make_shared<const platform::OwnedFd>(std::move(opened));
}

platform::FolderRunBelow FileUtil::storedFolderRun(const std::string& folder) {
  return platform::FolderRunBelow(get_user_path(), folder);
}

int FileUtil::removeStoredFile(const std::string& path) {
  const platform::OwnedFd folder = openStoredFolder(folderOf(path), "removed");
  if (folder.get() < 0) return errno;
  return callResult(::unlinkat(folder.get(), lastNameOf(path).c_str(), 0) != 0, "unlink", path);
}

int FileUtil::removeStoredFolder(const std::string& path) {
  const platform::OwnedFd folder = openStoredFolder(folderOf(path), "removed");
  if (folder.get() < 0) return errno;
  const std::string name = lastNameOf(path);
  if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) == 0) return 0;
  const int error = errno;
  if (error == ENOTDIR && platform::isSymbolicLink(folder.get(), name)) {
    platform::logFailure(path + " is a symbolic link: not removed");
    return EPERM;
  }
  errno = error;
  return callResult(true, "rmdir", path);
}

bool FileUtil::linkStoredFile(const std::string& existing, const std::string& path) {
  const platform::OwnedFd from = openStoredFolder(folderOf(existing), "linked");
  const platform::OwnedFd to = from.get() < 0 ? platform::OwnedFd() : openStoredFolder(folderOf(path), "linked");
  if (to.get() < 0) return false;
  const std::string name = lastNameOf(path);
  const std::string beside = name + ".link";
  callResult(::unlinkat(to.get(), beside.c_str(), 0) != 0, "unlink", path + ".link");
  const char* failed = nullptr;
  if (::linkat(from.get(), lastNameOf(existing).c_str(), to.get(), beside.c_str(), 0) != 0) {
    failed = "link";
  } else if (::renameat(to.get(), beside.c_str(), to.get(), name.c_str()) != 0) {
    failed = "rename";
  }
  if (failed == nullptr) return true;
  const int error = errno;
  logCallFailure(failed, existing, path, error);
  ::unlinkat(to.get(), beside.c_str(), 0);
  errno = error;
  return false;
}

bool FileUtil::listStoredFolder(const std::string& folder, std::vector<std::string>& names) {
  const platform::OwnedFd fd = openStoredFolder(folder, "listed");
  std::string why;
  return fd.get() >= 0 && reportedBelow(platform::listEntries(fd.get(), folder, &names, &why), why, "listed") == 0;
}

void FileUtil::listFiles(const std::wstring& folder, std::vector<std::wstring>& out,
                         const std::wstring& pattern, int depth) {
  std::string narrowPattern;
  std::string narrowFolder;
  if (!StrUtil::wideToUtf8Exact(pattern, &narrowPattern) || !narrowPath("opendir", folder, &narrowFolder)) return;
  std::vector<Entry> entries;
  if (!listFolder(narrowFolder, entries)) return;
  for (const Entry& entry : entries) {
    if (!wildcardMatch(narrowPattern, entry.name)) continue;
    std::wstring name;
    if (!StrUtil::utf8ToWideExact(entry.name, &name)) {
      logCallFailure("listFiles", narrowFolder + entry.name, EILSEQ);  // no wide name names it: left out
      continue;
    }
    const std::wstring path = folder + name;
    if (!entry.folder) {
      out.push_back(path);
    } else if (depth > 1) {
      listFiles(path + L"/", out, pattern, depth - 1);
    }
  }
}

int FileUtil::deleteOldFiles(const std::string& folder, const std::string& pattern, std::int64_t ageSeconds,
                             std::size_t moreThan) {
  const int fd = platform::openFolderNoFollow(AT_FDCWD, folder);
  if (fd < 0) {
    const int error = errno;
    if (platform::isSymbolicLink(AT_FDCWD, folder)) {
      platform::logFailure("old files in " + folder + " are not deleted: it is a symbolic link");
    } else if (error != ENOENT) {
      logCallFailure("open", folder, error);
    }
    return 0;
  }
  std::vector<std::string> old;
  std::size_t matching = 0;
  const std::time_t now = std::time(nullptr);
  const int listed = ::dup(fd);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    logCallFailure("opendir", folder, errno);
    if (listed >= 0) ::close(listed);
    ::close(fd);
    return 0;
  }
  while (const dirent* item = ::readdir(dir)) {
    struct stat info {};
    if (!wildcardMatch(pattern, item->d_name) ||
        ::fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    ++matching;
    if (static_cast<std::int64_t>(now) - static_cast<std::int64_t>(info.st_mtime) > ageSeconds) {
      old.emplace_back(item->d_name);
    }
  }
  ::closedir(dir);
  int attempted = 0;
  if (matching > moreThan) {
    for (const std::string& name : old) {
      if (::unlinkat(fd, name.c_str(), 0) != 0) logCallFailure("unlink", joinPath(folder, name), errno);
      ++attempted;
    }
  }
  ::close(fd);
  return attempted;
}

std::wstring FileUtil::getModulePathW() {
  std::string path;
  std::wstring wide;
  if (platform::modulePath(&path) != 0 || !widePath("getModulePath", path, &wide)) return std::wstring();
  return wide;
}

std::wstring FileUtil::getModuleDirW() {
  std::wstring path = getModulePathW();
  const std::size_t slash = path.rfind(L'/');
  if (slash == std::wstring::npos) return std::wstring();
  path.resize(slash == 0 ? 1 : slash);
  return path;
}

std::string FileUtil::absolutePath(const std::string& path) { return ::absolutePath(path); }

std::string FileUtil::getModuleDir() {
  // Taken in the system's own bytes, never through a wide form: the working directory, and with it
  // every relative path of the user's data, is this folder.
  static const std::string dir = [] {
    std::string path;
    if (platform::modulePath(&path) != 0) return std::string();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    path.resize(slash == 0 ? 1 : slash);
    return path;
  }();
  return dir;
}

std::string FileUtil::setCurrentDirToModuleDir() {
  const std::string dir = getModuleDir();
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
    logCallFailure("chdir", dir, errno);
    return std::string();
  }
  return dir;
}

std::string FileUtil::getTempPath() {
  const std::string folder = absolutePath(get_user_path()) + "/tmp";
  makeDirs(folder);
  return folder + "/";
}

std::wstring FileUtil::getTempPathW() {
  std::wstring wide;
  widePath("getTempPath", getTempPath(), &wide);
  return wide;
}

std::uint64_t FileUtil::getDiskFreeSpace(const std::string& path) {
  std::uint64_t bytes = 0;
  return platform::freeDiskBytes(path.empty() ? getModuleDir() : path, &bytes) == 0 ? bytes : 0;
}

std::uint64_t FileUtil::getDiskFreeSpace(const std::wstring& path) {
  std::string narrow;
  if (!narrowPath("statvfs", path, &narrow)) return 0;
  return getDiskFreeSpace(narrow);
}

std::string FileUtil::partFileName(const std::string& type, unsigned number) {
  std::string name = type;
  // The type comes from the mail: a name never carries "/" or "\" to the disk.
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
  name += "_" + std::to_string(number);
  if (type == "message/delivery-status") return name + ".eml";
  if (type == "text/calendar") return name + ".ics";
  return name + ".file";
}

namespace {

std::string stampName(std::int32_t seconds, std::int64_t milliseconds) {
  char name[32];
  std::snprintf(name, sizeof name, "%010d%010d", seconds, static_cast<std::int32_t>(milliseconds));
  return name;
}

// The next name for a new file: its millisecond past the last this process handed out in the same
// second. A folder receiving faster than a mail a millisecond would otherwise try again, for each new
// file, every name already made ahead of the clock in that second.
std::string nextStampName() {
  static std::mutex lock;
  static std::int32_t lastSeconds = 0;
  static std::int64_t lastMilliseconds = 0;
  std::lock_guard<std::mutex> hold(lock);
  const auto seconds = static_cast<std::int32_t>(std::time(nullptr));
  std::int64_t milliseconds = platform::processMilliseconds();
  if (seconds == lastSeconds && milliseconds <= lastMilliseconds) milliseconds = lastMilliseconds + 1;
  lastSeconds = seconds;
  lastMilliseconds = milliseconds;
  return stampName(seconds, milliseconds);
}

}  // namespace

std::string FileUtil::timeStampName() {
  return stampName(static_cast<std::int32_t>(std::time(nullptr)), platform::processMilliseconds());
}

std::string FileUtil::createTimeStampFile(const std::string& folder, const std::string& extension) {
  // An empty folder is the working directory, as joinPath reads it.
  const platform::HeldFolder opened = holdStoredFolder(folder.empty() ? std::string(".") : folder, "written");
  if (!opened) return std::string();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string name = nextStampName() + extension;
    const std::string path = joinPath(folder, name);
    const int fd = ::openat(opened->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) {
      logCallFailure("open", path, errno);
      return std::string();
    }
  }
  return std::string();
}
