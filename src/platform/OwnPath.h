#pragma once
// The checks the service applies before it trusts a file or folder it keeps for its user: reached
// without following a symbolic link, and of this process's effective user. Another user who could
// plant a link or pre-create the file would otherwise have the service write where that user
// chooses, or read settings that user wrote.

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace platform {

// How a file the service keeps is opened to be read: its last component is not followed, and the
// open never waits (a FIFO or a device would hold the reader).
constexpr int kOwnFileReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Checks the object open on `fd` (shown as `path` in reports): 0 when it is of the file type `type`
// (S_IFREG or S_IFDIR) and belongs to this process's effective user; EPERM when it does not, with
// `why` saying what is wrong; or the errno of fstat. `info` receives its status when not null.
int checkOwnDescriptor(int fd, const std::string& path, mode_t type, std::string* why, struct stat* info = nullptr);

// Opens the file at `path` to read it as one the service keeps for its user: its last component is
// not followed if a symbolic link, and the open never waits (a FIFO or a device would hold the
// reader); then it must be a regular file of this process's effective user that no one else may
// write: no write bit for others, nor for its group unless that is the user's private group, and no
// named entry of its access ACL that may write (with an ACL the group bits are its mask, which
// bounds what every named entry grants). More than one link is no reason to refuse: the
// service links files of its own under a second name. Anyone who could plant an entry where the
// service looks would otherwise have it read what they wrote, or rewrite it after it was read.
// The descriptor, blocking again (the caller closes it), or -1 with errno: ELOOP for a link, EPERM
// for what is refused, or the errno of a call; `why` names `path` and what is wrong. `info`
// receives its status when not null.
int openOwnFileToRead(const std::string& path, std::string* why, struct stat* info = nullptr);

// The checks of openOwnFileToRead on `fd`, just opened (O_NONBLOCK) by a caller that looked the file
// up its own way; `fd` is taken over: returned blocking again, or closed with -1 and errno set.
int acceptOwnFileToRead(int fd, const std::string& path, std::string* why, struct stat* info = nullptr);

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

struct PathUser;

// Why an entry that is no folder, found where anyone could have put or changed it, cannot be trusted
// although it is this user's: more than one link (another name of it may lie anywhere on the file
// system, in a folder of another user's), or another user may write to it through its mode bits (a
// group other than the user's private group, or others) or a named entry of its access ACL (read
// through an O_PATH descriptor of the entry `name` of the folder open on `dirFd`, not following a
// link). 0 with `distrust` empty when none applies or with what does, naming `path`; or the errno
// of a call with `why`.
int distrustedEntry(int dirFd, const std::string& name, const std::string& path, const struct stat& info,
                    const PathUser& user, std::string* distrust, std::string* why);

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

// Who besides root and `user` may write to a folder through the named entries of its access ACL
// (`acl`, the attribute's value, see AccessAcl.h): "uid N through its ACL" or "group N through its
// ACL" for the first such entry, a named user other than root and `user` or a named group other than
// the user's private group; empty when none may. 0, or EINVAL with `why` for an ACL of unknown form.
int aclForeignWriter(const std::string& acl, const PathUser& user, std::string* writer, std::string* why);

// Why another user than `user` could replace what the folder with the status `info` holds: it
// belongs to neither root nor `user`, or others, or a group other than the user's private group, or
// `aclWriter` (what aclForeignWriter found in its access ACL, if anything) may write to it without the
// sticky bit (which keeps them from renaming entries they do not own). Empty when none could. Names
// no path: the caller puts it in front.
std::string foreignWriterReason(const struct stat& info, const PathUser& user,
                                const std::string& aclWriter = std::string());

// When folders are made on the way by checkFoldersOnPath.
enum class MissingFolders { Judged, Made };

// How checkFoldersOnPath treats the path.
struct PathWalk {
  // False: the folder the path names is left to the caller, who judges it by a rule of its own
  // (the user data folder must be the user's own); it may then be a link, which is not followed.
  bool judgeLast = true;
  // Made: once the whole path has passed, every missing folder is made (mode 0700) by mkdirat in
  // the checked folder above it, in the order the path names them, and checked as any other folder
  // once made (it may have taken its parent's default ACL, or another user may have made it first).
  // A folder that cannot be made (mkdirat fails, or something that is no folder lies where one is
  // to be made in) ends the walk with the call's error, naming the path.
  MissingFolders missing = MissingFolders::Judged;
};

// Checks every folder on the absolute path `path`, from "/" down to its last component, with
// foreignWriterReason and the folder's access ACL: otherwise a folder on the way could be renamed
// away and another put in its place, after any check of what lies below. Nothing is opened by the
// path's text: each folder is looked up in the one checked above it, and a ".." goes to the folder
// above the one reached (after a link, the parent of the folder the link led to). A symbolic link is
// followed only when it belongs to root or to `user`, or when the folder holding it passed without
// needing its sticky bit (no one else may write to it): anyone else who may add entries could have
// made it, and could replace it later. Where the path no longer exists, the rest is read as it will
// be once made, its ".." going back up, so that a path is judged whole before anything is made; a
// missing folder can be no link. The walk ends without complaint where it meets something that is
// no folder (nothing beyond could be used), unless folders are to be made beyond it. Returns 0; EPERM when a folder or link is refused, ELOOP
// for too many links, EINVAL for a relative path or an ACL of unknown form, or the errno of a call,
// with `why` naming the folder (by the path the links led to) and the reason. Nothing is changed,
// unless `walk` says to make the missing folders.
int checkFoldersOnPath(const std::string& path, const PathUser& user, std::string* why,
                       const PathWalk& walk = PathWalk());

// The outcome of opening a folder with openOwnFolder.
struct OwnFolder {
  int fd = -1;               // open (O_RDONLY | O_DIRECTORY) when error is 0; the caller closes it
  int error = 0;             // 0; ELOOP for a symbolic link, ENOTDIR, EPERM, EINVAL, or the errno of a call
  std::string why;           // what was wrong, naming the path, when error is not 0
  mode_t mode = 0;           // its permission bits when opened
  mode_t tightenedFrom = 0;  // the permission bits it had when they were tightened to 0700, else 0
  // Who besides this user may write to it: "group or others" (its mode bits), or an entry of its
  // access ACL ("uid N through its ACL"); empty when no one. Such a folder is to be made 0700.
  std::string openTo;
  // Why it is shared with others rather than this user's own: the sticky bit, write for a group
  // other than the user's private group, or an ACL entry letting another user or group write.
  std::string shared;
};

// Permission bits as four octal digits ("0755").
std::string modeText(mode_t mode);

// When openOwnFolder makes a folder open to others 0700.
enum class Tightening { Now, Later };

// Opens the folder `name` in the folder open on `dirFd` (AT_FDCWD: the working directory) without
// following a link, and checks that it is a folder of this user (`user`). When others may write to
// it (OwnFolder::openTo), it is made 0700 (through the descriptor, so no link can redirect it),
// which also empties its ACL's mask: anyone could have added entries to it until then. With
// Tightening::Later nothing is changed: the caller decides, and calls tightenFolder itself (before
// listing what the folder holds, so that nothing can be added once it is judged). `path` names it
// in reports.
OwnFolder openOwnFolder(int dirFd, const std::string& name, const std::string& path,
                        Tightening when = Tightening::Now, const PathUser& user = processPathUser());

// Makes the folder open on `fd` 0700 (shown as `path`), which also empties its access ACL's mask,
// and reads back that no one but root and `user` may write to it now: 0; EPERM when someone still
// may, or the errno of a call, with `why`.
int tightenFolder(int fd, const std::string& path, std::string* why, const PathUser& user = processPathUser());

}  // namespace platform
