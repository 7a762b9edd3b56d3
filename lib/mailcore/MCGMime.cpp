#include "mailcore/MCGMime.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "mailcore/MCCharset.h"

#if defined(__SANITIZE_ADDRESS__)
#define MAILCORE_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MAILCORE_LEAK_CHECKER 1
#endif
#endif
#ifdef MAILCORE_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace mailcore {
namespace gmime {

namespace {

// Beyond this depth or number of parts nothing is searched for a text part: real messages have their
// text near the top, and a hostile one must not cost a walk over thousands of parts.
constexpr int kMaxSearchDepth = 40;
constexpr int kMaxSearchParts = 200;

bool isFieldNameByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 32 && byte < 127 && c != ':';
}

// True when the data starts with a header field ("Name:", blanks allowed before the colon) or with the
// blank line that ends an empty header.
bool startsWithHeader(const char* bytes, size_t length) {
  if (length == 0 || bytes[0] == '\r' || bytes[0] == '\n') return true;
  size_t pos = 0;
  while (pos < length && isFieldNameByte(bytes[pos])) ++pos;
  if (pos == 0) return false;
  while (pos < length && (bytes[pos] == ' ' || bytes[pos] == '\t')) ++pos;
  return pos < length && bytes[pos] == ':';
}

// Parses the pieces joined, copied once into the stream GMime reads.
Owned<GMimeObject> parseBytes(std::initializer_list<std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  GByteArray* joined = g_byte_array_sized_new(static_cast<guint>(total));
  for (std::string_view piece : pieces) {
    g_byte_array_append(joined, reinterpret_cast<const guint8*>(piece.data()), static_cast<guint>(piece.size()));
  }
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(joined));  // the stream owns the array
  Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return Owned<GMimeObject>(g_mime_parser_construct_part(parser.get(), nullptr));
}

bool isBodyTextType(GMimeObject* obj) {
  GMimeContentType* type = g_mime_object_get_content_type(obj);
  return type != nullptr &&
         (g_mime_content_type_is_type(type, "text", "plain") || g_mime_content_type_is_type(type, "text", "html"));
}

bool isIdentityEncoding(GMimeContentEncoding encoding) {
  return encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT ||
         encoding == GMIME_CONTENT_ENCODING_8BIT || encoding == GMIME_CONTENT_ENCODING_BINARY;
}

std::string findTextPartCharset(GMimeObject* obj, int depth, int& budget) {
  if (obj == nullptr || depth > kMaxSearchDepth || --budget < 0) return {};
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(obj);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count && budget > 0; ++i) {
      std::string found = findTextPartCharset(g_mime_multipart_get_part(multipart, i), depth + 1, budget);
      if (!found.empty()) return found;
    }
    return {};
  }
  if (!isBodyTextType(obj)) return {};
  const char* declared = g_mime_object_get_content_type_parameter(obj, "charset");
  return declared != nullptr ? declared : "";
}

// Allocations that are meant to live as long as the process. Registering a type again leaves GMime's
// own first registration unreferenced (a few bytes, once); the leak checker is told so.
class ProcessLifetimeAllocations {
 public:
#ifdef MAILCORE_LEAK_CHECKER
  ProcessLifetimeAllocations() { __lsan_disable(); }
  ~ProcessLifetimeAllocations() { __lsan_enable(); }
#else
  ProcessLifetimeAllocations() {}
  ~ProcessLifetimeAllocations() {}
#endif
  ProcessLifetimeAllocations(const ProcessLifetimeAllocations&) = delete;
  ProcessLifetimeAllocations& operator=(const ProcessLifetimeAllocations&) = delete;
};

}  // namespace

