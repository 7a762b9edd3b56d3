/*
 * Implements the setting accessors of AccountRecord over its in-memory confs list. getConf reads
 * the first entry with the key, setConf changes that entry or appends a new one and writes it
 * through DBManager, and the two fetch helpers turn settings into numbers.
 */
#include "database/DBRecords.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "database/DBManager.h"
#include "runtime/StrUtil.h"

namespace {

// The first setting with exactly this key, or null; works on const and non-const lists alike.
template <class Confs>
auto findConf(Confs& confs, const std::string& key) -> decltype(&confs.front()) {
  const auto it = std::find_if(confs.begin(), confs.end(),
                               [&key](const AccountConfRecord& conf) { return conf.key == key; });
  // The pointer aims into the vector, so any later push_back on confs may invalidate it.
  return it == confs.end() ? nullptr : &*it;
}

}  // namespace

std::string AccountRecord::getConf(const std::string& key, const std::string& defaultValue) const {
  const AccountConfRecord* conf = findConf(confs, key);
  return conf != nullptr ? conf->val : defaultValue;
}

void AccountRecord::setConf(const std::string& key, const std::string& value) {
  AccountConfRecord record;
  AccountConfRecord* existing = findConf(confs, key);
  if (existing != nullptr) {
    existing->val = value;
    // Keeps the row id of an existing setting for the store call; a new setting leaves it at 0.
    record.id = existing->id;
  }
  record.account_id = id;
  record.key = key;
  record.val = value;
  const int storedId = DBManager::getInstance()->saveAccountConf(record);
  // Only a new setting is appended, with the id the store returned; an existing one was already
  // changed in place above.
  if (existing == nullptr) {
    record.id = storedId;
    confs.push_back(record);
  }
}

int AccountRecord::getFetchSet() const {
  const std::string value = getConf("fetchset");
  if (value == "1") return 1;
  if (value == "2") return 2;
  return 4;
}

int AccountRecord::getMaxFetchNum() const {
  const std::string value = getConf("maxFetchNum");
  if (!StrUtil::isNumber(value)) return 0;
  // "isNumber" accepts '-' anywhere and any length: parse what leads and keep it inside an int.
  const long number = std::strtol(value.c_str(), nullptr, 10);
  // Example: "99999999999" parses past the int range and clamps to 2147483647.
  return static_cast<int>(std::clamp<long>(number, INT32_MIN, INT32_MAX));
}
