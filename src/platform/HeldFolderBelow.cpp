#include "platform/HeldFolderBelow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <list>
#include <mutex>

#include "platform/FolderBelow.h"

namespace platform {

namespace {

// A store writes into a few folders at a time (one an account's folder being downloaded).
constexpr std::size_t kHeldFolders = 16;

struct Held {
  std::string base;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::string where;  // where the kernel has the folder (wherePlaced)
  HeldFolder folder;
};

class HeldFolders {
 public:
  // The folder held for `base` and `path`, or none.
  Held find(const std::string& base, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(held_.begin(), held_.end(),
                                    [&](const Held& held) { return held.path == path && held.base == base; });
    if (found == held_.end()) return Held();
    held_.splice(held_.begin(), held_, found);  // the most recently used first
    return held_.front();
  }

  void keep(Held held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.remove_if([&](const Held& old) { return old.path == held.path && old.base == held.base; });
    held_.push_front(std::move(held));
    if (held_.size() > kHeldFolders) held_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::list<Held> held_;
};

// Never destroyed: a writer thread may still store a file while the process ends.
HeldFolders& heldFolders() {
  static HeldFolders& folders = *new HeldFolders();
  return folders;
}

// `path` without the slashes after its last name: a trailing slash would have lstat follow a link
// in the folder's place.
std::string pathWithoutLastSlashes(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

// Where the kernel has the folder open on `fd` now: the names of the folders it lies in from the
// root, no link among them, as /proc shows it ("... (deleted)" once removed). Empty when /proc
// does not tell.
std::string wherePlaced(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  return length <= 0 || static_cast<std::size_t>(length) >= sizeof target ? std::string()
                                                                            : std::string(target, length);
}

// Whether `path` names now, with no link in its place or on its way, the folder `held` holds, and
// it is the user's: what FolderBelow settled when it opened it holds still. The path resolved
// (lstat) is the very folder, still the user's; and the folder lies where it lay, so each folder it
// was reached through below `base` is still there, not swapped for a link (a link in a folder's
// place takes its name, so what lies below is no longer there).
bool stillNames(const std::string& path, const Held& held) {
  struct stat now {};
  if (::fstatat(AT_FDCWD, pathWithoutLastSlashes(path).c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(now.st_mode) || now.st_dev != held.device || now.st_ino != held.inode || now.st_uid != ::geteuid()) {
    return false;
  }
  return wherePlaced(held.folder->get()) == held.where;
}

// The innermost run of this thread, if any.
thread_local FolderRunBelow* t_run = nullptr;

}  // namespace

FolderRunBelow::FolderRunBelow(const std::string& base, const std::string& path) : base_(base), path_(path) {
  error_ = holdFolderBelow(base, path, &folder_, nullptr);
  if (error_ != 0) return;
  outer_ = t_run;
  t_run = this;
}

FolderRunBelow::~FolderRunBelow() {
  if (error_ == 0) t_run = outer_;
}

int holdFolderBelow(const std::string& base, const std::string& path, HeldFolder* folder, std::string* why) {
  for (const FolderRunBelow* run = t_run; run != nullptr; run = run->outer_) {
    if (run->path_ == path && run->base_ == base) {
      *folder = run->folder_;
      return 0;
    }
  }
  Held held = heldFolders().find(base, path);
  if (held.folder && stillNames(path, held)) {
    *folder = std::move(held.folder);
    return 0;
  }
  FolderBelow below(base, path);
  if (below.error() != 0) {
    if (why != nullptr) *why = below.why();
    return below.error();
  }
  held.base = base;
  held.path = path;
  held.device = below.info().st_dev;
  held.inode = below.info().st_ino;
  held.folder = std::make_shared<const OwnedFd>(below.releaseFd());
  held.where = wherePlaced(held.folder->get());
  *folder = held.folder;
  // Without /proc a folder is not known to lie where it lay: it is walked to each time.
  if (!held.where.empty()) heldFolders().keep(std::move(held));
  return 0;
}

}  // namespace platform
