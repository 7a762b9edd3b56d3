#pragma once
// Files written at a path that an RPC's caller named. The caller names where; the service decides
// what it writes there: never through a symbolic link, and never over anything but a regular file.

#include <cstddef>
#include <string>

namespace caller_file {

// As FileUtil::writeFile (the data under a temporary name, synced and renamed into place), but only
// where nothing is yet or a regular file is, which is then replaced. A symbolic link there is never
// followed nor replaced, and neither is any other kind of file: -1000, logged, nothing written.
int writeCallerFile(const std::string& path, const void* data, std::size_t length);

// Whether `name` in the folder open as `folderFd` (AT_FDCWD: the working directory) may be replaced
// by such a file: nothing there, or a regular file. The last component is opened without following
// a link; a refusal is logged with `shown` (the path the caller named).
bool mayReplaceAt(int folderFd, const std::string& name, const std::string& shown);

}  // namespace caller_file
