#pragma once
// Replacing a file whole: the new content goes to a temporary file made anew in the same folder,
// which is renamed over the file once it is written, so that a writer stopped at any moment leaves
// the old file or the new one, never a mix. Whether the data and the rename reach the disk before
// the writer goes on is the caller's choice: some files are made durable in groups, later.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Writes the `size` bytes at `data` to `fd` whole, again after an interruption or a short write.
// 0, or the errno of write (EIO for a write that took nothing).
int writeAll(int fd, const void* data, std::size_t size);

// How a replacement reaches the disk. Synced: the file's data before its rename, and the rename
// itself (the folder's entry) before commit returns: a crash then never brings back the old file,
// or none. Unsynced: neither is waited for (a power loss may lose the new file, never leave it half
// written over the old one).
enum class Durability { Synced, Unsynced };

// How the temporary file is named beside the target.
enum class TemporaryName {
  // "<name>.tmp" and 16 random hexadecimal digits, made with O_EXCL (another name when taken).
  Random,
  // "<name>.tmp<pid>": one name per process and target, the caller's writers taking turns; what is
  // there already (left by a writer of this number that was killed, or planted) is removed first.
  // A writer killed before its rename leaves it, and removeDeadWritersTemporaries can tell by its
  // name whether that writer still runs.
  OfProcess,
};

// The file that replaces the entry `name` of a folder once committed; dropped uncommitted, it leaves
// nothing behind. Each step that fails ends the work, the target untouched, and error(), failedCall()
// and failedSubject() say which call failed on which path; the first failure stays.
class ReplacementFile {
 public:
  // Creates the temporary file in the folder open on `folderFd` (shown as `folder` in reports),
  // never through a link, and gives it exactly `mode`, whatever the umask or the folder's default
  // ACL left it. With AT_FDCWD, `folder` is empty and `name` may be a path. `folderFd` stays open
  // as long as this lives.
  ReplacementFile(int folderFd, std::string folder, std::string name, mode_t mode,
                  TemporaryName naming = TemporaryName::Random);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // 0 while every step so far went well, else the errno of the call that failed.
  int error() const { return error_; }
  const char* failedCall() const { return failedCall_; }
  const std::string& failedSubject() const { return failedSubject_; }
  // "<call>(<subject>) failed: <reason>" for the failure, empty when none.
  std::string why() const;

  // Appends to the temporary file (nothing once a step failed).
  void write(const void* data, std::size_t size);
  // Syncs the temporary file (Synced), closes it, renames it over the target and syncs the folder
  // (Synced). 0, or the error of the step that failed; when only the folder's sync failed, the file
  // is replaced all the same (replaced()), but the rename may not outlive a crash.
  int commit(Durability durability);
  bool replaced() const { return committed_; }

 private:
  std::string shown(const std::string& entry) const;
  void fail(const char* call, const std::string& subject, int error);
  void create(mode_t mode, TemporaryName naming);
  int syncFolder();

  int folderFd_;
  std::string folder_;
  std::string name_;
  std::string temporary_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
  int error_ = 0;
  const char* failedCall_ = "";
  std::string failedSubject_;
};

// Removes the temporary files that ReplacementFile (TemporaryName::OfProcess) made for the entries
// `names` of the folder open on `folderFd` (shown as `folder`) and that no running process can still
// be writing: no process has the number in their names. They are removed without being opened or
// read (a link is removed itself); those of this process and of any process that runs stay. Anything
// else in the folder is left alone. 0, or the errno of listing the folder or of the first removal
// that failed, with `why`.
int removeDeadWritersTemporaries(int folderFd, const std::string& folder, const std::vector<std::string>& names,
                                 std::string* why);

}  // namespace platform
