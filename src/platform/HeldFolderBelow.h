#pragma once
// Folders below the user data folder held open for the next files written in them. Every file the
// store writes is made through the folder that holds it, reached from the user data folder without
// following a link and checked as the user's (FolderBelow); a download writes thousands of files
// into one folder, and that walk is several calls for each. A folder reached so is kept and handed
// out again while its path still names that very folder (its device and inode, no link in its
// place) and it is still the user's: one lstat in place of the walk. A path that names anything
// else now is walked afresh, and refused as FolderBelow refuses it.

#include <memory>
#include <string>

#include "platform/OwnedFd.h"

namespace platform {

// A folder's descriptor shared by its holders: one that drops out of the held folders stays open
// until the last holder lets it go.
using HeldFolder = std::shared_ptr<const OwnedFd>;

// The folder `path` below `base` (placeBelow), opened as FolderBelow(base, path) opens it, or as it
// was held since. 0 with the folder in `folder`; else FolderBelow's error, with `why`.
int holdFolderBelow(const std::string& base, const std::string& path, HeldFolder* folder, std::string* why);

// A run of files this thread writes one after another into one folder (a group of mails): the
// folder is reached once, as holdFolderBelow reaches it, and holdFolderBelow of the same `base` and
// `path` on this thread hands out that very folder, without looking again, until the run ends.
// Runs nest; one whose folder could not be reached changes nothing.
class FolderRunBelow {
 public:
  FolderRunBelow(const std::string& base, const std::string& path);
  ~FolderRunBelow();
  FolderRunBelow(const FolderRunBelow&) = delete;
  FolderRunBelow& operator=(const FolderRunBelow&) = delete;

  // The folder's descriptor, or none (error() says why: holdFolderBelow's error).
  const HeldFolder& folder() const { return folder_; }
  int error() const { return error_; }

 private:
  friend int holdFolderBelow(const std::string&, const std::string&, HeldFolder*, std::string*);

  std::string base_;
  std::string path_;
  HeldFolder folder_;
  int error_ = 0;
  FolderRunBelow* outer_ = nullptr;
};

}  // namespace platform
