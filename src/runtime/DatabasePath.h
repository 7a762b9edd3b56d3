#pragma once
// Where the databases can open their files. SQLite's unix layer opens a file only under its full
// path, which it builds itself: the working directory in front of a relative path, every link on
// the way followed, "." and ".." dropped, each step no longer than its longest path name; a
// database also needs room for its journal's name beside it. The kernel, in turn, takes no path of
// PATH_MAX bytes or more.

#include <cstddef>
#include <string>

// The longest path name, in bytes, of SQLite's unix layer as this build makes it (extern/
// CMakeLists.txt raises it from 512 to PATH_MAX).
std::size_t databasePathLimit();

// A path as SQLite's unix layer builds it before it opens a file there.
struct DatabaseFullPath {
  std::string path;         // absolute, no link left on the way but those it could not read
  std::size_t longest = 0;  // the most bytes it held while it was built
};

// Builds the full path of `path` as SQLite does: what lies on the way is looked at (lstat, readlink)
// without changing anything; a part that does not exist yet is taken as it reads, as SQLite takes
// it. Where a part cannot be looked at, the rest is taken as it reads too: the folders' own check
// names what is wrong there.
DatabaseFullPath databaseFullPath(const std::string& path);

// The longest file the databases make in the user data folder.
constexpr const char* kLongestDatabaseFile = "calendars.db-journal";

// Why the databases could not open their files in the user data folder `userDir` (relative to the
// working directory, or absolute), with `limit` as SQLite's longest path name: its full path with
// "/" and kLongestDatabaseFile, or any step of building it, would be too long for SQLite or the
// kernel. Empty when they can.
std::string databasePathFault(const std::string& userDir, std::size_t limit = databasePathLimit());
