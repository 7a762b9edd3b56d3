#pragma once
// The checks the service applies before it trusts a file or folder it keeps for its user: reached
// without following a symbolic link, and of this process's effective user. Another user who could
// plant a link or pre-create the file would otherwise have the service write where that user
// chooses, or read settings that user wrote.

#include <sys/stat.h>

#include <string>

namespace platform {

// Checks the object open on `fd` (shown as `path` in reports): 0 when it is of the file type `type`
// (S_IFREG or S_IFDIR) and belongs to this process's effective user; EPERM when it does not, with
// `why` saying what is wrong; or the errno of fstat. `info` receives its status when not null.
int checkOwnDescriptor(int fd, const std::string& path, mode_t type, std::string* why, struct stat* info = nullptr);

// Opens the folder `name` in the folder open on `dirFd` (AT_FDCWD: the working directory) read-only,
// never through a symbolic link, not even one followed by trailing "/"s (which are dropped): the
// descriptor, or -1 with errno set (ENOTDIR or ELOOP for a link).
int openFolderNoFollow(int dirFd, const std::string& name);

// Whether the entry `name` of the folder open on `dirFd` is a symbolic link (errno is kept).
bool isSymbolicLink(int dirFd, const std::string& name);

// Checks the entry `name` of the folder open on `dirFd` without following it: 0 when it is no
// symbolic link and belongs to this user; ELOOP for a link and EPERM for another user's entry, with
// `why` saying so; or the errno of fstatat. `info` receives its status when not null.
int checkOwnEntry(int dirFd, const std::string& name, const std::string& path, std::string* why,
                  struct stat* info = nullptr);

// The outcome of opening a folder with openOwnFolder.
struct OwnFolder {
  int fd = -1;               // open (O_RDONLY | O_DIRECTORY) when error is 0; the caller closes it
  int error = 0;             // 0; ELOOP for a symbolic link, ENOTDIR, EPERM, or the errno of a call
  std::string why;           // what was wrong, naming the path, when error is not 0
  mode_t tightenedFrom = 0;  // the permission bits it had when they were tightened to 0700, else 0
};

// Opens the folder `name` in the folder open on `dirFd` (AT_FDCWD: the working directory) without
// following a link, and checks that it is a folder of this user. When its group or others may write
// to it, it is made 0700 (through the descriptor, so no link can redirect it): anyone could have
// added entries to it until then. `path` names it in reports.
OwnFolder openOwnFolder(int dirFd, const std::string& name, const std::string& path);

// Whether `group` is `user`'s private group: no other user has it as primary group or is a member.
using GroupPrivacyQuery = bool (*)(gid_t group, uid_t user);

// The user a path is checked for. Folders are judged by who else could rename or replace their
// entries; tests give another identity and lookup than the process's own.
struct PathUser {
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  GroupPrivacyQuery groupIsPrivate = nullptr;
};

// This process's effective user and group, with the system's user and group databases as lookup.
PathUser processPathUser();

// Asks the system's user and group databases (getgrgid_r, getpwent): a group unknown to them is
// not private, as no one can say who is in it.
bool systemGroupIsPrivate(gid_t group, uid_t user);

// Why another user than `user` could replace what the folder with the status `info` holds: it
// belongs to neither root nor `user`, or others, or a group other than the user's private group,
// may write to it without the sticky bit (which keeps them from renaming entries they do not own).
// Empty when none could. Names no path: the caller puts it in front.
std::string foreignWriterReason(const struct stat& info, const PathUser& user);

// Checks every existing folder on the absolute path `path`, from "/" down to its last component,
// with foreignWriterReason: otherwise a folder on the way could be renamed away and another put in
// its place, after any check of what lies below. A symbolic link is followed, and what it leads to
// checked the same way; it lies in a folder already checked, so only root or `user` could have made
// it. The walk ends without complaint where the path no longer exists or meets something that is no
// folder: nothing beyond could be used without being made first. Returns 0; EPERM when a folder is
// refused, ELOOP for too many links, EINVAL for a relative path, or the errno of a call, with `why`
// naming the folder (by the path the links led to) and the reason. Nothing is changed.
int checkFoldersOnPath(const std::string& path, const PathUser& user, std::string* why);

}  // namespace platform
