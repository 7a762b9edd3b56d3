#pragma once
// The requests of the folder and mail operations as the RPC layer hands them to the store.

#include <cstdint>
#include <string>

// One folder operation.
struct FolderOp {
  enum : std::int32_t { kCreate = 0, kRename = 1, kDelete = 2, kEmpty = 3, kMarkAllRead = 4 };
  std::int32_t operation = 0;
  std::int32_t folderId = 0;
  std::int32_t keepFiles = 0;
  std::string name;     // create: the new folder's name (UTF-8)
  std::string newName;  // rename: the folder's new name (UTF-8)
  std::string parent;   // create: the parent folder's server path ("" or the delimiter alone: top level)
};

// One mail operation. The list operations write their outcome back: the code into tagId, a message
// for the user into text.
struct MailOp {
  std::int32_t operation = 0;
  std::int32_t mailId = 0;
  std::int32_t folderId = 0;
  std::int32_t dstFolderId = 0;
  std::string text;
  bool seen = false;
  bool flagged = false;
  std::int32_t tagId = 0;
};

// One attachment to be saved by a list save: which one, and its outcome (AccountManager::
// saveAttachmentAs's result; kNotTried while the list stopped before it).
struct AttachmentSave {
  static constexpr std::int32_t kNotTried = 1;
  std::int32_t accountId = 0;
  std::int32_t folderId = 0;
  std::int32_t mailId = 0;
  std::int32_t index = 0;
  std::int32_t result = kNotTried;
};
