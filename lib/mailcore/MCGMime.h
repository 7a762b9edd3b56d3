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

// Parses bytes as a message: the top entity with all the message's header fields in its header
// list and its body below it. GMime's own reading of the address, subject and date fields is skipped
// (the library reads them itself). Null when GMime finds nothing.
Owned<GMimeObject> parseEntity(const char* bytes, size_t length);

// Calls fn(name, rawValue) for each header field of obj, in order.
template <class Fn>
void forEachHeader(GMimeObject* obj, Fn fn) {
  GMimeHeaderList* list = obj != nullptr ? g_mime_object_get_header_list(obj) : nullptr;
  const int count = list != nullptr ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(header);
    const char* raw = g_mime_header_get_raw_value(header);
    if (name != nullptr) fn(name, raw != nullptr ? raw : "");
  }
}

}  // namespace gmime
}  // namespace mailcore
