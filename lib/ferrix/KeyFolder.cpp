#include "ferrix/KeyFolder.h"

#include "ferrix/EngineLog.h"
#include "ferrix/KeyFile.h"
#include "ferrix/ferrix.h"
#include "platform/FailureLog.h"
#include "platform/FolderBelow.h"
#include "platform/OwnFileBelow.h"
#include "platform/OwnPath.h"
#include "platform/OwnedFd.h"
#include "platform/ReplacementFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace ferrix {

const char kParametersFileName[] = "params";
const char kRevocationFileName[] = "irl";

namespace {

constexpr char kKeyFileName[] = "private.se";
constexpr char kPrivateFiles[] = "PrivateFiles";

using platform::FolderBelow;
using platform::MissingBelow;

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

// The key folder is opened not following a link: a link there reads as no folder (ENOTDIR), and is
// named as the link it is.
int refusalOfKeyFolder(int error, const std::string& root, std::string* why) {
  if (error == ENOENT || error == ELOOP || error == EPERM || !platform::isSymbolicLink(AT_FDCWD, root)) return error;
  *why = root + " is a symbolic link";
  return ELOOP;
}

// The writers of the key folder's files take turns: each writes through the one temporary name of
// this process's for its file. Never destroyed, as the engine: engine calls may come from threads
// that outlive static destruction.
std::mutex& writersLock() {
  static std::mutex& lock = *new std::mutex();
  return lock;
}

// The key folder `root`, held open: no link, this user's folder.
FolderBelow openKeyRoot(const std::string& root) { return FolderBelow(root, root); }

// The folders from the key folder down to an identity's, each held open (with MissingBelow::Made:
// made where missing).
struct KeyFolders {
  KeyFolders(const std::string& root, const std::string& name, MissingBelow missing)
      : keyRoot(openKeyRoot(root)),
        privateFiles(keyRoot, kPrivateFiles, missing),
        identity(privateFiles, name, missing) {}

  // 0, or the error of the first folder that is not open, with `why`.
  int error(const std::string& root, std::string* why) const {
    *why = identity.why();
    return identity.error() == 0 ? 0 : refusalOfKeyFolder(identity.error(), root, why);
  }

  FolderBelow keyRoot;
  FolderBelow privateFiles;
  FolderBelow identity;
};

// Reads the file at `path` below the key folder `root` as one the user keeps for itself: FERRIX_OK;
// FERRIX_E_NO_SUCH_KEY when there is none; the refusal or failure, named in the log.
int readKept(const std::string& root, const std::string& path, std::string& text) {
  std::string why;
  platform::OwnedFd file(platform::openOwnFileBelow(root, path, &why));
  if (file.get() < 0) {
    const int error = refusalOfKeyFolder(errno, root, &why);
    return error == ENOENT ? FERRIX_E_NO_SUCH_KEY : failed(error, why, "not read");
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno, platform::callFailureText("read", path, errno), "not read");
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  text.swap(content);
  return FERRIX_OK;
}

// Clears what dead writers left in `folder` for its files `names`: a failure is named, the work goes on.
void removeDeadWriters(const FolderBelow& folder, const std::vector<std::string>& names) {
  std::string why;
  if (platform::removeDeadWritersTemporaries(folder.fd(), folder.path(), names, &why) != 0) {
    engineLog(LogLevel::Warn, "%s: left", why.c_str());
  }
}

// Replaces `name` in `folder` with `text` (the writers' lock held), after clearing what dead writers
// left there for any of `names`: FERRIX_OK, or the failure, logged (the temporary file removed).
int replaceIn(const FolderBelow& folder, const std::string& name, const std::string& text,
              const std::vector<std::string>& names) {
  removeDeadWriters(folder, names);
  platform::ReplacementFile file(folder.fd(), folder.path(), name, 0600, platform::TemporaryName::OfProcess);
  file.write(text.data(), text.size());
  if (file.commit(platform::Durability::Synced) == 0) return FERRIX_OK;
  // Once renamed, only the folder's sync failed: until it is done a crash could bring the old file back.
  return failed(file.error(), file.why(), file.replaced() ? "the stored file may not outlive a crash" : "not written");
}

}  // namespace

int readKeyFile(const std::string& keyRoot, const std::string& identity, std::string& text) {
  const std::string root = withoutTrailingSlashes(keyRoot);
  return readKept(root, keyFileOf(root, identity), text);
}

int writeKeyFile(const std::string& keyRoot, const std::string& identity, const std::string& text) {
  const std::lock_guard<std::mutex> lock(writersLock());
  const std::string root = withoutTrailingSlashes(keyRoot);
  makeDirs(root);  // the folders above the key folder are the start's; the open below says what failed
  const KeyFolders folders(root, identity, MissingBelow::Made);
  std::string why;
  const int error = folders.error(root, &why);
  if (error != 0) return failed(error, why, "not written");
  return replaceIn(folders.identity, kKeyFileName, text, {kKeyFileName});
}

int removeKeyFile(const std::string& keyRoot, const std::string& identity) {
  const std::lock_guard<std::mutex> lock(writersLock());
  const std::string root = withoutTrailingSlashes(keyRoot);
  const KeyFolders folders(root, identity, MissingBelow::Left);
  std::string why;
  const int error = folders.error(root, &why);
  if (error != 0) return error == ENOENT ? FERRIX_E_NO_SUCH_KEY : failed(error, why, "not removed");
  // A copy of the key a killed writer left would outlive the key, and keep its folder.
  removeDeadWriters(folders.identity, {kKeyFileName});
  int result = FERRIX_OK;
  if (::unlinkat(folders.identity.fd(), kKeyFileName, 0) != 0) {
    const int unlinked = errno;
    const std::string failure = platform::callFailureText("unlinkat", keyFileOf(root, identity), unlinked);
    result = unlinked == ENOENT ? FERRIX_E_NO_SUCH_KEY : failed(unlinked, failure, "not removed");
  }
  // Empty now unless someone left other files there; a link put in its place meanwhile is no folder.
  ::unlinkat(folders.privateFiles.fd(), identity.c_str(), AT_REMOVEDIR);
  return result;
}

bool readEngineFile(const std::string& keyRoot, const std::string& name, std::string& text) {
  const std::string root = withoutTrailingSlashes(keyRoot);
  return readKept(root, root + "/" + name, text) == FERRIX_OK;
}

int writeEngineFile(const std::string& keyRoot, const std::string& name, const std::string& text) {
  const std::lock_guard<std::mutex> lock(writersLock());
  const std::string root = withoutTrailingSlashes(keyRoot);
  makeDirs(root);
  const FolderBelow folder = openKeyRoot(root);
  if (folder.error() != 0) {
    std::string why = folder.why();
    return failed(refusalOfKeyFolder(folder.error(), root, &why), why, "not written");
  }
  return replaceIn(folder, name, text, {kParametersFileName, kRevocationFileName});
}

int countKeyFiles(const std::string& keyRoot) {
  const std::string root = withoutTrailingSlashes(keyRoot);
  const FolderBelow privateFiles(openKeyRoot(root), kPrivateFiles);
  std::vector<std::string> names;
  std::string why;
  if (privateFiles.error() != 0 || privateFiles.list(&names, &why) != 0) return 0;
  int count = 0;
  for (const std::string& name : names) {
    const platform::OwnedFd identity(platform::openFolderNoFollow(privateFiles.fd(), name));
    struct stat info {};
    if (identity.get() >= 0 && ::fstatat(identity.get(), kKeyFileName, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      ++count;
    }
  }
  return count;
}

}  // namespace ferrix
