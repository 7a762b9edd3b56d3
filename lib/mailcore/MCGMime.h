#pragma once
// GMime set-up and ownership helpers used inside the library.

#include <gmime/gmime.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mailcore {
namespace gmime {

// Initialises GMime once per process. Attached messages (message/rfc822 and its kin) are read as
// leaves whose content is the attached bytes as they came.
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

// The most of a message's header block that is read. A reader stops there: the fields that end
// within it are the header, and the rest, from the first field that does not, is body. A header is
// a few kilobytes; the bound keeps a hostile one from holding a receive for long.
constexpr size_t kMaxHeaderBytes = 1024 * 1024;

// Where the header block at the start of bytes is cut by the bound `limit`: the start of the first
// field (with its folded lines) that does not end within it; npos when the block ends within it.
size_t headerCut(const char* bytes, size_t length, size_t limit = kMaxHeaderBytes);

// Parses bytes as a message: the top entity with the message's header fields (within
// kMaxHeaderBytes) in its header list and its body below it. GMime's own reading of the address,
// subject and date fields is skipped (the library reads them itself). Data that does not start with
// a header field is all body. Null when GMime finds nothing.
Owned<GMimeObject> parseEntity(const char* bytes, size_t length);

// The charset the first text/plain or text/html part below obj declares; "" when none does.
std::string textPartCharset(GMimeObject* obj);

// One header field as GMime's parser splits it: the name without the blanks before its colon, the
// raw value from after the colon through its line end, folded lines as they came.
struct RawField {
  std::string_view name;
  std::string_view raw;
};

// Splits a data block that is nothing but a plain header (the header fetch of a message), the way
// parseEntity and textPartCharset would read it, without building GMime objects: a header costs a
// dozen objects in GMime. The block must be well-formed header lines (CRLF or LF, no NUL, no lone
// CR), optionally ended by one blank line with nothing after it, and declare at most one
// Content-Type; anything else gives false and is left to parseEntity.
bool splitPlainHeader(const char* bytes, size_t length, std::vector<RawField>& fields, std::string& charset);

// A leaf's content as it stands in the message (transfer encoding not removed).
std::string encodedContent(GMimeDataWrapper* wrapper);
// A leaf's content with its transfer encoding removed.
std::string decodedContent(GMimeDataWrapper* wrapper);
// The start of a leaf's decoded content up to and including its first empty line (the header block of
// an attached message), at most maxBytes of it.
std::string decodedHead(GMimeDataWrapper* wrapper, size_t maxBytes);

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
