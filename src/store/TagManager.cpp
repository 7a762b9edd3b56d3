/*
 * Keeps an in-memory list of tags in step with the database. The constructor loads the list once.
 * Each change goes to the DBManager first, with mutex_ held, and the cached vector changes only
 * after the database reports success. Readers get a copy taken under the same lock.
 */
#include "store/TagManager.h"

#include <algorithm>

#include "database/DBManager.h"
#include "runtime/Logger.h"

TagManager* TagManager::getInstance() {
  // Never destroyed: RPC threads may still use it while the process ends.
  static TagManager* instance = new TagManager(DBManager::getInstance());
  return instance;
}

// The object is not shared yet, so queryTags fills tags_ without taking the lock.
TagManager::TagManager(DBManager* db) : db_(db) { db_->queryTags(tags_); }

std::vector<TagRecord> TagManager::tags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tags_;
}

// The caller must hold mutex_. The iterator stays valid only until tags_ next changes. Returns
// end() when no tag has the id; with duplicate ids the first match wins.
std::vector<TagRecord>::iterator TagManager::findLocked(int id) {
  return std::find_if(tags_.begin(), tags_.end(), [id](const TagRecord& tag) { return tag.id == id; });
}

int TagManager::addTag(const std::string& name, const std::string& color) {
  TagRecord tag(0, name, color);
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock is held across the insert, so tags are appended in the order the database created
  // them. An id of 0 means the insert failed.
  const int id = db_->addTag(tag);
  if (id == 0) {
    LOG_ERROR("add tag error r=%u", 0u);
    return -1;
  }
  tag.id = id;
  tags_.push_back(std::move(tag));
  return 0;
}

int TagManager::updateTag(int id, const std::string& name, const std::string& color) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto listed = findLocked(id);
  TagRecord tag(id, name, color);
  // The shortcut is never edited here: the row keeps the one it has.
  if (listed != tags_.end()) tag.shortcut = listed->shortcut;
  if (db_->updateTag(tag) <= 0) {
    LOG_ERROR("update tag error r=%u", static_cast<unsigned>(id));
    return -1;
  }
  // A row the database updated but the list lacks still gives -1, and the list is left unchanged.
  if (listed == tags_.end()) return -1;
  listed->name = name;
  listed->color = color;
  return 0;
}

int TagManager::deleteTag(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_->deleteTag(id) <= 0) {
    LOG_ERROR("delete tag error r=%u", static_cast<unsigned>(id));
    return -1;
  }
  // The row is deleted before the list is searched. A tag that is absent from the list is still
  // removed from the database, and the call gives -1.
  const auto listed = findLocked(id);
  if (listed == tags_.end()) return -1;
  tags_.erase(listed);
  return 0;
}
