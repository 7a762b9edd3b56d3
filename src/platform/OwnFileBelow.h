#pragma once
// Opening a file the service keeps for its user below the folder it keeps them all in, with no
// symbolic link followed anywhere below that folder: a folder on the way replaced by a link (by a
// user who could write there once, or by root) would otherwise lead the reader to what another user
// keeps, and lets them rewrite it at will.

#include <sys/stat.h>

#include <string>

namespace platform {

// How the part of a path below its base folder is looked up.
enum class BelowLookup {
  Kernel,  // one openat2(2) that follows no link and never leaves the base; the walk where the
           // kernel refuses openat2 itself (ENOSYS, or EPERM from a seccomp filter)
  Walk,    // the walk alone: each folder opened in the one above it (O_NOFOLLOW | O_DIRECTORY)
};

// Opens `path` to read as openOwnFileToRead does (the same checks of the file it finds, the same
// errors, `why` and `info`). When `path` lies below the folder `base` (compared by their components,
// a relative one taken from the working directory), `base` is opened by its path (the links above
// it are the start's to judge; it must be no link itself) and the rest is looked up from there
// without following a symbolic link at any component and without leaving `base` by "..": a link on
// the way is refused with ELOOP, a way out of `base` with EPERM, `why` naming the path and the link.
// A path not below `base` (or an empty `base`) is opened by openOwnFileToRead.
int openOwnFileBelow(const std::string& base, const std::string& path, std::string* why,
                     struct stat* info = nullptr, BelowLookup lookup = BelowLookup::Kernel);

}  // namespace platform
