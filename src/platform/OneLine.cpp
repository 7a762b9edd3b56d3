#include "platform/OneLine.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform {

namespace {

// The longest spelling of one byte ("\x1b").
constexpr std::size_t kMostSpelled = 4;

bool isControl(unsigned char byte) { return (byte < 0x20 && byte != '\t') || byte == 0x7f; }

// Writes how `byte` is shown into `out` (room for kMostSpelled); returns the length.
std::size_t spell(unsigned char byte, char* out) {
  if (!isControl(byte)) {
    out[0] = static_cast<char>(byte);
    return 1;
  }
  out[0] = '\\';
  if (byte == '\n' || byte == '\r') {
    out[1] = byte == '\n' ? 'n' : 'r';
    return 2;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out[1] = 'x';
  out[2] = kHex[byte >> 4];
  out[3] = kHex[byte & 0xf];
  return 4;
}

void writeAll(const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // standard error is gone: there is nowhere to say so
    data += written;
    length -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void appendOneLine(std::string& line, std::string_view text) {
  // Most text holds no control character: it is appended in runs, not byte by byte.
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (!isControl(byte)) continue;
    line.append(text.data() + from, at - from);
    char spelled[kMostSpelled];
    line.append(spelled, spell(byte, spelled));
    from = at + 1;
  }
  line.append(text.data() + from, text.size() - from);
}

std::string oneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  appendOneLine(line, text);
  return line;
}

void tellStandardError(std::string_view text) {
  const int saved = errno;
  char buffer[kStandardErrorBuffer];
  std::size_t used = 0;
  for (const char c : text) {
    // Room is kept for the line end.
    if (used + kMostSpelled >= sizeof buffer) {
      writeAll(buffer, used);
      used = 0;
    }
    used += spell(static_cast<unsigned char>(c), buffer + used);
  }
  buffer[used++] = '\n';
  writeAll(buffer, used);
  errno = saved;
}

}  // namespace platform
