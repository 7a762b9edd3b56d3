/*
 * Implements Value, an int64_t boxed as an object, and HashMap. HashMap keeps key/value pairs in a
 * vector in insertion order and finds keys by linear search with isEqual. Each entry holds one
 * retain on its key and one on its value, and setObjectForKey, the removals and the destructor
 * keep that balance.
 */
#include "mailcore/MCHashMap.h"

#include "mailcore/MCArray.h"
#include "mailcore/MCString.h"

namespace mailcore {

Value* Value::valueWithLongLongValue(long long value) { return autoreleased(new Value(value)); }
Value* Value::valueWithUnsignedLongLongValue(unsigned long long value) {
  // The bits are kept, so unsignedLongLongValue returns the same number.
  return autoreleased(new Value(static_cast<int64_t>(value)));
}
Value* Value::valueWithUnsignedIntValue(unsigned int value) { return autoreleased(new Value(value)); }
Value* Value::valueWithBoolValue(bool value) { return autoreleased(new Value(value ? 1 : 0)); }

String* Value::description() const { return String::stringWithUTF8Format("%lld", static_cast<long long>(mValue)); }

bool Value::isEqual(const Object* other) const {
  const auto* value = dynamic_cast<const Value*>(other);
  return value != nullptr && value->mValue == mValue;
}

// Folds the high 32 bits into the low ones, so values that differ only above bit 31 still hash
// apart.
unsigned int Value::hash() const { return static_cast<unsigned int>(mValue ^ (mValue >> 32)); }

Object* Value::copy() const { return new Value(mValue); }

HashMap::~HashMap() { removeAllObjects(); }

HashMap* HashMap::hashMap() { return autoreleased(new HashMap()); }

int HashMap::indexOfKey(const Object* key) const {
  if (key == nullptr) return -1;
  for (size_t i = 0; i < mEntries.size(); ++i) {
    // Pointer identity is tried before isEqual. Each lookup scans the entries from the start.
    if (mEntries[i].first == key || mEntries[i].first->isEqual(key)) return static_cast<int>(i);
  }
  return -1;
}

void HashMap::setObjectForKey(Object* key, Object* value) {
  if (key == nullptr) return;
  // A null value removes the key, so the map never holds null values.
  if (value == nullptr) {
    removeObjectForKey(key);
    return;
  }
  const int index = indexOfKey(key);
  // The new value is retained before the old one is released, so setting the value already stored
  // does not free it. On replacement the stored key object is kept, not the one passed in.
  value->retain();
  if (index >= 0) {
    mEntries[static_cast<size_t>(index)].second->release();
    mEntries[static_cast<size_t>(index)].second = value;
  } else {
    mEntries.emplace_back(key->retain(), value);
  }
}

void HashMap::removeObjectForKey(const Object* key) {
  const int index = indexOfKey(key);
  if (index < 0) return;
  // The entry is copied and erased first, so the map no longer holds it when the releases may free
  // its objects.
  const auto entry = mEntries[static_cast<size_t>(index)];
  mEntries.erase(mEntries.begin() + index);
  entry.first->release();
  entry.second->release();
}

Object* HashMap::objectForKey(const Object* key) const {
  const int index = indexOfKey(key);
  return index >= 0 ? mEntries[static_cast<size_t>(index)].second : nullptr;
}

Array* HashMap::allKeys() const {
  Array* keys = Array::array();
  for (const auto& entry : mEntries) keys->addObject(entry.first);
  return keys;
}

Array* HashMap::allValues() const {
  Array* values = Array::array();
  for (const auto& entry : mEntries) values->addObject(entry.second);
  return values;
}

void HashMap::removeAllObjects() {
  std::vector<std::pair<Object*, Object*>> entries;
  // Swapping empties the map before any release runs.
  entries.swap(mEntries);
  for (const auto& entry : entries) {
    entry.first->release();
    entry.second->release();
  }
}

String* HashMap::description() const {
  String* text = String::stringWithUTF8Characters("{");
  for (size_t i = 0; i < mEntries.size(); ++i) {
    if (i > 0) text->appendUTF8Characters(", ");
    text->appendString(mEntries[i].first->description());
    text->appendUTF8Characters(": ");
    text->appendString(mEntries[i].second->description());
  }
  text->appendUTF8Characters("}");
  return text;
}

Object* HashMap::copy() const {
  auto* map = new HashMap();
  // The copy retains the same key and value objects instead of copying them, and it is returned
  // without autorelease, unlike hashMap().
  for (const auto& entry : mEntries) map->setObjectForKey(entry.first, entry.second);
  return map;
}

}  // namespace mailcore
