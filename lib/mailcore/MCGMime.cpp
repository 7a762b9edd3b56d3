#include "mailcore/MCGMime.h"

#include <mutex>

namespace mailcore {
namespace gmime {

void ensureInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

Owned<GMimeObject> parseEntity(const char* bytes, size_t length) {
  ensureInitialised();
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes, length));
  Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return Owned<GMimeObject>(g_mime_parser_construct_part(parser.get(), nullptr));
}

}  // namespace gmime
}  // namespace mailcore
