#pragma once
// Listing, writing and removing below the folder the service keeps its user's files in, with no
// symbolic link followed anywhere from that folder down: a folder on the way replaced by a link (by
// a user who could write there once, or by root) would otherwise have the service list, replace or
// delete what another user keeps, with the rights of the service. Everything goes through the
// descriptor of the folder that holds the entry, opened as openBelow opens it.

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/OwnFileBelow.h"
#include "platform/OwnedFd.h"

namespace platform {

// Whether FolderBelow makes the folders missing on the way.
enum class MissingBelow { Left, Made };

// A folder that is `base` or lies in it (placeBelow), held open (O_RDONLY | O_DIRECTORY) once it was
// reached from `base` without following a link and found to be this user's folder.
class FolderBelow {
 public:
  // With MissingBelow::Made, each missing folder on the way is made (mode 0700) by mkdirat in the
  // one above it, then opened as any other.
  FolderBelow(const std::string& base, const std::string& path, MissingBelow missing = MissingBelow::Left);
  // The folder `name` (one name) in `above`, reached and checked as above, made first (mkdirat, mode
  // 0700) with MissingBelow::Made when missing: for a caller that holds each folder on its way. It
  // takes over the error of `above` when that is not open.
  FolderBelow(const FolderBelow& above, const std::string& name, MissingBelow missing = MissingBelow::Left);

  // 0 when open; ENOENT when missing; ELOOP for a link at or above it (up to `base`); EPERM when it
  // is not this user's folder, or a way out of `base`; EXDEV when it does not lie in `base`; or the
  // errno of a call. why() then names the path and what is wrong.
  int error() const { return error_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // What fstat told of the folder when it was checked (open only).
  const struct stat& info() const { return info_; }
  // Hands the folder's descriptor over (none is left here).
  OwnedFd releaseFd() { return std::move(fd_); }

  // Refusals below name the entry and what is wrong ("... is a symbolic link"); logFailureBelow
  // says what was not done.
  // The names of its entries other than "." and "..", in the order the folder gives them.
  // 0, or the errno of a call with `why`.
  int list(std::vector<std::string>* names, std::string* why) const;
  // Removes the entry `name` that is no folder (a link is removed itself, never its target).
  // 0, or the errno of unlinkat (ENOENT when it is gone) with `why`.
  int remove(const std::string& name, std::string* why) const;
  // Removes the empty folder `name`: a link in its place is left alone (ELOOP).
  int removeFolder(const std::string& name, std::string* why) const;
  // Removes the entry `name` with everything in it, walking by descriptors: a link in its place is
  // left alone (ELOOP); below it, a link is removed itself and a folder that is not this user's is
  // left alone with what it holds (EPERM), the rest still removed. 0, or the first error with `why`.
  int removeTree(const std::string& name, std::string* why) const;

 private:
  std::string path_;
  OwnedFd fd_;
  struct stat info_ {};
  int error_ = 0;
  std::string why_;
};

// The names of the entries other than "." and ".." of the folder open on `fd` (shown as `path`), read
// through a descriptor of its own from the start. 0, or the errno of a call with `why`.
int listEntries(int fd, const std::string& path, std::vector<std::string>* names, std::string* why);

// One entry, `path`, that lies in `base` and is not `base` itself: the folder holding it (opened as
// FolderBelow opens it) and its name. Removes the entry as FolderBelow::remove does: 0, or the
// error of opening its folder or of the removal, with `why`; EINVAL for a path naming no entry.
int removeBelow(const std::string& base, const std::string& path, std::string* why);
// The same with FolderBelow::removeTree.
int removeTreeBelow(const std::string& base, const std::string& path, std::string* why);

// Whether `error` from the calls above is a refusal: a link on the way (ELOOP), a folder or way out
// that is not the user's (EPERM), a path that does not lie in the folder (EXDEV).
bool isRefusalBelow(int error);

// Logs what the calls above answered with `error` and `why`: a refusal as "`why`: not `notDone`"
// (the thing is left alone), another failure as `why`; nothing for 0 or a missing entry (ENOENT).
void logFailureBelow(int error, const std::string& why, const std::string& notDone);

}  // namespace platform
