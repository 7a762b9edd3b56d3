#pragma once
// The user's tags (labels put on mails), cached in memory over t_tag. Every change goes to main.db
// first and reaches the list only when the database took it. The list has a mutex of its own, held
// across the database call as well, so that the list keeps the order in which the rows were made
// and readers on other threads always copy a whole list.

#include <mutex>
#include <string>
#include <vector>

#include "database/DBRecords.h"

class DBManager;

class TagManager {
 public:
  // The one instance, built on first use over DBManager::getInstance() with t_tag loaded. When the
  // load throws, the exception passes and the next call tries again.
  static TagManager* getInstance();

  // A manager over `db` with t_tag loaded (the service uses getInstance; tests make their own).
  explicit TagManager(DBManager* db);
  TagManager(const TagManager&) = delete;
  TagManager& operator=(const TagManager&) = delete;

  // A copy of the list, in load order with new tags appended.
  std::vector<TagRecord> tags() const;

  // 0, or -1 when the database gave no id.
  int addTag(const std::string& name, const std::string& color);
  // 0, or -1 when the database changed no row or the tag is not listed.
  int updateTag(int id, const std::string& name, const std::string& color);
  // 0, or -1 when the database deleted no row or the tag is not listed.
  int deleteTag(int id);

 private:
  std::vector<TagRecord>::iterator findLocked(int id);

  DBManager* const db_;
  mutable std::mutex mutex_;
  std::vector<TagRecord> tags_;  // guarded by mutex_
};
