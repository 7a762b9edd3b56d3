#pragma once
// An ordered list of retained objects.

#include <vector>

#include "mailcore/MCObject.h"

namespace mailcore {

class String;

class Array : public Object {
 public:
  Array() = default;

  static Array* array();
  static Array* arrayWithObject(Object* obj);

  unsigned int count() const { return static_cast<unsigned int>(mObjects.size()); }
  Object* objectAtIndex(unsigned int index) const;
  // The element at index as T (static cast: the caller knows what it stored).
  template <class T>
  T* at(unsigned int index) const {
    return static_cast<T*>(objectAtIndex(index));
  }
  Object* lastObject() const;
  void addObject(Object* obj);
  void addObjectsFromArray(const Array* other);
  void insertObjectAtIndex(Object* obj, unsigned int index);
  void removeObjectAtIndex(unsigned int index);
  void removeObject(const Object* obj);
  void removeAllObjects();
  // Position of the first element equal to obj (isEqual), or -1.
  int indexOfObject(const Object* obj) const;
  bool containsObject(const Object* obj) const;
  String* componentsJoinedByString(const String* separator) const;

  String* description() const override;
  bool isEqual(const Object* other) const override;
  Object* copy() const override;

 protected:
  ~Array() override;

 private:
  std::vector<Object*> mObjects;
};

}  // namespace mailcore
