#include "ferrix/KeyFolder.h"

#include "ferrix/EngineLog.h"
#include "ferrix/KeyFile.h"
#include "ferrix/ferrix.h"
#include "platform/FailureLog.h"
#include "platform/OwnFileBelow.h"
#include "platform/OwnPath.h"
#include "platform/OwnedFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace ferrix {

namespace {

constexpr char kKeyFileName[] = "private.se";
constexpr char kPrivateFiles[] = "PrivateFiles";

std::string withoutTrailingSlashes(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

// Names `why` in the log with what was not done, and gives the code for it: a link, or what is not
// this user's own (ELOOP, EPERM), is refused; anything else failed.
int failed(int error, const std::string& why, const char* undone) {
  engineLog(LogLevel::Error, "%s: %s", why.c_str(), undone);
  return error == ELOOP || error == EPERM ? FERRIX_E_KEY_FILE_REFUSED : FERRIX_E_FILE_IO;
}

int failedCall(const char* call, const std::string& path, const char* undone) {
  const int error = errno;
  return failed(error, platform::callFailureText(call, path, error), undone);
}

// Opens the folder `name` in the folder open on `dirFd` (AT_FDCWD and a path for the key folder)
// through no link as one of this user's, made (0700) first when `make` and missing. The descriptor,
// or -1 with errno (ELOOP for a link, EPERM for another user's) and `why` naming `path`.
int openKeyFolder(int dirFd, const std::string& name, const std::string& path, bool make, std::string* why) {
  if (make && ::mkdirat(dirFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    *why = platform::callFailureText("mkdirat", path, error);
    errno = error;
    return -1;
  }
  platform::OwnedFd folder(platform::openFolderNoFollow(dirFd, name));
  if (folder.get() < 0) {
    const int error = errno;
    const bool link = (error == ELOOP || error == ENOTDIR) && platform::isSymbolicLink(dirFd, name);
    *why = link ? path + " is a symbolic link" : platform::callFailureText("open", path, error);
    errno = link ? ELOOP : error;
    return -1;
  }
  const int error = platform::checkOwnDescriptor(folder.get(), path, S_IFDIR, why);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return folder.release();
}

// The folder of an identity's key file and the one holding it, opened down from the key folder.
struct KeyFolders {
  platform::OwnedFd privateFiles;
  platform::OwnedFd identity;
};

// Opens (with `make`: makes where missing) the folders from the key folder `root` down to the
// identity's: 0, or the errno of the folder that failed with `why`.
int openKeyFolders(const std::string& root, const std::string& identity, bool make, KeyFolders* folders,
                   std::string* why) {
  const platform::OwnedFd rootFd(openKeyFolder(AT_FDCWD, root, root, make, why));
  if (rootFd.get() < 0) return errno;
  folders->privateFiles.reset(openKeyFolder(rootFd.get(), kPrivateFiles, root + "/" + kPrivateFiles, make, why));
  if (folders->privateFiles.get() < 0) return errno;
  folders->identity.reset(
      openKeyFolder(folders->privateFiles.get(), identity, keyFolderOf(root, identity), make, why));
  return folders->identity.get() < 0 ? errno : 0;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates the temporary file `name` in the folder open on `dirFd`, never through a link: what is
// there already (left by a writer of this process's number that was killed, or planted) is removed
// first, itself and not what a link leads to.
int createTemporary(int dirFd, const std::string& name) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dirFd, name.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlinkat(dirFd, name.c_str(), 0) == 0) {
    fd = ::openat(dirFd, name.c_str(), kFlags, 0600);
  }
  return fd;
}

// Writes `text` to the temporary file `temp` in the folder open on `dirFd` (`folder`) and renames it
// to the key file: FERRIX_OK, or the failure, logged (the temporary file removed).
int replaceKeyFile(int dirFd, const std::string& folder, const std::string& temp, const std::string& text) {
  const char* undone = "not written";
  const std::string tempPath = folder + "/" + temp;
  platform::OwnedFd file(createTemporary(dirFd, temp));
  if (file.get() < 0) return failedCall("openat", tempPath, undone);
  // 0600 whatever the folder's default ACL gave it: its mask then lets no named entry write.
  int result = FERRIX_OK;
  if (::fchmod(file.get(), 0600) != 0) {
    result = failedCall("fchmod", tempPath, undone);
  } else if (!writeAll(file.get(), text)) {
    result = failedCall("write", tempPath, undone);
  } else if (::fsync(file.get()) != 0) {
    result = failedCall("fsync", tempPath, undone);
  } else if (::close(file.release()) != 0) {
    result = failedCall("close", tempPath, undone);
  } else if (::renameat(dirFd, temp.c_str(), dirFd, kKeyFileName) != 0) {
    result = failedCall("renameat", tempPath, undone);
  }
  if (result != FERRIX_OK) {
    file.reset();
    ::unlinkat(dirFd, temp.c_str(), 0);
    return result;
  }
  // The rename itself reaches the disk: until then a crash could bring the old key back.
  if (::fsync(dirFd) != 0) return failedCall("fsync", folder, "the stored key may not outlive a crash");
  return FERRIX_OK;
}

}  // namespace

int readKeyFile(const std::string& keyRoot, const std::string& identity, std::string& text) {
  const std::string root = withoutTrailingSlashes(keyRoot);
  const std::string path = keyFileOf(root, identity);
  std::string why;
  platform::OwnedFd file(platform::openOwnFileBelow(root, path, &why));
  if (file.get() < 0) {
    int error = errno;
    if (error == ENOENT) return FERRIX_E_NO_SUCH_KEY;
    // The key folder is opened not following a link: a link there reads as no folder.
    if (error != ELOOP && error != EPERM && platform::isSymbolicLink(AT_FDCWD, root)) {
      why = root + " is a symbolic link";
      error = ELOOP;
    }
    return failed(error, why, "not read");
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failedCall("read", path, "not read");
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  text.swap(content);
  return FERRIX_OK;
}

int writeKeyFile(const std::string& keyRoot, const std::string& identity, const std::string& text) {
  // One temporary name for this process: its writers take turns. Never destroyed, as the engine:
  // engine calls may come from threads that outlive static destruction.
  static std::mutex& writing = *new std::mutex();
  const std::lock_guard<std::mutex> lock(writing);
  const std::string root = withoutTrailingSlashes(keyRoot);
  makeDirs(root);  // the folders above the key folder are the start's; the open below says what failed
  KeyFolders folders;
  std::string why;
  const int error = openKeyFolders(root, identity, true, &folders, &why);
  if (error != 0) return failed(error, why, "not written");
  const std::string temp = std::string(kKeyFileName) + ".tmp" + std::to_string(::getpid());
  return replaceKeyFile(folders.identity.get(), keyFolderOf(root, identity), temp, text);
}

int removeKeyFile(const std::string& keyRoot, const std::string& identity) {
  const std::string root = withoutTrailingSlashes(keyRoot);
  KeyFolders folders;
  std::string why;
  const int error = openKeyFolders(root, identity, false, &folders, &why);
  if (error != 0) return error == ENOENT ? FERRIX_E_NO_SUCH_KEY : failed(error, why, "not removed");
  if (::unlinkat(folders.identity.get(), kKeyFileName, 0) != 0) {
    return errno == ENOENT ? FERRIX_E_NO_SUCH_KEY : failedCall("unlinkat", keyFileOf(root, identity), "not removed");
  }
  // Empty now unless someone left other files there; a link put in its place meanwhile is no folder.
  ::unlinkat(folders.privateFiles.get(), identity.c_str(), AT_REMOVEDIR);
  return FERRIX_OK;
}

}  // namespace ferrix
