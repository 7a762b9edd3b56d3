#pragma once
// Opening a file the service keeps for its user below the folder it keeps them all in, with no
// symbolic link followed anywhere below that folder: a folder on the way replaced by a link (by a
// user who could write there once, or by root) would otherwise lead the reader to what another user
// keeps, and lets them rewrite it at will.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/OwnedFd.h"

namespace platform {

// How the part of a path below its base folder is looked up.
enum class BelowLookup {
  Kernel,  // one openat2(2) that follows no link and never leaves the base; the walk where the
           // kernel refuses openat2 itself (ENOSYS, or EPERM from a seccomp filter)
  Walk,    // the walk alone: each folder opened in the one above it (O_NOFOLLOW | O_DIRECTORY)
};

// Where a path lies against a folder: the folder, opened by its path (O_PATH | O_DIRECTORY; the
// links above it are the start's to judge, it must be no link itself), and the path's names below it
// (none when the path is the folder itself).
struct PlaceBelow {
  OwnedFd base;
  std::vector<std::string> names;
};

// Finds where `path` lies in the folder `base` by what the folders are, not by how they are spelled
// (a relative path is taken from the working directory): a path spelled below `base` lies in it;
// otherwise the first of its prefixes that is the folder itself (its device and inode), so that a
// path written while the folder was reached through a link (another StorePath) is still known as
// the folder's. What follows that prefix is for openBelow to look up without following a link.
// 0; EXDEV when `path` does not lie in `base` (`base` empty, or missing while `path` is not spelled
// below it), or the errno of opening `base`, with `why` saying so.
int placeBelow(const std::string& base, const std::string& path, PlaceBelow* place, std::string* why);

// Opens what `place` names below its folder with `flags` (for its last component; O_NOFOLLOW among
// them), without following a symbolic link at any component and without leaving the folder by "..":
// a link on the way is refused with ELOOP ("`path` is a symbolic link", "`path` lies beyond the
// symbolic link ..."), a way out with EPERM; the folder itself when no names are left. `base` and
// `path` name them in `why`. The descriptor, or -1 with errno.
int openBelow(const PlaceBelow& place, const std::string& base, const std::string& path, int flags,
              std::string* why, BelowLookup lookup = BelowLookup::Kernel);

// Opens `path` to read as openOwnFileToRead does (the same checks of the file it finds, the same
// errors, `why` and `info`). When `path` lies in the folder `base` (placeBelow), the rest is looked
// up from there by openBelow: a link on the way is refused with ELOOP, a way out of `base` with
// EPERM, `why` naming the path and the link. A path that does not lie in `base` (or an empty
// `base`) is one the user handed in: it is opened by openOwnFileToRead.
int openOwnFileBelow(const std::string& base, const std::string& path, std::string* why,
                     struct stat* info = nullptr, BelowLookup lookup = BelowLookup::Kernel);

}  // namespace platform