namespace {

// The end of the line starting at `pos` (the index after its LF, or `length`); npos for a NUL or a
// CR not followed by LF, which GMime reads in ways of its own.
size_t plainLineEnd(const char* bytes, size_t length, size_t pos) {
  for (; pos < length; ++pos) {
    const char c = bytes[pos];
    if (c == '\n') return pos + 1;
    if (c == '\0' || (c == '\r' && (pos + 1 >= length || bytes[pos + 1] != '\n'))) return std::string::npos;
  }
  return length;
}

bool isBlankLine(const char* bytes, size_t length, size_t pos) {
  return (pos < length && bytes[pos] == '\n') || (pos + 1 < length && bytes[pos] == '\r' && bytes[pos + 1] == '\n');
}

// The charset a lone part with this Content-Type value declares when it is text/plain or text/html,
// read by GMime's own parser of the field.
std::string declaredTextCharset(std::string_view raw) {
  // GMime reads the field's text unfolded and decoded (8-bit text converted, encoded words undone).
  const std::string value(raw);
  const OwnedText unfolded(g_mime_utils_header_unfold(value.c_str()));
  const OwnedText decoded(g_mime_utils_header_decode_text(nullptr, unfolded ? unfolded.get() : value.c_str()));
  Owned<GMimeContentType> type(g_mime_content_type_parse(nullptr, decoded ? decoded.get() : value.c_str()));
  if (!type || !(g_mime_content_type_is_type(type.get(), "text", "plain") ||
                 g_mime_content_type_is_type(type.get(), "text", "html"))) {
    return {};
  }
  const char* declared = g_mime_content_type_get_parameter(type.get(), "charset");
  return declared != nullptr ? declared : "";
}

}  // namespace

bool splitPlainHeader(const char* bytes, size_t length, std::vector<RawField>& fields, std::string& charset) {
  fields.clear();
  charset.clear();
  size_t contentType = std::string::npos;
  size_t pos = 0;
  while (pos < length) {
    if (isBlankLine(bytes, length, pos)) {
      pos += bytes[pos] == '\r' ? 2 : 1;
      if (pos != length) return false;  // a body: its parts may declare the charset
      break;
    }
    size_t nameEnd = pos;
    while (nameEnd < length && isFieldNameByte(bytes[nameEnd])) ++nameEnd;
    if (nameEnd == pos) return false;  // a continuation first, or a line that is no field
    size_t colon = nameEnd;
    while (colon < length && (bytes[colon] == ' ' || bytes[colon] == '\t')) ++colon;
    if (colon >= length || bytes[colon] != ':') return false;
    size_t end = plainLineEnd(bytes, length, colon + 1);
    while (end != std::string::npos && end < length && (bytes[end] == ' ' || bytes[end] == '\t')) {
      end = plainLineEnd(bytes, length, end);
    }
    if (end == std::string::npos) return false;
    fields.push_back({std::string_view(bytes + pos, nameEnd - pos), std::string_view(bytes + colon + 1, end - colon - 1)});
    if (nameEnd - pos == 12 && g_ascii_strncasecmp(bytes + pos, "Content-Type", 12) == 0) {
      if (contentType != std::string::npos) return false;
      contentType = fields.size() - 1;
    }
    pos = end;
  }
  if (contentType != std::string::npos) {
    ensureInitialised();
    charset = declaredTextCharset(fields[contentType].raw);
  }
  return true;
}

void ensureInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    const ProcessLifetimeAllocations lifetime;
    g_mime_init();
    // GMime would take an attached message apart and write it back out rebuilt (line ends changed);
    // as a plain leaf its content stays the bytes that came.
    for (const char* subtype : {"rfc822", "global", "news"}) {
      g_mime_object_register_type("message", subtype, GMIME_TYPE_PART);
    }
  });
}

size_t headerCut(const char* bytes, size_t length, size_t limit) {
  if (length <= limit) return std::string::npos;
  size_t fieldStart = 0;
  size_t pos = 0;
  while (pos < length) {
    if (isBlankLine(bytes, length, pos)) return std::string::npos;  // the block ends within the bound
    if (bytes[pos] != ' ' && bytes[pos] != '\t') fieldStart = pos;
    const auto* newline = static_cast<const char*>(std::memchr(bytes + pos, '\n', length - pos));
    const size_t end = newline != nullptr ? static_cast<size_t>(newline - bytes) + 1 : length;
    if (end > limit) return fieldStart;
    pos = end;
  }
  return std::string::npos;
}

