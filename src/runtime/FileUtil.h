#pragma once
// Static file, folder and path utilities. Paths are narrow UTF-8 (the system code page) unless a
// function is marked W (wide). A wide path is converted exactly or not at all: one that has no
// narrow form (or a file name no wide one) fails with EILSEQ and a failure report, never reaching
// a file of another name. Paths use "/" separators only (joinPath puts them together); a "\"
// is an ordinary character of a name. Nothing here throws for a missing file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/HeldFolderBelow.h"
#include "platform/OwnedFd.h"

struct stat;

class FileUtil {
 public:
  // The two parts joined with one "/" (either may be empty; a "/" already at the seam is not doubled).
  static std::string joinPath(const std::string& first, const std::string& second);
  template <typename... Rest>
  static std::string joinPath(const std::string& first, const std::string& second, const Rest&... rest) {
    return joinPath(joinPath(first, second), rest...);
  }

  // Creates every missing folder of the path (mode 0700); true when every prefix is a folder. Below
  // the user data directory nothing is followed through a link from that directory down, and the
  // folder must be this user's (platform::FolderBelow): else it is named in the log, and false.
  static bool makeDirs(const std::string& path);

  // Replaces the file with `data` so that a crash never leaves it half-written: the data goes to a
  // fresh temporary name in the same folder (O_EXCL, the given mode), is synced and renamed over the
  // old file. Below the user data directory every call goes through the descriptor of the file's
  // folder, reached from that directory without following a link (a link or another user's folder
  // on the way is named in the log and nothing is written); writeFile does the same. False when any
  // step fails; the old file is then untouched.
  static bool writeFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0600);

  // Replace the file's content as writeFileAtomic does (mode 0600): 0, or -1000 when it cannot be
  // written (the old file then stays as it was).
  static int writeTextFile(const std::string& path, const std::string& text);
  // How writeFile leaves a file. Synced: the data and the rename are on disk when it returns.
  // Deferred: written and renamed into place without a sync, for a group of files made durable
  // together by one syncFileSystemsOf; until then a power loss may lose them (never the old file
  // half-replaced: the rename comes after the whole write). InPlace: as Deferred, but an existing
  // file is truncated and written over where it is (no second file, no rename), for a file nothing
  // relies on until its group is synced and recorded; a failed write leaves it partly written.
  enum class Durability { Synced, Deferred, InPlace };
  static int writeFile(const std::string& path, const void* data, std::size_t length,
                       Durability durability = Durability::Synced);
  // Makes everything written so far on the file systems that hold these paths durable (one
  // syncfs(2) per file system). False when a sync fails; `failure` then names the call, the path and
  // the reason.
  static bool syncFileSystemsOf(const std::vector<std::string>& paths, std::string* failure = nullptr);
  // Makes these files and their folders' entries durable one by one (fsync of each file, then of
  // each folder once): cheaper than a file-system sync for a few files while others write much.
  static bool syncFilesOf(const std::vector<std::string>& files, std::string* failure = nullptr);
  static int writeFileW(const std::wstring& path, const void* data, std::size_t length);

  // Appends the file's content up to its first zero byte; nothing when it cannot be opened.
  static void readFile(const std::string& path, std::string& out);
  // The whole file into `out`; false (out untouched) when it cannot be opened.
  static bool readWholeFile(const std::string& path, std::string& out);
  // The whole file into `out` as readWholeFile, when it is one the service keeps for its user
  // (platform::openOwnFileToRead: this user's regular file, no link, no one else may write it; below
  // the user data folder, platform::openOwnFileBelow: no link at any component below it either); any
  // other is not read and is named in the log with what is wrong. False (out untouched) when it
  // cannot be opened or read, or is refused (errno ELOOP or EPERM).
  static bool readOwnFile(const std::string& path, std::string& out);
  // Appends the content of a file readOwnFile accepts up to its first zero byte, as readFile does;
  // nothing when it cannot be opened or is refused.
  static void readOwnFileText(const std::string& path, std::string& out);
  // Opens a file the service keeps for its user to read it, judged as readOwnFile judges it: the
  // descriptor (blocking; the caller closes it), or -1 with errno, what is refused or cannot be
  // opened (a missing file too) named in the log. `info` receives its status when not null.
  static int openOwnFile(const std::string& path, struct stat* info = nullptr);
  // The whole file into `out`; its length, or 0 (out untouched) when it cannot be opened.
  static std::size_t readFileBytes(const std::string& path, std::string& out);
  static std::size_t readFileW(const std::wstring& path, std::string& out);
  // The first line of "config/enc.mode", or the empty text when the file is missing.
  static std::string readEncMode();

  // Copies the file (its permission bits too) to `destination`, replacing it whole. False when the
  // source cannot be read or the copy cannot be written; `destination` is then untouched.
  static bool copyFile(const std::string& source, const std::string& destination);
  // The same for a file the service keeps for its user: any other source is refused as readOwnFile
  // refuses it, and `destination` is untouched.
  static bool copyOwnFile(const std::string& source, const std::string& destination);
  // Copies the folder's content, sub-folders and empty ones included, into `destination` (created
  // when missing), replacing files of the same name. False when anything could not be copied.
  static bool copyDirectory(const std::string& source, const std::string& destination);

  // Whether a file or folder exists at the path.
  static bool fileExists(const std::string& path);
  static bool fileExistsW(const std::wstring& path);

  // Moves the folder tree entry by entry into `destination` (created when missing) and removes the
  // emptied source. An entry whose name already exists in the destination is never overwritten: it
  // stays in the source, and so does the source folder. No symbolic link is followed on either side
  // (the destination's folders are opened from `destination` as platform::FolderBelow opens them): a
  // link in the source, or in the destination where a folder or file would go, is named in the log
  // and left, with what would have moved through it. 0; 1 when the source cannot be listed (the
  // destination stays created); 2 when the destination cannot be created or is refused (nothing moves).
  static int moveDirectory(const std::string& source, const std::string& destination);

  // Deletes the folder tree (or file). Only targets inside the user data directory are deleted, and
  // nothing is reached through a link from that directory down (platform::removeTreeBelow): a link
  // on the way or in place of the target, or a folder of another user's, is named in the log and
  // left alone; a link inside the tree is removed itself. 0, or an errno value (EPERM for a target
  // so refused or outside the user data directory).
  static int deleteDirectory(const std::string& path);

  // A folder the service keeps below the user data directory (or that directory), opened
  // (O_RDONLY | O_DIRECTORY) for calls relative to it: reached from that directory without
  // following a link and checked to be this user's (platform::FolderBelow). A link on the way or in
  // its place, or a folder of another user's, is named in the log ("...: not `notDone`") and not
  // opened (errno EPERM); a missing one silently (ENOENT); any other failure is logged. A folder
  // that does not lie in the user data directory (decided by what its folders are, not by its
  // spelling: none the store makes, but one an older installation kept elsewhere) is named in the log
  // (once in the process's life) and opened by its path without following a last link, as before.
  static platform::OwnedFd openStoredFolder(const std::string& folder, const char* notDone);
  // The same folder for files written one after another in it: held open from one call to the next
  // while its path still names it and it is still the user's (platform::holdFolderBelow), so that a
  // download's thousands of files do not each walk from the user data directory. Whatever
  // openStoredFolder refuses or cannot open, this refuses alike (nullptr, errno set, logged).
  static platform::HeldFolder holdStoredFolder(const std::string& folder, const char* notDone);
  // A run of files this thread writes one after another into `folder` (a group of mails): while it
  // lasts, holdStoredFolder and the writes of files in `folder` go through the folder as reached at
  // its start (platform::FolderRunBelow), without looking again for each file.
  static platform::FolderRunBelow storedFolderRun(const std::string& folder);
  // Removes a file the service keeps (a link is removed itself) through the descriptor of its
  // folder, opened by openStoredFolder. 0, or the errno value (EPERM for a refused folder, ENOENT
  // when gone; other failures logged).
  static int removeStoredFile(const std::string& path);
  // The same for an empty folder: a link in its place is named in the log and left alone (EPERM).
  static int removeStoredFolder(const std::string& path);
  // Makes `path` a second name of the file `existing`: linked beside `path` (its name + ".link") and
  // renamed over it, through the descriptors of both folders, opened by openStoredFolder. False when
  // a step fails or a folder is refused (logged, errno set); nothing is left beside `path` then.
  static bool linkStoredFile(const std::string& existing, const std::string& path);
  // The names in a folder opened by openStoredFolder, other than "." and "..". False when it
  // cannot be listed: a missing folder silently, anything else named in the log.
  static bool listStoredFolder(const std::string& folder, std::vector<std::string>& names);

  // Appends `folder` + name for every file of `folder` (which ends with a separator) whose name
  // matches the wildcard `pattern` ("*", "?"; case does not matter, as on Windows), in name order.
  // With depth > 1 matching folders are listed the same way as `folder` + name + "/", depth - 1.
  static void listFiles(const std::wstring& folder, std::vector<std::wstring>& out,
                        const std::wstring& pattern, int depth);

  // Removes the regular files directly in `folder` whose names match `pattern` and that were last
  // modified more than `ageSeconds` ago, when more than `moreThan` regular files match. The folder is
  // opened without following a link (a link is left alone, with a log line) and no sub-folder is
  // entered; removals go through the folder's descriptor, so a folder renamed or replaced meanwhile
  // never leads them elsewhere. Returns the number of removals attempted.
  static int deleteOldFiles(const std::string& folder, const std::string& pattern, std::int64_t ageSeconds,
                            std::size_t moreThan = 0);

  // The path as it reads from anywhere: relative ones are taken from the working directory.
  static std::string absolutePath(const std::string& path);

  // The running executable's full path and folder (no trailing separator).
  static std::wstring getModulePathW();
  static std::wstring getModuleDirW();
  // The executable's folder, computed once.
  static std::string getModuleDir();
  // Makes the executable's folder the working directory; returns it.
  static std::string setCurrentDirToModuleDir();

  // The private folder for temporary files, "tmp" under the user data directory (made on demand,
  // mode 0700), as an absolute path ending in "/". Temporary files never go to the shared /tmp.
  static std::string getTempPath();
  // The same, wide; empty (with a failure report) when the path has no wide form.
  static std::wstring getTempPathW();

  // Bytes free for this user on the file system that holds the path (or its nearest existing
  // folder; an empty path means the executable's folder); 0 when the query fails.
  static std::uint64_t getDiskFreeSpace(const std::string& path);
  static std::uint64_t getDiskFreeSpace(const std::wstring& path);

  static std::string emlExtension() { return ".eml"; }
  // type with "/" and "\" turned into "_", "_", the number, then ".eml" for exactly "message/delivery-status",
  // ".ics" for exactly "text/calendar", ".file" otherwise.
  static std::string partFileName(const std::string& type, unsigned number);
  // 20 digits: the time in seconds ("%010d") and the milliseconds since the process started ("%010d").
  static std::string timeStampName();
  // Creates a new empty file (O_EXCL, mode 0600) in `folder` named as timeStampName() + extension, its
  // millisecond moved past the last name this process made in the same second (so a name is not handed
  // out twice in a second, even once its file has gone); when that name is taken, the next
  // millisecond's name is tried, so no two callers ever share a file.
  // The file is made in `folder` opened by openStoredFolder (below the user data directory, through
  // no link). The file's path (folder + "/" + name), or the empty text when none could be created.
  static std::string createTimeStampFile(const std::string& folder, const std::string& extension);
};
