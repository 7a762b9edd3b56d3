#pragma once
// Boxed numbers and a key/value map of objects (uid mappings, ID command fields, folder status).

#include <cstdint>
#include <vector>

#include "mailcore/MCObject.h"

namespace mailcore {

class Array;

// An integer as an object, so that it can be a key or a value.
class Value : public Object {
 public:
  explicit Value(int64_t value) : mValue(value) {}

  static Value* valueWithLongLongValue(long long value);
  static Value* valueWithUnsignedLongLongValue(unsigned long long value);
  static Value* valueWithUnsignedIntValue(unsigned int value);
  static Value* valueWithBoolValue(bool value);

  long long longLongValue() const { return mValue; }
  unsigned long long unsignedLongLongValue() const { return static_cast<unsigned long long>(mValue); }
  unsigned int unsignedIntValue() const { return static_cast<unsigned int>(mValue); }
  bool boolValue() const { return mValue != 0; }

  String* description() const override;
  bool isEqual(const Object* other) const override;
  unsigned int hash() const override;
  Object* copy() const override;

 private:
  int64_t mValue;
};

// Keys compare with isEqual; keys and values are retained. Order of insertion is kept.
class HashMap : public Object {
 public:
  HashMap() = default;

  static HashMap* hashMap();

  unsigned int count() const { return static_cast<unsigned int>(mEntries.size()); }
  void setObjectForKey(Object* key, Object* value);
  void removeObjectForKey(const Object* key);
  Object* objectForKey(const Object* key) const;
  Array* allKeys() const;
  Array* allValues() const;
  void removeAllObjects();

  String* description() const override;
  Object* copy() const override;

 protected:
  ~HashMap() override;

 private:
  int indexOfKey(const Object* key) const;
  std::vector<std::pair<Object*, Object*>> mEntries;
};

}  // namespace mailcore
