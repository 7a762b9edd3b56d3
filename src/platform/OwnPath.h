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

}  // namespace platform