Owned<GMimeObject> parseEntity(const char* bytes, size_t length) {
  ensureInitialised();
  const std::string_view all(bytes, length);
  // Text before any header line: an empty header in front makes all of it the body.
  if (!startsWithHeader(bytes, length)) return parseBytes({"\n", all});
  const size_t cut = headerCut(bytes, length);
  if (cut == std::string::npos) return parseBytes({all});
  // An empty line where the reader stopped: what follows it is the body.
  const auto* firstNewline = static_cast<const char*>(std::memchr(bytes, '\n', length));
  const bool crlf = firstNewline != nullptr && firstNewline > bytes && firstNewline[-1] == '\r';
  return parseBytes({all.substr(0, cut), crlf ? "\r\n" : "\n", all.substr(cut)});
}

std::string textPartCharset(GMimeObject* obj) {
  int budget = kMaxSearchParts;
  return findTextPartCharset(obj, 0, budget);
}

std::string encodedContent(GMimeDataWrapper* wrapper) {
  std::string out;
  GMimeStream* stream = g_mime_data_wrapper_get_stream(wrapper);
  if (stream == nullptr) return out;
  const gint64 length = g_mime_stream_length(stream);
  if (length > 0) out.reserve(static_cast<size_t>(length));
  g_mime_stream_reset(stream);
  char buffer[16384];
  ssize_t got;
  while ((got = g_mime_stream_read(stream, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
  return out;
}

std::string decodedContent(GMimeDataWrapper* wrapper) {
  switch (g_mime_data_wrapper_get_encoding(wrapper)) {
    // GMime's decoders drop an unpadded last Base64 group and leave the '=' of a soft break that
    // trailing blanks follow; these two are decoded here.
    case GMIME_CONTENT_ENCODING_BASE64:
      return charset::decodeBase64(encodedContent(wrapper));
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      return charset::decodeQuotedPrintable(encodedContent(wrapper));
    case GMIME_CONTENT_ENCODING_UUENCODE: {
      Owned<GMimeStream> out(g_mime_stream_mem_new());
      g_mime_data_wrapper_write_to_stream(wrapper, out.get());
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
      return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }
    default:
      return encodedContent(wrapper);
  }
}

std::string decodedHead(GMimeDataWrapper* wrapper, size_t maxBytes) {
  const auto headEnd = [](const std::string& text, size_t from) {
    const size_t blank = text.find("\n\n", from);
    const size_t crlfBlank = text.find("\n\r\n", from);
    if (blank == std::string::npos && crlfBlank == std::string::npos) return std::string::npos;
    return blank < crlfBlank ? blank + 2 : crlfBlank + 3;
  };
  GMimeStream* stream = g_mime_data_wrapper_get_stream(wrapper);
  if (stream == nullptr) return {};
  std::string head;
  if (!isIdentityEncoding(g_mime_data_wrapper_get_encoding(wrapper))) {
    // Rare for an attached message: decode it whole.
    head = decodedContent(wrapper);
  } else {
    g_mime_stream_reset(stream);
    char buffer[4096];
    ssize_t got;
    while (head.size() < maxBytes && (got = g_mime_stream_read(stream, buffer, sizeof buffer)) > 0) {
      const size_t searchFrom = head.size() >= 2 ? head.size() - 2 : 0;
      head.append(buffer, static_cast<size_t>(got));
      if (headEnd(head, searchFrom) != std::string::npos) break;
    }
  }
  const size_t end = headEnd(head, 0);
  head.resize(std::min(end == std::string::npos ? head.size() : end, maxBytes));
  return head;
}

}  // namespace gmime
}  // namespace mailcore
