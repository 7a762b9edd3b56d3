#pragma once
// The walk check_user_folder makes through the user data folder: every folder below it is looked at,
// whatever the modes of the folders above it, since a folder anyone may write to lets another user
// add, rename and remove what the service keeps there, however deep it lies.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/OwnPath.h"

namespace userfolder {

// The most folders the walk holds open at once: one for each folder on the way down to the one it
// is in, and each folder it made 0700 (kept open to put its mode back through the same descriptor
// should the start be refused). The service's own layout is two levels deep; this leaves room,
// within a session's usual limit of 1024 descriptors, for the few the process holds at its start.
constexpr std::size_t kMostFoldersHeld = 1000;

// Called with the path of each folder whose entries the walk has just listed, before it judges any.
using ListedHook = void (*)(const std::string& path);

// Walks the user data folder `top`, opened at `path` by platform::openOwnFolder with
// Tightening::Later (its descriptor is taken over), without recursion: each folder is opened in the
// one holding it without following a link, and must be this user's. A folder that others may write
// to (OwnFolder::openTo) is made 0700 through its own descriptor before its entries are listed;
// then everything below it is judged, at any depth: each entry must be this user's and no link, and
// no entry other than a folder may have a second link or be open to another user's writes
// (platform::distrustedEntry). Every entry directly in `top` must be this user's and no link; in a
// folder no one else could write to, below `top`, only the folders are looked at (told apart by the
// type the listing gives, without a stat of each file: the store's readers read only files of the
// user's own that no one else may write, platform::openOwnFileToRead). A tree that would hold more than
// kMostFoldersHeld folders open at once is refused as too deep or too wide to judge, saying how to
// get past it (closing to others the folders it made 0700, or nesting less deep).
// Returns why the folder is refused, empty when it is accepted. On refusal every folder made 0700
// gets its mode back, the deepest first, and each mode that reads back otherwise (the kernel drops
// the setgid bit of a folder whose group the user is not in) is named in the refusal. `warnings`
// (when not null) gets a line for each folder made 0700 once the folder is accepted.
std::string walkUserFolder(platform::OwnFolder& top, const std::string& path, ListedHook hook,
                           std::vector<std::string>* warnings);

}  // namespace userfolder
