#pragma once
// Renames and deletions of an account's server folders, written down before the server's change
// and struck out after the stored one. A kill between the two leaves the server with the change and
// the store without it; the first folder list after the next start finishes each change written
// down that the server shows as made, and forgets the others (one the server cannot confirm either
// way waits for a later list).

#include <string>
#include <vector>

#include "store/EntryJournal.h"

struct PendingFolderChange {
  enum class Kind { kRename, kDelete };
  Kind kind = Kind::kRename;
  int accountId = 0;
  int folderId = 0;
  std::string oldName;  // the server's names (UTF-8 paths with the server's delimiter)
  std::string newName;  // kRename only
  bool keepFiles = false;  // kDelete: the folder's store directory stays
  std::string path;  // the entry's file, set by begin() and pending()

  std::string encode() const;
  // False for text that no encode() wrote.
  static bool decode(const std::string& text, PendingFolderChange& change);
};

class FolderJournal : public EntryJournal<PendingFolderChange> {
 public:
  explicit FolderJournal(std::string directory);
};
