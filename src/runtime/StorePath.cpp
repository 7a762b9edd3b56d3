#include "runtime/StorePath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/OwnedFd.h"
#include "runtime/FileUtil.h"
#include "runtime/StrUtil.h"

namespace {

constexpr const char* kStorePathFile = "StorePath";
constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";

// The paths the start makes below the user data folder, each at its longest: the log's oldest
// backup, a crash dump, the exception log, a database's journal, a pending-change journal entry
// (account id, time in nanoseconds and counter, suffix) in an account's journal folder.
constexpr const char* kPathsMadeBelow[] = {
    "logs/plimo.log.10",
    "logs/00000000-0000-0000-0000-000000000000.dmp",
    "logs/GrpcException.log",
    "calendars.db-journal",
    "pending-folder-changes/-2147483648/00000000000000000000-4294967295.folder",
};
// What writeFileAtomic adds for the name a file is written under before it takes its place.
constexpr std::size_t kTemporarySuffix = sizeof(".tmp0123456789abcdef") - 1;

std::string fileTypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// The code point at `i` of valid UTF-8 text, and its length.
char32_t codeAt(const std::string& text, std::size_t i, std::size_t* length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t count = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t code = count == 1 ? lead : count == 2 ? (lead & 0x1F) : count == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < count; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  *length = count;
  return code;
}

bool isControl(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// White space that an editor or a copy can put before a path (the controls among it are refused
// on their own).
bool isWhiteSpace(char32_t code) {
  return code == 0x20 || code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
         code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000 || code == 0xFEFF;
}

std::string codeText(char32_t code, std::size_t offset) {
  char text[48];
  std::snprintf(text, sizeof text, "U+%04X at offset %zu", static_cast<unsigned>(code), offset);
  return text;
}

// The longest text that can name a path: a byte-order mark, the longest path (PATH_MAX counts the
// terminating zero byte) and an editor's line end.
constexpr std::size_t kLongestText = sizeof "\xEF\xBB\xBF" - 1 + (PATH_MAX - 1) + sizeof "\r\n" - 1;

// Reads the text of the file open on `fd` up to its first zero byte, never more than kLongestText
// bytes: a longer text is no path, and is refused rather than cut, however large the file.
bool readBounded(int fd, const std::string& shown, std::string& text, std::string& refusal) {
  // One byte beyond the bound tells a text that ends there from a longer one.
  std::string bytes(kLongestText + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t part = ::read(fd, &bytes[got], bytes.size() - got);
    if (part < 0 && errno == EINTR) continue;
    if (part < 0) {
      refusal = "read(" + shown + ") failed: " + std::strerror(errno);
      return false;
    }
    if (part == 0) break;
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(got);
    const auto zero = std::find(begin, begin + part, '\0');
    got += static_cast<std::size_t>(part);
    if (zero != begin + part) {
      text.assign(bytes.begin(), zero);
      return true;
    }
  }
  if (got > kLongestText) {
    refusal = shown + " holds more than " + std::to_string(kLongestText) +
              " bytes without a zero byte: longer than any path (PATH_MAX is " + std::to_string(PATH_MAX) + ")";
    return false;
  }
  text.assign(bytes, 0, got);
  return true;
}

}  // namespace

StorePathReading judgeStorePathText(const std::string& raw, const std::string& shown) {
  StorePathReading reading;
  reading.present = true;
  std::string text = raw;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::string fault = StrUtil::utf8Fault(text);
  if (!fault.empty()) {
    reading.refusal = shown + " is not valid UTF-8 (" + fault + ")";
    return reading;
  }
  const bool marked = text.compare(0, 3, kByteOrderMark) == 0;
  const std::size_t start = marked ? 3 : 0;
  std::size_t spaces = start;  // where the text after its leading white space begins
  bool leading = true;
  for (std::size_t i = start; i < text.size();) {
    std::size_t length = 0;
    const char32_t code = codeAt(text, i, &length);
    if (isControl(code)) {
      reading.refusal = shown + " holds a control character (" + codeText(code, i) + ")";
      return reading;
    }
    leading = leading && isWhiteSpace(code);
    i += length;
    if (leading) spaces = i;
  }
  const std::string path = text.substr(start);
  const bool spaceBeforeAbsolute = spaces > start && spaces < text.size() && text[spaces] == '/';
  if (marked || spaceBeforeAbsolute) reading.olderReading = text;
  if (spaceBeforeAbsolute) {
    reading.path = text.substr(spaces);  // named in the refusal
    reading.refusal = shown + " starts with white space before the absolute path " + text.substr(spaces);
    return reading;
  }
  reading.path = path;
  return reading;
}

StorePathReading readStorePath() {
  StorePathReading reading;
  const std::string shown = FileUtil::absolutePath(kStorePathFile);
  platform::OwnedFd fd(::open(kStorePathFile, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    struct stat link {};
    // A link to nothing is there all the same: what it was meant to say is not known.
    if (error == ENOENT && ::lstat(kStorePathFile, &link) != 0) return reading;
    reading.present = true;
    reading.refusal = "open(" + shown + ") failed: " + std::strerror(error);
    return reading;
  }
  reading.present = true;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    reading.refusal = "fstat(" + shown + ") failed: " + std::strerror(errno);
    return reading;
  }
  if (!S_ISREG(info.st_mode)) {
    reading.refusal = shown + " is no regular file (" + fileTypeName(info.st_mode) + ")";
    return reading;
  }
  std::string text;
  if (!readBounded(fd.get(), shown, text, reading.refusal)) return reading;
  return judgeStorePathText(text, shown);
}

std::size_t longestPathMadeBelow() {
  std::size_t longest = 0;
  for (const char* path : kPathsMadeBelow) longest = std::max(longest, std::strlen(path));
  return 1 + longest + kTemporarySuffix;
}

std::string userPathFault(const std::string& absolute, std::size_t below) {
  const std::string fault = StrUtil::utf8Fault(absolute);
  if (!fault.empty()) return "the path " + absolute + " is not valid UTF-8 (" + fault + ")";
  std::size_t begin = 0;
  while (begin < absolute.size()) {
    std::size_t end = absolute.find('/', begin);
    if (end == std::string::npos) end = absolute.size();
    if (end - begin > NAME_MAX) {
      return "the path " + absolute + " has a name of " + std::to_string(end - begin) + " bytes (" +
             absolute.substr(begin, 32) + "...), more than NAME_MAX (" + std::to_string(NAME_MAX) + ")";
    }
    begin = end + 1;
  }
  // PATH_MAX counts the terminating zero byte.
  if (absolute.size() + below >= PATH_MAX) {
    return "the path " + absolute.substr(0, 64) + "... is " + std::to_string(absolute.size()) +
           " bytes long: with the " + std::to_string(below) + " bytes of the paths made below it, more than PATH_MAX (" +
           std::to_string(PATH_MAX) + ") allows";
  }
  return std::string();
}
