#pragma once
// The ways another user (or a link planted by one) could put a file of their choosing where the
// service reads one it keeps for its user, each leaving the same content to read: only the checks of
// platform::openOwnFileToRead and openOwnFileBelow tell them from the user's own file.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// A uid no account of the test machines has.
constexpr uid_t kUnusedUid = 54321;

enum class Distrust {
  AnotherUsersCopy,  // the file given to kUnusedUid (needs root)
  LinkToCopy,        // a symbolic link to a copy of it elsewhere
  WritableByAll,     // mode 0666
  AclWriter,         // an entry of its access ACL lets kUnusedUid write
  FolderLink,        // its folder moved elsewhere and a symbolic link put in its place
};

struct DistrustCase {
  Distrust how;
  const char* name;
};

// Every way above, in one table.
const std::vector<DistrustCase>& distrustCases();

// Whether this process can plant the file as `how` says (giving a file away needs root).
bool canPlant(Distrust how);

// Makes the file at `path` one planted as `how`, using the empty folder `elsewhere` for what goes
// outside its folder. What the log says of it (the path and the reason, without ": not read"), or
// the empty text when a call failed.
std::string plantDistrusted(Distrust how, const std::string& path, const std::string& elsewhere);

}  // namespace testsupport
