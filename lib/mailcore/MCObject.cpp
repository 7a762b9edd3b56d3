/*
 * Implements manual reference counting and the per-thread autorelease pools. Each Object holds an
 * atomic count that starts at one, and release deletes the object when the count drops from one to
 * zero. A thread's live pools form a stack through each Impl's outer link, headed by a
 * thread-local pointer. autorelease pushes onto the innermost pool, and ending or draining that
 * pool releases what it holds. Pools must end in reverse order of creation on their own thread for
 * the head pointer to stay right.
 */
#include "mailcore/MCObject.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "mailcore/MCString.h"

namespace mailcore {

struct AutoreleasePool::Impl {
  std::vector<Object*> objects;
  Impl* outer = nullptr;
};

namespace {
// The head of this thread's pool stack; null when the thread has no pool open.
thread_local AutoreleasePool::Impl* tInnermostPool = nullptr;
}  // namespace

Object::Object() : mCounter(1) {}

Object::~Object() = default;

int Object::retainCount() const { return mCounter.load(std::memory_order_relaxed); }

Object* Object::retain() {
  mCounter.fetch_add(1, std::memory_order_relaxed);
  return this;
}

void Object::release() {
  // fetch_sub returns the old value, so only the release that takes the count from 1 to 0 deletes.
  // acq_rel makes the other threads' earlier writes visible before the delete.
  if (mCounter.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

Object* Object::autorelease() {
  AutoreleasePool::autorelease(this);
  return this;
}

String* Object::className() const {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status), &std::free);
  // Falls back to the mangled type name when demangling fails.
  return String::stringWithUTF8Characters(status == 0 && name ? name.get() : typeid(*this).name());
}

String* Object::description() const {
  char text[64];
  std::snprintf(text, sizeof text, "<%p>", static_cast<const void*>(this));
  return String::stringWithUTF8Characters(text);
}

bool Object::isEqual(const Object* other) const { return this == other; }

unsigned int Object::hash() const {
  // Drops the low four address bits, which are mostly zero for aligned objects, so hashes spread
  // better. This matches the identity equality of isEqual.
  return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(this) >> 4);
}

// For an object whose contents never change, a new reference to itself serves as the copy.
Object* Object::copy() const { return const_cast<Object*>(this)->retain(); }

AutoreleasePool::AutoreleasePool() : mImpl(new Impl) {
  // Pushes this pool onto the thread's stack; the destructor restores outer.
  mImpl->outer = tInnermostPool;
  tInnermostPool = mImpl;
}

AutoreleasePool::~AutoreleasePool() {
  drain();
  // Drains before unlinking, so objects autoreleased during the final releases still land in this
  // pool.
  tInnermostPool = mImpl->outer;
  delete mImpl;
}

void AutoreleasePool::drain() {
  // Releasing may autorelease more objects into this pool: loop until it stays empty.
  while (!mImpl->objects.empty()) {
    std::vector<Object*> batch;
    // Swapping the list out lets releases append to an empty vector while the batch is being
    // walked.
    batch.swap(mImpl->objects);
    for (Object* obj : batch) obj->release();
  }
}

void AutoreleasePool::autorelease(Object* obj) {
  if (tInnermostPool == nullptr) {
    // No pool: the object would leak silently; say so once per thread, as the library always has.
    static thread_local bool warned = false;
    if (!warned) {
      warned = true;
      std::fprintf(stderr, "mailcore: autorelease without a pool on this thread; object leaked\n");
    }
    return;
  }
  tInnermostPool->objects.push_back(obj);
}

}  // namespace mailcore
