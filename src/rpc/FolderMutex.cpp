/*
 * Hands out one mutex per folder id, made on first request and kept in a never-freed table whose
 * own lock guards only lookups.
 */
#include "rpc/FolderMutex.h"

#include <map>
#include <memory>

std::mutex& getFolderMutex(int folderId) {
  static std::mutex* tableLock = new std::mutex;  // never destroyed: handlers may outlive statics
  static auto* table = new std::map<int, std::unique_ptr<std::mutex>>;
  std::lock_guard<std::mutex> lock(*tableLock);
  // operator[] inserts an empty entry for a new id, which the next line fills.
  std::unique_ptr<std::mutex>& entry = (*table)[folderId];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}
