#pragma once
// GMime set-up and ownership helpers used inside the library.

#include <gmime/gmime.h>

#include <memory>

namespace mailcore {
namespace gmime {

// Initialises GMime once per process.
void ensureInitialised();

struct ObjectUnref {
  void operator()(gpointer obj) const {
    if (obj != nullptr) g_object_unref(obj);
  }
};
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using OwnedText = std::unique_ptr<char, GFreeDeleter>;

// Parses bytes as a message; null when GMime finds none.
Owned<GMimeMessage> parseMessage(const char* bytes, size_t length);

}  // namespace gmime
}  // namespace mailcore
