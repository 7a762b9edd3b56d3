/*
 * Keeps an ordered vector of objects and holds a retain on each element for as long as it stays in
 * the array.
 */
#include "mailcore/MCArray.h"

#include <stdexcept>

#include "mailcore/MCString.h"

namespace mailcore {

Array::~Array() { removeAllObjects(); }

Array* Array::array() { return autoreleased(new Array()); }

Array* Array::arrayWithObject(Object* obj) {
  Array* result = array();
  result->addObject(obj);
  return result;
}

Object* Array::objectAtIndex(unsigned int index) const {
  // Unlike removeObjectAtIndex, which ignores a bad index, reading past the end throws
  // std::out_of_range.
  if (index >= mObjects.size()) throw std::out_of_range("mailcore::Array index out of range");
  return mObjects[index];
}

Object* Array::lastObject() const { return mObjects.empty() ? nullptr : mObjects.back(); }

void Array::addObject(Object* obj) {
  // A null object is ignored, so the array never holds null and the other methods can call through
  // each element.
  if (obj == nullptr) return;
  mObjects.push_back(obj->retain());
}

void Array::addObjectsFromArray(const Array* other) {
  if (other == nullptr) return;
  const std::vector<Object*> items = other->mObjects;  // other may be this array
  for (Object* obj : items) addObject(obj);
}

void Array::insertObjectAtIndex(Object* obj, unsigned int index) {
  if (obj == nullptr) return;
  // An index past the end is clamped, so the object is appended instead.
  if (index > mObjects.size()) index = static_cast<unsigned int>(mObjects.size());
  mObjects.insert(mObjects.begin() + index, obj->retain());
}

void Array::removeObjectAtIndex(unsigned int index) {
  if (index >= mObjects.size()) return;
  Object* obj = mObjects[index];
  // The element is erased before it is released, so anything its release triggers already sees the
  // array without it.
  mObjects.erase(mObjects.begin() + index);
  obj->release();
}

void Array::removeObject(const Object* obj) {
  const int index = indexOfObject(obj);
  if (index >= 0) removeObjectAtIndex(static_cast<unsigned int>(index));
}

void Array::removeAllObjects() {
  std::vector<Object*> items;
  // Swapping the vector out first means the array is already empty while its former elements are
  // being released.
  items.swap(mObjects);
  for (Object* obj : items) obj->release();
}

int Array::indexOfObject(const Object* obj) const {
  if (obj == nullptr) return -1;
  for (size_t i = 0; i < mObjects.size(); ++i) {
    // An element matches by pointer identity or by isEqual, whichever comes first in the array.
    if (mObjects[i] == obj || mObjects[i]->isEqual(obj)) return static_cast<int>(i);
  }
  return -1;
}

bool Array::containsObject(const Object* obj) const { return indexOfObject(obj) >= 0; }

String* Array::componentsJoinedByString(const String* separator) const {
  String* joined = String::string();
  for (size_t i = 0; i < mObjects.size(); ++i) {
    // Joins each element's description; an empty array gives an empty string.
    if (i > 0) joined->appendString(separator);
    joined->appendString(mObjects[i]->description());
  }
  return joined;
}

String* Array::description() const {
  String* text = String::stringWithUTF8Characters("[");
  text->appendString(componentsJoinedByString(MCSTR(",")));
  text->appendUTF8Characters("]");
  return text;
}

bool Array::isEqual(const Object* other) const {
  const auto* array = dynamic_cast<const Array*>(other);
  if (array == nullptr || array->mObjects.size() != mObjects.size()) return false;
  for (size_t i = 0; i < mObjects.size(); ++i) {
    if (!mObjects[i]->isEqual(array->mObjects[i])) return false;
  }
  return true;
}

Object* Array::copy() const {
  // The copy is shallow: a new array retains the same element objects.
  auto* result = new Array();
  result->addObjectsFromArray(this);
  return result;
}

}  // namespace mailcore
