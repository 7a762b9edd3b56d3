#pragma once
// Reference-counted base object. A new object starts with one reference owned by its creator;
// autorelease() hands that reference to the innermost AutoreleasePool of the calling thread, which
// releases it when the pool ends. Factory functions return autoreleased objects; "new"/copy() results
// belong to the caller.

#include <atomic>
#include <cstddef>

namespace mailcore {

class String;

class Object {
 public:
  Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  int retainCount() const;
  Object* retain();
  void release();
  Object* autorelease();

  // "mailcore::Attachment" and the like: the dynamic class of the object.
  virtual String* className() const;
  virtual String* description() const;
  virtual bool isEqual(const Object* other) const;
  virtual unsigned int hash() const;
  // A new object (one reference owned by the caller) equal to this one.
  virtual Object* copy() const;

 protected:
  virtual ~Object();

 private:
  std::atomic<int> mCounter;
};

// Releases the objects autoreleased on this thread while it lives. Pools nest; an object goes to the
// innermost one. Create and destroy a pool on one thread, in stack order.
class AutoreleasePool {
 public:
  AutoreleasePool();
  ~AutoreleasePool();
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

  // Releases the objects collected so far, keeping the pool open.
  void drain();

  struct Impl;

 private:
  friend class Object;
  static void autorelease(Object* obj);
  Impl* mImpl;
};

// Helpers in the library's style: typed retain/autorelease and "replace a retained member".
template <class T>
T* retainObject(T* obj) {
  if (obj != nullptr) obj->retain();
  return obj;
}

template <class T>
T* autoreleased(T* obj) {
  if (obj != nullptr) obj->autorelease();
  return obj;
}

template <class T>
void releaseObject(T*& obj) {
  if (obj != nullptr) obj->release();
  obj = nullptr;
}

template <class T>
void replaceObject(T*& member, T* value) {
  if (member == value) return;
  if (value != nullptr) value->retain();
  if (member != nullptr) member->release();
  member = value;
}

// Copies value (a new reference) into member, releasing the old one.
template <class T>
void replaceCopy(T*& member, const T* value) {
  T* copied = value != nullptr ? static_cast<T*>(value->copy()) : nullptr;
  if (member != nullptr) member->release();
  member = copied;
}

// Holds one reference for a scope: Ref<String> s(String::newString...).
template <class T>
class Ref {
 public:
  Ref() = default;
  // Adopts a reference the caller owns.
  explicit Ref(T* adopted) : mObj(adopted) {}
  Ref(const Ref& other) : mObj(retainObject(other.mObj)) {}
  Ref& operator=(const Ref& other) {
    replaceObject(mObj, other.mObj);
    return *this;
  }
  ~Ref() { releaseObject(mObj); }
  T* get() const { return mObj; }
  T* operator->() const { return mObj; }
  explicit operator bool() const { return mObj != nullptr; }

 private:
  T* mObj = nullptr;
};

}  // namespace mailcore
